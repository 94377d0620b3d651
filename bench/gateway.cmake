# The program Tarvo run as a CGI process, list page and view of a 50 MB
# message, against curl doing the same POP3 work on a private Dovecot
# instance: `cmake --build build --target bench_gateway`.
add_custom_target(bench_gateway
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/gateway_bench.sh $<TARGET_FILE:Tarvo>
  DEPENDS Tarvo USES_TERMINAL)

# The list page with SegurancaPop=TLS against the same page in the clear:
# `cmake --build build --target bench_gateway_tls`.
add_custom_target(bench_gateway_tls
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/gateway_tls_bench.sh $<TARGET_FILE:Tarvo>
  DEPENDS Tarvo USES_TERMINAL)
