# zel_add_plugin(name ENTRY <plug-in object source> SOURCES ... [LIBS ...])
#   Builds every source but the entry once, into the object library {name}_objects, and
#   lib{name}.so from those objects plus the entry into the plug-in directory, from where
#   cmake --install copies it to ${ZEL_PLUGIN_INSTALL_DIR} below the install prefix. Tests,
#   benchmarks and demos link {name}_objects; a test that loads lib{name}.so never links
#   {name}_objects into the same process (classes and export keys would exist twice).
#   Plug-ins link the host library and resolve the rest of the host's symbols from the process.
#   Every plug-in's name is kept in the global property ZEL_PLUGINS (the demo's build target
#   depends on each of them).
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
  # cmake --install puts every plug-in, and nothing else, into one folder a host is pointed at.
  # The host has loaded its library before it loads a plug-in, so no run path goes with them.
  install(TARGETS ${name} LIBRARY DESTINATION ${ZEL_PLUGIN_INSTALL_DIR} COMPONENT plugins)
  set_property(GLOBAL APPEND PROPERTY ZEL_PLUGINS ${name})
endfunction()

# zel_add_gtest(target SOURCES ... [LIBS ...] [COMPONENT name] [CLICKHOUSE] [LABELS ...]
#               [RESOURCE_LOCK lock ...] [TIMEOUT s])
#   A GoogleTest executable registered through gtest_discover_tests. COMPONENT labels every
#   test with its component (ctest -L '^mirrorhub$'). CLICKHOUSE makes every test require the
#   local server fixture, labels it clickhouse (ctest -L '^clickhouse$') and hands it the file
#   that holds the server's host and port (read by testing/TestEnv.h). RESOURCE_LOCK serialises
#   tests that share one server-side resource, such as the zel_data database.
function(zel_add_gtest target)
  cmake_parse_arguments(T "CLICKHOUSE" "TIMEOUT;COMPONENT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE zel_testing ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY ZEL_PCH_TESTS ${target})
  zel_test_code_options(${target})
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
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # gtest_discover_tests writes its PROPERTIES out as one flat list, so a property of several
  # values (labels) would keep only its first: the labels and locks are set by a script of their
  # own that ctest reads after the discovered tests' list.
  list(REMOVE_DUPLICATES T_LABELS)
  set(listed "")
  if(T_LABELS)
    string(APPEND listed " LABELS \"${T_LABELS}\"")
  endif()
  if(T_RESOURCE_LOCK)
    string(APPEND listed " RESOURCE_LOCK \"${T_RESOURCE_LOCK}\"")
  endif()
  if(listed)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
    file(CONFIGURE OUTPUT ${script} @ONLY CONTENT
      "if(DEFINED @target@_TESTS)\n  set_tests_properties(\${@target@_TESTS} PROPERTIES@listed@)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# With ZEL_QUICK_COMPILE a test's own code is compiled unoptimised: it is driver code around the
# product's objects and libraries, which keep their level. The precompiled headers a test reuses
# are made the same way, or the compiler would not take them (__OPTIMIZE__ differs).
function(zel_test_code_options target)
  if(ZEL_QUICK_COMPILE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# The headers every test parses before its own code: GoogleTest, the logging and formatting
# libraries and the Boost headers the host's interface pulls in, and the standard library.
# Test code is mostly these headers; compiled once into a precompiled header that each test
# reuses, the test targets' cold build costs far less. System headers only, named as the
# compiler finds them, so that no path of the checkout reaches the precompiled header and the
# compiler cache shares it (and every compile that uses it) between checkouts.
set(ZEL_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <gtest/gtest.h>)
set(ZEL_TEST_PCH_HOST_HEADERS <boost/any.hpp> <fmt/format.h> <spdlog/spdlog.h>)

# True in ${out} when ${target} links ${wanted}, directly or through the libraries it links.
function(zel_links_target out target wanted)
  set(seen "")
  set(queue ${target})
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL wanted)
      set(found TRUE)
      break()
    endif()
    get_target_property(type ${t} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    list(APPEND queue ${libs})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Run once every directory is configured (the host library is defined after the first tests).
# A precompiled header is valid only where the macros it saw are defined alike: the host
# library's users define the logging and formatting libraries' macros, the others do not, so
# each kind of test reuses a header of its own, made by a program that links like it.
function(zel_apply_test_pch)
  get_property(tests GLOBAL PROPERTY ZEL_PCH_TESTS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/testing/TestPch.cpp CONTENT "// precompiled headers only\n")
  set(host_tests "")
  set(plain_tests "")
  foreach(t ${tests})
    zel_links_target(host ${t} zelmar)
    if(host)
      list(APPEND host_tests ${t})
    else()
      list(APPEND plain_tests ${t})
    endif()
  endforeach()
  foreach(kind host plain)
    if(NOT ${kind}_tests)
      continue()
    endif()
    set(owner zel_test_pch_${kind})
    add_executable(${owner} EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/testing/TestPch.cpp)
    target_link_libraries(${owner} PRIVATE zel_testing GTest::gtest GTest::gtest_main Threads::Threads)
    set(headers ${ZEL_TEST_PCH_HEADERS})
    if(kind STREQUAL host)
      target_link_libraries(${owner} PRIVATE zelmar)
      list(APPEND headers ${ZEL_TEST_PCH_HOST_HEADERS})
    endif()
    zel_test_code_options(${owner})
    target_precompile_headers(${owner} PRIVATE ${headers})
    foreach(t ${${kind}_tests})
      set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${owner})
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zel_apply_test_pch)
