# The C++ tests and example, run by CTest: the example of examples/cpp, the
# native tests of tests/native (which also reach into the core's internal
# headers, so they link the static library), and checks of the library
# itself: it links no interpreter and exports no binding symbol, and another
# project builds against it once installed, through find_package() and
# through pkg-config.
enable_testing()

# zarkload_native_program(NAME SOURCE TEST LIBRARY) builds a program over the
# core library LIBRARY and runs it as the CTest test TEST.
function(zarkload_native_program name source test library)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_include_directories(${name} PRIVATE ${ZARKLOAD_SRC} ${ZSTD_INCLUDE_DIR})
  target_link_libraries(${name} PRIVATE ${library})
  add_test(NAME ${test} COMMAND ${name})
endfunction()

set(ZARKLOAD_TESTS ${CMAKE_CURRENT_LIST_DIR}/../tests/native)
zarkload_native_program(container_roundtrip_example
                        ${CMAKE_CURRENT_LIST_DIR}/../examples/cpp/container_roundtrip.cpp
                        example_container_roundtrip zarkload::zarkload)
zarkload_native_program(payload_tests ${ZARKLOAD_TESTS}/payload_tests.cpp payload_tests
                        zarkload::zarkload_static)
zarkload_native_program(container_tests ${ZARKLOAD_TESTS}/container_tests.cpp container_tests
                        zarkload::zarkload_static)
zarkload_native_program(streaming_writer_tests ${ZARKLOAD_TESTS}/streaming_writer_tests.cpp
                        streaming_writer_tests zarkload::zarkload_static)
zarkload_native_program(shard_index_tests ${ZARKLOAD_TESTS}/shard_index_tests.cpp
                        shard_index_tests zarkload::zarkload_static)
zarkload_native_program(model_tests ${ZARKLOAD_TESTS}/model_tests.cpp model_tests
                        zarkload::zarkload_static)

# Device reads over the stand-in GPU runtime of tests/fakes, built here as
# libcudart.so in a directory of its own. The runtime is loaded once per
# process, so each case runs in a process of its own, with its environment.
add_library(fake_cudart SHARED ${CMAKE_CURRENT_LIST_DIR}/../tests/fakes/fake_gpu_runtime.c)
set_target_properties(fake_cudart PROPERTIES OUTPUT_NAME cudart C_VISIBILITY_PRESET hidden
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-gpu)
target_link_libraries(fake_cudart PRIVATE Threads::Threads)
add_executable(gpu_runtime_tests ${ZARKLOAD_TESTS}/gpu_runtime_tests.cpp)
target_compile_options(gpu_runtime_tests PRIVATE -Wall -Wextra)
target_link_libraries(gpu_runtime_tests PRIVATE zarkload::zarkload ${CMAKE_DL_LIBS} Threads::Threads)
set(ZARKLOAD_FAKE_RUNTIME $<TARGET_FILE:fake_cudart>)
# zarkload_gpu_case(TEST CASE VARIABLE=VALUE...) runs case CASE as TEST with
# that environment.
function(zarkload_gpu_case test name)
  add_test(NAME ${test} COMMAND gpu_runtime_tests ${name} ${ZARKLOAD_FAKE_RUNTIME})
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${ARGN}")
endfunction()
zarkload_gpu_case(gpu_runtime_found_by_name found_by_name
                  ZARKLOAD_GPU_RUNTIME= LD_LIBRARY_PATH=$<TARGET_FILE_DIR:fake_cudart>)
zarkload_gpu_case(gpu_runtime_named_by_environment named_by_environment
                  ZARKLOAD_GPU_RUNTIME=${ZARKLOAD_FAKE_RUNTIME})
zarkload_gpu_case(gpu_runtime_explicit_load explicit_load
                  ZARKLOAD_GPU_RUNTIME=/nonexistent/libcudart.so)
zarkload_gpu_case(gpu_runtime_missing without_runtime
                  ZARKLOAD_GPU_RUNTIME=/nonexistent/libcudart.so)
zarkload_gpu_case(gpu_runtime_without_devices without_runtime
                  ZARKLOAD_GPU_RUNTIME=${ZARKLOAD_FAKE_RUNTIME} FAKE_CUDA_DEVICE_COUNT=0)

# Neither the programs nor the library link an interpreter or a binding
# library, and the library's symbol table names neither.
add_test(NAME links_no_python
         COMMAND sh -c "! ldd \"$@\" | grep -Ei 'python|pybind'" sh
                 $<TARGET_FILE:container_tests> $<TARGET_FILE:container_roundtrip_example>
                 $<TARGET_FILE:streaming_writer_tests> $<TARGET_FILE:zarkload>)
add_test(NAME library_has_no_python_symbols
         COMMAND sh -c "symbols=$(nm -D \"$1\" && nm \"$2\") && ! printf '%s\\n' \"$symbols\" | grep -E 'pybind11|[^A-Za-z0-9_]_?Py[A-Z_]'" sh
                 $<TARGET_FILE:zarkload> $<TARGET_FILE:zarkload_static>)

# Installs the library into a prefix under the build tree, builds
# tests/native/consumer (a project of its own) against it once through
# find_package() and once through pkg-config, and runs each on a container it
# writes itself. ZARKLOAD_TEST_PYTHON, when set, is an interpreter with the
# zarkload package (and the safetensors package), which writes models for it
# to read too: a container, a sharded model directory and list metadata.
set(ZARKLOAD_TEST_PYTHON "" CACHE FILEPATH
    "An interpreter with the zarkload package, to write the consumer test's models")
add_test(NAME installed_library_consumer
         COMMAND ${CMAKE_COMMAND}
                 -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DCONSUMER_SOURCE=${ZARKLOAD_TESTS}/consumer
                 -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_BINARY_DIR}/consumer-test
                 -DGENERATOR=${CMAKE_GENERATOR}
                 -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
                 -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                 -DPYTHON=${ZARKLOAD_TEST_PYTHON}
                 -P ${CMAKE_CURRENT_LIST_DIR}/consumer_test.cmake)
