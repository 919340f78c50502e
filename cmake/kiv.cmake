# Helpers shared by every layer's CMakeLists.txt.

# kiv_deliverable(<target>): the target lands in the ready-to-run directory and is installed there.
function(kiv_deliverable target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KIV_BIN_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${KIV_BIN_DIR})
  install(TARGETS ${target}
    RUNTIME DESTINATION ${KIV_INSTALL_DIR}
    LIBRARY DESTINATION ${KIV_INSTALL_DIR})
endfunction()

# kiv_module(<target> SOURCES...): a run-time loaded library named <target>.so, with no "lib"
# prefix, exporting only what its sources mark visible.
function(kiv_module target)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Every symbol must resolve at link time, except under clang's sanitizers (the fuzz preset):
  # clang links their run-time into the program only, so a module leaves those symbols to it.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (KIV_FUZZ OR KIV_SANITIZE)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  kiv_deliverable(${target})
endfunction()

# kiv_test(<name> SOURCES <files...> LIBS <targets...> [PROPERTIES <ctest properties...>]):
# a GoogleTest suite, each case registered with CTest.
function(kiv_test name)
  cmake_parse_arguments(KT "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_link_libraries(${name} PRIVATE ${KT_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KIV_TEST_DIR})
  target_compile_definitions(${name} PRIVATE
    KIV_BIN_DIR="${KIV_BIN_DIR}" KIV_TEST_DIR="${KIV_TEST_DIR}"
    KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${KT_PROPERTIES})
endfunction()
