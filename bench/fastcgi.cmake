# The FastCGI form against plain CGI under the same nginx, login card and
# list page: `cmake --build build --target bench_fastcgi`.
add_custom_target(bench_fastcgi
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fastcgi_bench.sh $<TARGET_FILE:Tarvo-fcgi> $<TARGET_FILE:Tarvo>
  DEPENDS Tarvo Tarvo-fcgi USES_TERMINAL)
