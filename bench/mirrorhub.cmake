# mirrorhub: IPC round trips against bare nng; segment copies and lookups.
add_executable(bench_mirrorhub_ipc ${CMAKE_CURRENT_SOURCE_DIR}/mirrorhub_ipc_bench.cpp)
target_link_libraries(bench_mirrorhub_ipc PRIVATE mirrorhub_objects zelmar nng::nng Threads::Threads)
add_executable(bench_mirrorhub_shm ${CMAKE_CURRENT_SOURCE_DIR}/mirrorhub_shm_bench.cpp)
target_link_libraries(bench_mirrorhub_shm PRIVATE mirrorhub_objects zelmar Threads::Threads)
