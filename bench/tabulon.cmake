# tabulon's K-data driver next to the bare native client and clickhouse-client. Run by hand
# against a server (ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT):  tabulon_bench [clickhouse-client]
if(TARGET tabulon_objects)
  add_executable(tabulon_bench ${CMAKE_CURRENT_LIST_DIR}/tabulon_bench.cpp)
  target_include_directories(tabulon_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(tabulon_bench PRIVATE tabulon_objects zel_test_schema)
endif()

# The factor store next to the bare clients:  tabulon_factor_bench [keys] [update] [save] [oneday]
# [used [--baseline DIR]] [clickhouse-client]
if(TARGET tabulon_objects)
  add_executable(tabulon_factor_bench ${CMAKE_CURRENT_LIST_DIR}/tabulon_factor_bench.cpp)
  target_include_directories(tabulon_factor_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(tabulon_factor_bench PRIVATE tabulon_objects zel_test_schema)
endif()
if(TARGET tabulon_factor_bench AND TARGET tabulon)
  # Its used-table part runs the updates through this tree's libtabulon.so, loaded by the host's loader.
  add_dependencies(tabulon_factor_bench tabulon)
endif()
