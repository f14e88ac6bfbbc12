# quorvel_library(<name> [DEPS <targets>...]): one static library from every
# .cpp below the calling folder.
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quorvel_tests(<folder> DEPS <targets>...): one test program per tests/<folder>,
# each test case registered with ctest on its own so that ctest -j spreads them.
# Files named in QUORVEL_EXCLUDED_TESTS (paths below tests/) are left out.
function(quorvel_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS QUORVEL_EXCLUDED_TESTS)
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/tests/${excluded})
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(target tests_${folder})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} testmain testsupport GTest::gtest)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/win32.cmake)
else()
  # The Windows kernel's objects are tested on Windows only.
  set(QUORVEL_EXCLUDED_TESTS platform/kernelobjects_win32_test.cpp platform/localtime_win32_test.cpp
                             platform/mutexsecurity_win32_test.cpp platform/text_win32_test.cpp)
endif()
