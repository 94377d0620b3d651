# Plain CGI against the resident server (both modes) under one Apache and
# one load: cmake --build build --target bench_server
add_custom_target(bench_server
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/server_bench.sh $<TARGET_FILE:TestCgi>
  DEPENDS TestCgi USES_TERMINAL)
