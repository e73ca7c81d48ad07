# tarnel_module(<name> [EXECUTABLE <exe>] DEPS <targets...>)
#
# Builds the folder's non-test sources into the static library tarnel_<name>. Files ending in _test.cpp
# are collected for the single test binary. With EXECUTABLE, main.cpp is left out of the library and
# linked with it into the named program.
function(tarnel_module name)
  cmake_parse_arguments(ARG "" "EXECUTABLE" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(tarnel_${name} STATIC ${sources})
  target_include_directories(tarnel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tarnel_${name} PUBLIC ${ARG_DEPS})
  if(ARG_EXECUTABLE)
    add_executable(${ARG_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_link_libraries(${ARG_EXECUTABLE} PRIVATE tarnel_${name})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set_property(GLOBAL APPEND PROPERTY TARNEL_TEST_SOURCES ${tests})
  set_property(GLOBAL APPEND PROPERTY TARNEL_LIBRARIES tarnel_${name})
endfunction()

# tarnel_line_tables_only(<targets...>)
#
# Test and benchmark code keeps line tables only (-g1) in the optimised debug-info build: full debug
# information doubles its compile time, and file and line are all a failed assertion, a sanitizer
# report or a profile needs. A Debug build keeps everything.
function(tarnel_line_tables_only)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endforeach()
endfunction()
