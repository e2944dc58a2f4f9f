# zel_add_plugin(name ENTRY <plug-in object source> SOURCES ... [LIBS ...] [PUBLIC_LIBS ...])
#   Builds every source but the entry once, into the object library {name}_objects, and
#   lib{name}.so from those objects plus the entry into the plug-in directory. Tests,
#   benchmarks and demos link {name}_objects; a test that loads lib{name}.so never links
#   {name}_objects into the same process (classes and export keys would exist twice).
#   Plug-ins link the host library and resolve the rest of the host's symbols from the process.
function(zel_add_plugin name)
  cmake_parse_arguments(P "" "ENTRY" "SOURCES;LIBS" ${ARGN})
  if(NOT P_ENTRY)
    message(FATAL_ERROR "zel_add_plugin(${name}): ENTRY <plug-in object source> is required")
  endif()
  add_library(${name}_objects OBJECT ${P_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_objects PUBLIC zelmar ${P_LIBS})

  add_library(${name} SHARED ${P_ENTRY})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ZEL_PLUGIN_DIR}
    PREFIX "lib")
  target_link_libraries(${name} PRIVATE ${name}_objects)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# zel_add_gtest(target SOURCES ... [LIBS ...] [COMPONENT name] [CLICKHOUSE] [LABELS ...]
#               [RESOURCE_LOCK lock ...] [TIMEOUT s])
#   A GoogleTest executable registered through gtest_discover_tests. COMPONENT labels every
#   test with its component (ctest -L mirrorhub). CLICKHOUSE makes every test require the
#   local server fixture and hands it the file that holds the server's host and port (read by
#   testing/TestEnv.h). RESOURCE_LOCK serialises tests that share one server-side resource,
#   such as the zel_data database.
function(zel_add_gtest target)
  cmake_parse_arguments(T "CLICKHOUSE" "TIMEOUT;COMPONENT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE zel_testing ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_COMPONENT)
    list(APPEND T_LABELS ${T_COMPONENT})
  endif()
  if(T_CLICKHOUSE)
    list(APPEND props FIXTURES_REQUIRED clickhouse)
    list(APPEND T_LABELS clickhouse)
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_LABELS)
    list(REMOVE_DUPLICATES T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
