find_package(GTest REQUIRED)

# vireluma_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary per area. It runs in its own scratch folder so tests that write files
# ("log.txt", archives, screenshots) never touch the source tree. Fixtures are found through
# VIRELUMA_TEST_DATA (tests/fixtures).
function(vireluma_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VIRELUMA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/fixtures"
    VIRELUMA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.work)
  file(MAKE_DIRECTORY ${workdir})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${workdir})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
