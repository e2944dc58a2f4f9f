# feedcol through libfeedcol.so: addKRecordList next to clickhouse-client inserting the same
# rows, and updateIndex of one stock. Run by hand against a scratch server (it recreates
# zel_data): ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT, feedcol_bench [clickhouse-client]
if(TARGET feedcol)
  add_executable(feedcol_bench ${CMAKE_CURRENT_LIST_DIR}/feedcol_bench.cpp)
  target_include_directories(feedcol_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(feedcol_bench PRIVATE zelmar zel_test_schema)
  add_dependencies(feedcol_bench feedcol)
endif()
