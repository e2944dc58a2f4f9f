# Parallel sum through the thread-pool helpers next to a plain loop, and next to
# the standard parallel algorithms when a parallel back end (libtbb) is installed.
add_executable(bench_thread_pool ${CMAKE_CURRENT_SOURCE_DIR}/thread_pool_bench.cpp)
target_include_directories(bench_thread_pool PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_thread_pool PRIVATE zelmar Threads::Threads)
find_package(TBB QUIET)
if(TBB_FOUND)
  target_link_libraries(bench_thread_pool PRIVATE TBB::tbb)
  target_compile_definitions(bench_thread_pool PRIVATE ZEL_BENCH_PARALLEL_STD=1)
endif()
