# RETR of a 50 MB message through TPop3Cli against curl, both from a private
# Dovecot instance: `cmake --build build --target bench_pop3`.
add_executable(pop3_retr_bench ${CMAKE_CURRENT_LIST_DIR}/Pop3Retr_bench.cpp)
target_link_libraries(pop3_retr_bench PRIVATE tarvo_mail)
add_custom_target(bench_pop3
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/pop3_bench.sh $<TARGET_FILE:pop3_retr_bench>
  DEPENDS pop3_retr_bench USES_TERMINAL)

# The same over TLS from the first byte, against curl pop3s://:
# `cmake --build build --target bench_pop3_tls`.
add_custom_target(bench_pop3_tls
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/pop3_tls_bench.sh $<TARGET_FILE:pop3_retr_bench>
  DEPENDS pop3_retr_bench USES_TERMINAL)
