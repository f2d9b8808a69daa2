# nlohmann/json for the cross build: its headers come through the staging
# include folder that the toolchain file adds to every compile.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
endif()
set(nlohmann_json_FOUND TRUE)
