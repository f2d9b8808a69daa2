# Cross build for Windows x86-64 with Debian's mingw-w64 (posix thread model).
#
# QUORVANE_WIN_STAGE names the folder that holds the cross-built static
# libraries (OpenSSL, libidn2, GoogleTest) and the staging include folder with
# the header-only libraries (Asio, {fmt}); scripts/build-windows fills it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Try-compile projects see the same stage.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_WIN_STAGE)
if(NOT QUORVANE_WIN_STAGE AND DEFINED ENV{QUORVANE_WIN_STAGE})
  set(QUORVANE_WIN_STAGE "$ENV{QUORVANE_WIN_STAGE}")
endif()
if(NOT QUORVANE_WIN_STAGE)
  message(FATAL_ERROR "QUORVANE_WIN_STAGE is not set; use scripts/build-windows")
endif()

# Look for libraries and headers only in the mingw sysroot and the stage,
# never in the host's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${QUORVANE_WIN_STAGE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Header-only Asio, {fmt} and nlohmann/json from the staging include folder (links to the
# host's headers; never -I/usr/include, whose glibc headers would shadow
# mingw's).
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QUORVANE_WIN_STAGE}/include-headeronly)
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/headeronly)
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/headeronly)

# pkg-config sees only the stage's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORVANE_WIN_STAGE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Diagnostics that GCC 12 gets wrong once it inlines (-O2 and above) and that
# would stop the Release build under -Werror: -Wrestrict inside std::string's
# operator+ (GCC bug 105329) and -Wmismatched-new-delete on coroutine frames
# that use a class's own operator new/delete (Asio's awaitable frames).
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict -Wno-mismatched-new-delete")

# Static libraries: no zlib1.dll, libcrypto-3-x64.dll, libstdc++-6.dll,
# libgcc_s_seh-1.dll or libwinpthread-1.dll beside the program.
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# ctest runs the cross-built test programs under wine.
find_program(QUORVANE_WINE wine)
if(QUORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_WINE})
endif()
