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

# The list page and the view of a 50 MB message with ProtocoloCaixa=IMAP,
# against curl doing the same IMAP fetch and fetching the whole message:
# `cmake --build build --target bench_imap`.
add_custom_target(bench_imap
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/imap_bench.sh $<TARGET_FILE:Tarvo>
  DEPENDS Tarvo USES_TERMINAL)
