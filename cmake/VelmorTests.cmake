# One helper registers every test with its label and a time-out per kind.
#   velmor_add_test(NAME n LABEL host|drivers|cloud|ui|e2e COMMAND ... [ENV k=v ...] [SERIAL])
find_program(VELMOR_NPX npx REQUIRED)
set(VELMOR_TEST_TIMEOUT_host 120)
set(VELMOR_TEST_TIMEOUT_drivers 300)
set(VELMOR_TEST_TIMEOUT_cloud 600)
set(VELMOR_TEST_TIMEOUT_ui 600)
set(VELMOR_TEST_TIMEOUT_e2e 900)

function(velmor_add_test)
  cmake_parse_arguments(T "SERIAL" "NAME;LABEL" "COMMAND;ENV" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set(env
    "VELMOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "VELMOR_BUILD_DIR=${CMAKE_BINARY_DIR}"
    "VELMOR_BILLIARD_BIN=${CMAKE_BINARY_DIR}/host/velmor-billiard"
    "VELMOR_CLOUD_BIN=${CMAKE_BINARY_DIR}/cloud/velmor-cloud"
    "VELMOR_UI_WEB_DIST=${VELMOR_UI_WEB_DIST}"
    ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS ${T_LABEL}
    TIMEOUT ${VELMOR_TEST_TIMEOUT_${T_LABEL}}
    ENVIRONMENT "${env}")
  if(T_SERIAL)
    set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# A GoogleTest executable per source file: tests/<area>/<name>_test.cpp -> <area>_<name>.
function(velmor_add_gtests AREA LABEL)
  cmake_parse_arguments(G "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(target ${AREA}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${G_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    velmor_add_test(NAME ${target} LABEL ${LABEL} COMMAND ${target})
  endforeach()
endfunction()

# A Vitest file run against real programs: one CTest test per file.
function(velmor_add_vitest_files LABEL GLOB_EXPR)
  file(GLOB files CONFIGURE_DEPENDS ${GLOB_EXPR})
  foreach(f ${files})
    get_filename_component(stem ${f} NAME)
    string(REGEX REPLACE "\\.(e2e\\.)?test\\.ts$" "" stem ${stem})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    velmor_add_test(NAME ${LABEL}_${stem} LABEL ${LABEL} SERIAL
      COMMAND ${VELMOR_NPX} vitest run --config vitest.node.config.ts ${rel})
  endforeach()
endfunction()
