# CLI11 (Debian libcli11-dev, header-only): the argument parser of the `tavrin` program.
find_package(CLI11 CONFIG REQUIRED)
list(APPEND TAVRIN_EXTRA_LIBS CLI11::CLI11)

# Tests that run the built `tavrin` program need it built first.
function(tavrin_cli_test_dependencies)
  foreach(test_target IN ITEMS cli_test watch_test damaged_state_test)
    if(TARGET ${test_target} AND TARGET tavrin)
      add_dependencies(${test_target} tavrin)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrin_cli_test_dependencies)
