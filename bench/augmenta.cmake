# augmenta: the date grouping next to a plain two-pointer merge of the same dates.
if(TARGET augmenta_indicators)
  add_executable(bench_augmenta ${CMAKE_CURRENT_SOURCE_DIR}/augmenta_bench.cpp)
  target_include_directories(bench_augmenta PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_augmenta PRIVATE augmenta_indicators zelmar Threads::Threads)
endif()

# augmenta through the loaded library next to pandas (bench/augmenta_vs_pandas runs both sides).
add_executable(bench_augmenta_pandas ${CMAKE_CURRENT_SOURCE_DIR}/augmenta_pandas_bench.cpp)
target_include_directories(bench_augmenta_pandas PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(bench_augmenta_pandas PRIVATE zelmar Threads::Threads)
add_dependencies(bench_augmenta_pandas augmenta)
