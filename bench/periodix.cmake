# periodix: fixed-count bar building next to a plain grouping loop, and cache hits against misses.
if(TARGET periodix_objects)
  add_executable(bench_periodix ${CMAKE_CURRENT_SOURCE_DIR}/periodix_bench.cpp)
  target_include_directories(bench_periodix PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_periodix PRIVATE periodix_objects zelmar Threads::Threads)
endif()
