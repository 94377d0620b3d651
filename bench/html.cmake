# The list and view pages in HTML5 against the same pages in WML, each a
# CGI process against one private Dovecot: `cmake --build build --target
# bench_html`.
add_custom_target(bench_html
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/html_bench.sh $<TARGET_FILE:Tarvo>
  DEPENDS Tarvo USES_TERMINAL)
