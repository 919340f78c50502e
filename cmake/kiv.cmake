# Helpers shared by every layer's CMakeLists.txt.

# Two install layouts, both made from one build:
#   portable  <prefix>/${KIV_INSTALL_DIR}/: the ready-to-run folder, everything side by side
#             (install component "portable");
#   fhs       programs in <prefix>/bin, libraries and the window module in <prefix>/lib/kiv5,
#             configuration in /etc/kiv5, database in /var/lib/kiv5, logs in /var/log/kiv5
#             (for a prefix other than /usr: <prefix>/etc/kiv5, <prefix>/var/...), in the
#             components "server" and "window", which are also the two Debian packages.
# KIV_LAYOUT names the layout a plain `cmake --install` installs; the other one is installed by
# naming its components (`cmake --install build --component server`).
if(KIV_LAYOUT STREQUAL "fhs")
  set(_kiv_portable_all EXCLUDE_FROM_ALL)
  set(_kiv_fhs_all "")
else()
  set(_kiv_portable_all "")
  set(_kiv_fhs_all EXCLUDE_FROM_ALL)
endif()

# kiv_install_portable(<install() arguments without DESTINATION>) and
# kiv_install_fhs(<destination> <component> <install() arguments without DESTINATION>): one
# install rule of each layout.
macro(kiv_install_portable)
  install(${ARGN} DESTINATION ${KIV_INSTALL_DIR} COMPONENT portable ${_kiv_portable_all})
endmacro()
macro(kiv_install_fhs destination component)
  install(${ARGN} DESTINATION ${destination} COMPONENT ${component} ${_kiv_fhs_all})
endmacro()

# kiv_install_code(<component> <code>): `code` runs at install time after cmake/kiv_install.cmake
# (the helpers that never overwrite a configuration file) has been included.
function(kiv_install_code component code)
  if(component STREQUAL "portable")
    set(_all ${_kiv_portable_all})
  else()
    set(_all ${_kiv_fhs_all})
  endif()
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/kiv_install.cmake\")\n${code}"
    COMPONENT ${component} ${_all})
endfunction()

# kiv_deliverable(<target> PROGRAM|LIBRARY|NONE [COMPONENT <fhs component>]): the target lands in
# the ready-to-run directory; a PROGRAM is installed in the portable folder and in <prefix>/bin,
# a LIBRARY in the portable folder and in <prefix>/lib/kiv5, NONE nowhere. The FHS component is
# "server" unless given.
function(kiv_deliverable target kind)
  cmake_parse_arguments(KD "" "COMPONENT" "" ${ARGN})
  if(NOT KD_COMPONENT)
    set(KD_COMPONENT server)
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KIV_BIN_DIR}
    LIBRARY_OUTPUT_DIRECTORY ${KIV_BIN_DIR})
  if(kind STREQUAL "PROGRAM")
    kiv_install_portable(TARGETS ${target} RUNTIME)
    kiv_install_fhs(bin ${KD_COMPONENT} TARGETS ${target} RUNTIME)
  elseif(kind STREQUAL "LIBRARY")
    kiv_install_portable(TARGETS ${target} LIBRARY)
    kiv_install_fhs(lib/kiv5 ${KD_COMPONENT} TARGETS ${target} LIBRARY)
  elseif(NOT kind STREQUAL "NONE")
    message(FATAL_ERROR "kiv_deliverable(${target}): PROGRAM, LIBRARY or NONE, not ${kind}")
  endif()
endfunction()

# kiv_module(<target> SOURCES... [COMPONENT <fhs component>]): a run-time loaded library named
# <target>.so, with no "lib" prefix, exporting only what its sources mark visible.
function(kiv_module target)
  cmake_parse_arguments(KM "" "COMPONENT" "" ${ARGN})
  add_library(${target} MODULE ${KM_UNPARSED_ARGUMENTS})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Every symbol must resolve at link time, except under clang's sanitizers (the fuzz preset):
  # clang links their run-time into the program only, so a module leaves those symbols to it.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (KIV_FUZZ OR KIV_SANITIZE)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  if(KM_COMPONENT)
    kiv_deliverable(${target} LIBRARY COMPONENT ${KM_COMPONENT})
  else()
    kiv_deliverable(${target} LIBRARY)
  endif()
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
