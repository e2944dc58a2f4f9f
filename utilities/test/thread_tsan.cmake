# Under ThreadSanitizer (ZEL_TSAN) the thread-pool and LRU-cache tests also get an executable
# of their own, so that scripts/test builds only the host library and these
# sources with the sanitizer instead of the whole suite.
if(ZEL_TSAN)
  add_executable(utilities_thread_tsan_test
    ${CMAKE_CURRENT_SOURCE_DIR}/test/ThreadPoolTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/test/ThreadAlgorithmTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/test/LruCacheTest.cpp)
  target_include_directories(utilities_thread_tsan_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(utilities_thread_tsan_test PRIVATE zelmar GTest::gtest GTest::gtest_main Threads::Threads)
endif()
