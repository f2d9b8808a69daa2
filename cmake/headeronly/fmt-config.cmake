# {fmt} as a header-only library for the cross build: the host's libfmt.so is
# of no use to a Windows program, its headers are (through the staging include
# folder that the toolchain file adds to every compile).
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
set(fmt_VERSION 9)
set(fmt_FOUND TRUE)
