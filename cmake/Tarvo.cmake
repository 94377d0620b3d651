# Helpers shared by the folders' CMake lists.

# tarvo_library(NAME <target> DEPS <libs...> [EXCLUDE <files...>]): the
# folder's static library from every .cpp in it but the EXCLUDE ones.
function(tarvo_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${A_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    # A folder without sources still links as a dependency.
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${A_NAME} STATIC ${sources})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# tarvo_gtest(NAME <exe> SOURCES <files...> LIBS <libs...>): a GoogleTest
# program whose tests ctest lists one by one.
function(tarvo_gtest)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${A_NAME} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/ScratchFolder.cpp)
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# tarvo_fuzzer(NAME <name> SOURCE <file> CORPUS <dir> LIBS <libs...>)
# Fuzz build: a libFuzzer binary that ctest runs for TARVO_FUZZ_SECONDS on a
# scratch copy of the corpus. Normal build: the same entry point linked with
# a plain runner that replays every corpus file once.
function(tarvo_fuzzer)
  cmake_parse_arguments(A "" "NAME;SOURCE;CORPUS" "LIBS" ${ARGN})
  if(TARVO_FUZZ)
    add_executable(${A_NAME} ${A_SOURCE})
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${A_NAME}
             COMMAND ${CMAKE_COMMAND} -E env
                     ${PROJECT_SOURCE_DIR}/tools/run-fuzzer $<TARGET_FILE:${A_NAME}> ${A_CORPUS} ${TARVO_FUZZ_SECONDS})
    set_tests_properties(${A_NAME} PROPERTIES TIMEOUT 600 LABELS fuzz)
  else()
    add_executable(${A_NAME}_replay ${A_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    target_link_libraries(${A_NAME}_replay PRIVATE ${A_LIBS})
    add_test(NAME ${A_NAME}_replay COMMAND ${A_NAME}_replay ${A_CORPUS})
  endif()
endfunction()

# Every <area>/*.cmake below the calling folder is part of it: each unit's
# tests, benchmarks or fuzz targets are declared in a file of their own.
macro(tarvo_include_parts)
  file(GLOB_RECURSE _parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _parts)
  foreach(_part ${_parts})
    include(${_part})
  endforeach()
endmacro()
