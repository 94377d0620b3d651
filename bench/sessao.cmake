# The list page with sealed sessions against the same page with the
# specified links, and the compiled sizes of the list and view decks:
# `cmake --build build --target bench_sessao`.
add_custom_target(bench_sessao
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/sessao_bench.sh $<TARGET_FILE:Tarvo>
  DEPENDS Tarvo USES_TERMINAL)
