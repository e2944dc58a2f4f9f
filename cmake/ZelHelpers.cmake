# zel_add_plugin(name SOURCES ... [LIBS ...])
#   Builds lib{name}.so into the plug-in directory. Plug-ins link the host
#   library and resolve the rest of the host's symbols from the process.
function(zel_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ZEL_PLUGIN_DIR}
    PREFIX "lib")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${P_INCLUDES})
  target_link_libraries(${name} PRIVATE zelmar ${P_LIBS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# zel_add_gtest(target SOURCES ... [LIBS ...] [CLICKHOUSE] [LABELS ...] [TIMEOUT s])
#   A GoogleTest executable registered through gtest_discover_tests. CLICKHOUSE
#   makes every test require the local server fixture and hands it the file that
#   holds the server's host and port (read by testing/TestEnv.h).
function(zel_add_gtest target)
  cmake_parse_arguments(T "CLICKHOUSE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE zel_testing ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_CLICKHOUSE)
    list(APPEND props FIXTURES_REQUIRED clickhouse)
    list(APPEND T_LABELS clickhouse)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
