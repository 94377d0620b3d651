# Whole-process cost of a standard CGI request: the engine's test CGI
# program against a minimal C program printing the same bytes. Built with
# everything, run by hand: build/bench/bench_cgi_process [RUNS]
add_executable(bench_minimal_cgi ${CMAKE_CURRENT_LIST_DIR}/MinimalCgi.c)
add_executable(bench_cgi_process ${CMAKE_CURRENT_LIST_DIR}/CgiProcess_bench.cpp)
add_dependencies(bench_cgi_process TestCgi bench_minimal_cgi)
target_compile_definitions(bench_cgi_process PRIVATE
  TARVO_ENGINE_CGI="$<TARGET_FILE:TestCgi>" TARVO_MINIMAL_CGI="$<TARGET_FILE:bench_minimal_cgi>")
