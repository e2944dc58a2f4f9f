# arrayfeed: the HDF5 writer's appends next to bare table appends of the same rows.
if(TARGET arrayfeed_objects)
  add_executable(bench_arrayfeed ${CMAKE_CURRENT_LIST_DIR}/arrayfeed_bench.cpp)
  target_include_directories(bench_arrayfeed PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_arrayfeed PRIVATE arrayfeed_objects)
endif()
