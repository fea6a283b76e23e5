# gorv_unit(<name> SOURCES <files...> [DEPS <targets...>])
# A static library target gorv_<name> whose headers are included as "<unit>/<file>.hpp"
# from the src/ root.
function(gorv_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;DEPS" ${ARGN})
  add_library(gorv_${name} STATIC ${U_SOURCES})
  target_include_directories(gorv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(gorv_${name} PUBLIC ${U_DEPS})
  if(NOT name STREQUAL "base")
    target_precompile_headers(gorv_${name} REUSE_FROM gorv_base)
  endif()
endfunction()

# gorv_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
# One GoogleTest executable; every test case becomes a CTest test so that ctest -j spreads them.
function(gorv_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_precompile_headers(test_${name} REUSE_FROM gorv_base)
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${name};${T_LABELS}"
               # One variable per property: gtest_discover_tests splits list values apart.
               ENVIRONMENT "GORV_BUILD_DIR=${PROJECT_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "GORV_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
endfunction()
