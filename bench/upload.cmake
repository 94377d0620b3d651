# A 100 MB upload through the upload test CGI against cat copying the same
# bytes into a file, with the peak memory of both. Built with everything,
# run by hand: build/bench/bench_upload [MEGABYTES [ROUNDS]]
add_executable(bench_upload ${CMAKE_CURRENT_LIST_DIR}/Upload_bench.cpp)
target_link_libraries(bench_upload PRIVATE Threads::Threads)
add_dependencies(bench_upload UploadCgi)
target_compile_definitions(bench_upload PRIVATE TARVO_UPLOAD_CGI="$<TARGET_FILE:UploadCgi>")
