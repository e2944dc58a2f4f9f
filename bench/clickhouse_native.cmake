# Native client against clickhouse-client: 5 million K-line rows selected as fresh processes
# (rows dropped; ZEL_BENCH_FRESH_ONLY=1 stops there), selected into the same columns on both
# sides, and inserted back in 65536-row blocks, streamed in one INSERT on both sides (with the
# table's part count after each). Run by hand against a server:
#   clickhouse_native_bench [host port [clickhouse-client]]  (default: ZEL_CLICKHOUSE_HOST/PORT)
add_executable(clickhouse_native_bench ${CMAKE_CURRENT_LIST_DIR}/clickhouse_native_bench.cpp)
target_include_directories(clickhouse_native_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(clickhouse_native_bench PRIVATE clickhouse_native)
