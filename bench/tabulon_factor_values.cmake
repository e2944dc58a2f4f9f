# The factor store's value load next to the same SELECT through the bare native client. Run by
# hand against a server (ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT); it rewrites zel_data's
# factor_day:  tabulon_factor_values_bench [BASELINE_PLUGIN_DIR] (a folder holding an earlier
# build's libtabulon.so, for the one-stock load against it)
if(TARGET tabulon_objects)
  add_executable(tabulon_factor_values_bench ${CMAKE_CURRENT_LIST_DIR}/tabulon_factor_values_bench.cpp)
  target_include_directories(tabulon_factor_values_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(tabulon_factor_values_bench PRIVATE tabulon_objects zel_test_schema)
endif()
if(TARGET tabulon_factor_values_bench AND TARGET tabulon)
  # The benchmark's comparison with a baseline plug-in, its section (4), loads this tree's libtabulon.so
  # through the host's loader.
  add_dependencies(tabulon_factor_values_bench tabulon)
endif()
