# One test executable per *_test.cpp file of a folder, linked to the given
# libraries (SOURCES and INCLUDES: shared support code of other folders);
# every GoogleTest case becomes one ctest test.  The executables named in
# SERIAL (test file names without "_test.cpp", e.g. "responsiveness") run alone,
# without other tests beside them: they measure the program's timing.
# The folder's support code (support/*.cpp and SOURCES) is compiled once, into
# an object library that every test executable of the folder links whole.
# The tests' own code is compiled without optimisation (WPK_TEST_CODE_FLAGS):
# it only drives the library, which keeps the build type's flags, and this
# nearly halves the time the test programs take to build.
set(WPK_TEST_CODE_FLAGS "-O0" CACHE STRING "Extra compile flags for the tests' own code")
function(wpk_add_test_folder prefix)
  cmake_parse_arguments(ARG "" "" "LIBS;ENV;SOURCES;INCLUDES;SERIAL" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  set(settings ${prefix}_test_settings)
  add_library(${settings} INTERFACE)
  target_include_directories(${settings} INTERFACE ${ARG_INCLUDES})
  target_link_libraries(${settings} INTERFACE ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${settings} INTERFACE
    WPK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" WPK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  separate_arguments(test_flags UNIX_COMMAND "${WPK_TEST_CODE_FLAGS}")
  target_compile_options(${settings} INTERFACE ${test_flags})
  if(support OR ARG_SOURCES)
    add_library(${prefix}_test_support OBJECT ${support} ${ARG_SOURCES})
    target_link_libraries(${prefix}_test_support PUBLIC ${settings})
    set(settings ${prefix}_test_support)
  endif()
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    set(exe ${prefix}_${name})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${settings} GTest::gtest_main)
    string(REGEX REPLACE "_test$" "" short ${name})
    set(serial FALSE)
    if(short IN_LIST ARG_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 30
      PROPERTIES ENVIRONMENT "${ARG_ENV}" TIMEOUT 300 RUN_SERIAL ${serial})
  endforeach()
endfunction()
