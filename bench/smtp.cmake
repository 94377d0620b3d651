# Whole sends against a real server; run build/bench/smtp_bench.
add_executable(smtp_bench ${CMAKE_CURRENT_LIST_DIR}/SmtpSend_bench.cpp)
target_link_libraries(smtp_bench PRIVATE tarvo_mail)
target_compile_definitions(smtp_bench PRIVATE
  TARVO_SMTP_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/mail/smtp_server.py"
  TARVO_SMTP_PYTHON_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/smtp_python.py")
