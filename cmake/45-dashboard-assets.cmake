# The dashboard's page files are installed beside the programs: the dashboard finds them in
# dashboard_assets next to its own executable. Copied on every build, so an edited file is served
# after the next build.
add_custom_target(dashboard_assets ALL
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src/tavrin/dashboard_assets
          -DDST=${CMAKE_BINARY_DIR}/dashboard_assets -P ${CMAKE_SOURCE_DIR}/cmake/scripts/copy_assets.cmake
  COMMENT "Installing the dashboard page files"
  VERBATIM)

# Tests that run the built `tavrin dashboard` need the program and its page files first.
function(tavrin_dashboard_test_dependencies)
  file(GLOB dashboard_tests ${CMAKE_SOURCE_DIR}/tests/dashboard/*_test.cpp)
  foreach(test_src IN LISTS dashboard_tests)
    get_filename_component(test_target ${test_src} NAME_WE)
    if(TARGET ${test_target} AND TARGET tavrin)
      add_dependencies(${test_target} tavrin dashboard_assets)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavrin_dashboard_test_dependencies)
