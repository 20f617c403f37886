# The part of the core that needs no interpreter, built without Python: the
# base layer, the GPU runtime loader and readers, signatures, the payload
# decoders, the container and ZARKKV formats with their parsers and writers
# and the C++ API over them. Beside it, the C++ API's example program and
# the native tests, run by CTest. No pybind11 or Python include directory is given here,
# so a core file that reaches for either fails this build.
find_package(OpenSSL 1.1.1 REQUIRED COMPONENTS Crypto)
find_library(ZSTD_LIBRARY NAMES zstd REQUIRED)
find_path(ZSTD_INCLUDE_DIR NAMES zstd.h REQUIRED)
find_package(Threads REQUIRED)

file(GLOB ZARKLOAD_NATIVE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/src/base/*.cpp ${CMAKE_SOURCE_DIR}/src/runtime/*.cpp
     ${CMAKE_SOURCE_DIR}/src/signing/*.cpp ${CMAKE_SOURCE_DIR}/src/payload/*.cpp
     ${CMAKE_SOURCE_DIR}/src/format/*.cpp ${CMAKE_SOURCE_DIR}/src/kvcache/*.cpp
     ${CMAKE_SOURCE_DIR}/src/writer/*.cpp ${CMAKE_SOURCE_DIR}/src/api/*.cpp)

# An object library, so that the runtime's registration of its device copy
# (a static initialiser nothing else refers to) is always linked in.
add_library(zarkload_native OBJECT ${ZARKLOAD_NATIVE_SOURCES})
target_include_directories(zarkload_native PUBLIC ${CMAKE_SOURCE_DIR}/include
                           ${CMAKE_SOURCE_DIR}/src ${ZSTD_INCLUDE_DIR})
target_compile_options(zarkload_native PRIVATE -Wall -Wextra)
target_link_libraries(zarkload_native PUBLIC OpenSSL::Crypto ${ZSTD_LIBRARY} ${CMAKE_DL_LIBS}
                      Threads::Threads)

enable_testing()

# zarkload_native_program(NAME SOURCE TEST) builds a program over the core
# and runs it as the CTest test TEST.
function(zarkload_native_program name source test)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE zarkload_native)
  add_test(NAME ${test} COMMAND ${name})
endfunction()

zarkload_native_program(container_roundtrip_example
                        ${CMAKE_SOURCE_DIR}/examples/cpp/container_roundtrip.cpp
                        example_container_roundtrip)
zarkload_native_program(payload_tests ${CMAKE_SOURCE_DIR}/tests/native/payload_tests.cpp
                        payload_tests)
zarkload_native_program(container_tests ${CMAKE_SOURCE_DIR}/tests/native/container_tests.cpp
                        container_tests)
zarkload_native_program(streaming_writer_tests
                        ${CMAKE_SOURCE_DIR}/tests/native/streaming_writer_tests.cpp
                        streaming_writer_tests)
zarkload_native_program(damage_tests ${CMAKE_SOURCE_DIR}/tests/native/damage_tests.cpp
                        damage_tests)

# The programs link no interpreter and no binding library.
add_test(NAME links_no_python
         COMMAND sh -c "! ldd \"$@\" | grep -Ei 'python|pybind'" sh
                 $<TARGET_FILE:container_tests> $<TARGET_FILE:container_roundtrip_example>
                 $<TARGET_FILE:streaming_writer_tests> $<TARGET_FILE:damage_tests>)
