# mirrorhub: IPC round trips against bare nng; segment copies and lookups.
add_executable(bench_mirrorhub_ipc ${CMAKE_CURRENT_SOURCE_DIR}/mirrorhub_ipc_bench.cpp)
target_link_libraries(bench_mirrorhub_ipc PRIVATE mirrorhub_objects zelmar nng::nng Threads::Threads)
add_executable(bench_mirrorhub_shm ${CMAKE_CURRENT_SOURCE_DIR}/mirrorhub_shm_bench.cpp)
target_link_libraries(bench_mirrorhub_shm PRIVATE mirrorhub_objects zelmar Threads::Threads)
# The client drivers: segment, round trip, local tabulon driver and bare reader side by side.
# The local-driver figures need a ClickHouse server (ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT).
add_executable(bench_mirrorhub_client ${CMAKE_CURRENT_SOURCE_DIR}/mirrorhub_client_bench.cpp)
target_include_directories(bench_mirrorhub_client PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_mirrorhub_client PRIVATE mirrorhub_objects tabulon_objects zel_test_schema zelmar
                      Threads::Threads)
# The plug-in's K-data driver through the host's loader: threads of one client process and
# client processes, over the segment and over the server path. It runs itself as the server
# and as the client processes.
add_executable(bench_mirrorhub_plugin ${CMAKE_CURRENT_SOURCE_DIR}/mirrorhub_plugin_bench.cpp)
target_link_libraries(bench_mirrorhub_plugin PRIVATE zel_testing zelmar Threads::Threads)
add_dependencies(bench_mirrorhub_plugin mirrorhub)
# The server: a whole K-data publish next to the build alone; mirror updates with and without the
# server as sink and the bare segment stores; update-to-reader latency in another process.
add_executable(bench_mirrorhub_publish ${CMAKE_CURRENT_SOURCE_DIR}/mirrorhub_publish_bench.cpp)
target_link_libraries(bench_mirrorhub_publish PRIVATE mirrorhub_objects zel_testing zelmar Threads::Threads)
# The server's handler on its reply server next to a bare nng reply socket with a prepared reply,
# asked by this program started again as the client process.
add_executable(bench_mirrorhub_server ${CMAKE_CURRENT_SOURCE_DIR}/mirrorhub_server_bench.cpp)
target_include_directories(bench_mirrorhub_server PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_mirrorhub_server PRIVATE mirrorhub_objects zel_testing zelmar nng::nng Threads::Threads)
