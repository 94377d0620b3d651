find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
add_executable(mime_bench ${CMAKE_CURRENT_LIST_DIR}/MimeDec_bench.cpp)
target_link_libraries(mime_bench PRIVATE tarvo_mail PkgConfig::GMIME benchmark::benchmark)
target_compile_definitions(mime_bench PRIVATE
  TARVO_MIME_PYTHON_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/mime_python.py")
