find_package(benchmark REQUIRED)
add_executable(filter_bench ${CMAKE_CURRENT_LIST_DIR}/filter_bench.cpp)
target_link_libraries(filter_bench PRIVATE tarvo_filter benchmark::benchmark)
