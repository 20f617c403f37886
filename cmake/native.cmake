# The part of the core that needs no interpreter, built without Python: the
# base layer, the GPU runtime loader and readers, signatures, the payload
# decoders and the format primitives they stand on. Beside it, the C++ API's
# example program and the native tests, run by CTest.
find_package(OpenSSL 1.1.1 REQUIRED COMPONENTS Crypto)
find_library(ZSTD_LIBRARY NAMES zstd REQUIRED)
find_path(ZSTD_INCLUDE_DIR NAMES zstd.h REQUIRED)
find_package(Threads REQUIRED)

file(GLOB ZARKLOAD_NATIVE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/src/base/*.cpp ${CMAKE_SOURCE_DIR}/src/runtime/*.cpp
     ${CMAKE_SOURCE_DIR}/src/signing/*.cpp ${CMAKE_SOURCE_DIR}/src/payload/*.cpp)
list(APPEND ZARKLOAD_NATIVE_SOURCES ${CMAKE_SOURCE_DIR}/src/format/binary.cpp
     ${CMAKE_SOURCE_DIR}/src/format/container.cpp ${CMAKE_SOURCE_DIR}/src/format/vocabulary.cpp)

# An object library, so that the runtime's registration of its device copy
# (a static initialiser nothing else refers to) is always linked in.
add_library(zarkload_native OBJECT ${ZARKLOAD_NATIVE_SOURCES})
target_include_directories(zarkload_native PUBLIC ${CMAKE_SOURCE_DIR}/include
                           ${CMAKE_SOURCE_DIR}/src ${ZSTD_INCLUDE_DIR})
target_compile_options(zarkload_native PRIVATE -Wall -Wextra)
target_link_libraries(zarkload_native PUBLIC OpenSSL::Crypto ${ZSTD_LIBRARY} ${CMAKE_DL_LIBS}
                      Threads::Threads)

enable_testing()

add_executable(decode_payload_example ${CMAKE_SOURCE_DIR}/examples/cpp/decode_payload.cpp)
target_link_libraries(decode_payload_example PRIVATE zarkload_native)
add_test(NAME example_decode_payload COMMAND decode_payload_example)

add_executable(payload_tests ${CMAKE_SOURCE_DIR}/tests/native/payload_tests.cpp)
target_compile_options(payload_tests PRIVATE -Wall -Wextra)
target_link_libraries(payload_tests PRIVATE zarkload_native)
add_test(NAME payload_tests COMMAND payload_tests)
