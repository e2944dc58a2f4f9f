# arrayfeed: the plug-in's appends and index update next to bare table appends of the same rows,
# day files written in turn on a quiet and a busy disk, and all of it next to an earlier build's
# plug-in:  bench_arrayfeed [BASELINE_PLUGIN_DIR [appends|index|turn ...]]
if(TARGET arrayfeed)
  add_executable(bench_arrayfeed ${CMAKE_CURRENT_LIST_DIR}/arrayfeed_bench.cpp)
  target_include_directories(bench_arrayfeed PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(bench_arrayfeed SYSTEM PRIVATE ${HDF5_INCLUDE_DIRS})
  target_link_libraries(bench_arrayfeed PRIVATE zelmar zel_testing ${HDF5_HL_LIBRARIES} ${HDF5_LIBRARIES})
  # It loads this tree's libarrayfeed.so through the host's loader.
  add_dependencies(bench_arrayfeed arrayfeed)
endif()
