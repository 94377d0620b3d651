# The source install as the operators' walk-through writes it. It builds the
# programs once more in a folder of its own, so it runs in the normal build
# only (the sanitizer build has no hardening to check).
if(NOT TARVO_SANITIZE)
  add_test(NAME ops_source_install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(ops_source_install PROPERTIES TIMEOUT 900 LABELS e2e)
endif()
