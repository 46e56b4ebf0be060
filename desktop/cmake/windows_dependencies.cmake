# Dependencies of the Windows build, taken from the Debian packages of the Linux side: Debian
# ships neither nlohmann-json nor GoogleTest for mingw-w64, but the one is header-only and the
# other comes as sources.
find_package(Threads REQUIRED)

# Every executable lands in the build folder's top level: under Wine, programs find each other
# beside themselves (as the host finds the agent), never through Linux paths.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# nlohmann-json: only its own include folder is exposed, never the Linux system headers beside it.
set(corvane_json_include "${CMAKE_BINARY_DIR}/third_party/include")
if(NOT EXISTS "${corvane_json_include}/nlohmann/json.hpp")
  if(NOT EXISTS /usr/include/nlohmann/json.hpp)
    message(FATAL_ERROR "nlohmann-json3-dev is missing (scripts/setup installs it)")
  endif()
  file(COPY /usr/include/nlohmann DESTINATION "${corvane_json_include}")
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${corvane_json_include}")

# GoogleTest, built from source for the target.
set(CORVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS "${CORVANE_GTEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${CORVANE_GTEST_SOURCE} (package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${CORVANE_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/third_party/googletest"
                 EXCLUDE_FROM_ALL SYSTEM)
foreach(gtest_target gtest gtest_main)
  target_compile_options(${gtest_target} PRIVATE -w)
endforeach()
