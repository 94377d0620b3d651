# The login card in process (libTarvo.so under the test host) against the
# Tarvo program as a CGI process. Run by hand: build/bench/bench_inserver
add_executable(bench_inserver ${CMAKE_CURRENT_LIST_DIR}/InServer_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/hosting/InServerHost.cpp)
target_include_directories(bench_inserver PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_inserver PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(bench_inserver PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(bench_inserver Tarvo-lib Tarvo)
target_compile_definitions(bench_inserver PRIVATE
  TARVO_GATEWAY_LIBRARY="$<TARGET_FILE:Tarvo-lib>" TARVO_GATEWAY_PROGRAM="$<TARGET_FILE:Tarvo>")
