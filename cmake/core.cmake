# The core: everything under src/ but the Python bindings (src/module), built
# once as objects and linked into a shared library (`zarkload`, which the
# Python modules and C++ programs link) and a static one (`zarkload_static`).
# No pybind11 or Python include directory is given here, so a core file that
# reaches for either fails to build.
find_package(OpenSSL 1.1.1 REQUIRED COMPONENTS Crypto)
find_library(ZSTD_LIBRARY NAMES zstd REQUIRED)
find_path(ZSTD_INCLUDE_DIR NAMES zstd.h REQUIRED)
find_package(Threads REQUIRED)

set(ZARKLOAD_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)
get_filename_component(ZARKLOAD_SRC ${ZARKLOAD_SRC} ABSOLUTE)
get_filename_component(ZARKLOAD_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../include ABSOLUTE)
file(GLOB ZARKLOAD_CORE_SOURCES CONFIGURE_DEPENDS
     ${ZARKLOAD_SRC}/base/*.cpp ${ZARKLOAD_SRC}/runtime/*.cpp ${ZARKLOAD_SRC}/signing/*.cpp
     ${ZARKLOAD_SRC}/payload/*.cpp ${ZARKLOAD_SRC}/format/*.cpp ${ZARKLOAD_SRC}/kvcache/*.cpp
     ${ZARKLOAD_SRC}/writer/*.cpp ${ZARKLOAD_SRC}/api/*.cpp)

# The version header of the C++ API, generated from the project's version.
set(ZARKLOAD_GENERATED_INCLUDE ${CMAKE_CURRENT_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${ZARKLOAD_GENERATED_INCLUDE}/zarkload/version.h @ONLY)

add_library(zarkload_objects OBJECT ${ZARKLOAD_CORE_SOURCES})
target_include_directories(zarkload_objects
  PUBLIC $<BUILD_INTERFACE:${ZARKLOAD_INCLUDE}> $<BUILD_INTERFACE:${ZARKLOAD_GENERATED_INCLUDE}>
  PRIVATE ${ZARKLOAD_SRC} ${ZSTD_INCLUDE_DIR})
target_compile_options(zarkload_objects PRIVATE -Wall -Wextra)
target_link_libraries(zarkload_objects PRIVATE OpenSSL::Crypto Threads::Threads)
set_target_properties(zarkload_objects PROPERTIES VISIBILITY_INLINES_HIDDEN ON)

# What a program linking either library needs besides it; zstd by its file
# here and by name once installed, so the installed package is relocatable.
set(ZARKLOAD_LINK_DEPENDENCIES OpenSSL::Crypto $<BUILD_INTERFACE:${ZSTD_LIBRARY}>
    $<INSTALL_INTERFACE:zstd> ${CMAKE_DL_LIBS} Threads::Threads)

# The shared library exports the core's own functions and classes (namespace
# zarkload, with their type information) and nothing else: no template the
# standard library instantiates, no symbol of the libraries it links.
set(ZARKLOAD_EXPORTS_MAP ${CMAKE_CURRENT_BINARY_DIR}/zarkload.exports.map)
file(WRITE ${ZARKLOAD_EXPORTS_MAP} "{\n  global:\n    extern \"C++\" {\n      zarkload::*;\n"
     "      \"typeinfo for zarkload::*\";\n      \"typeinfo name for zarkload::*\";\n"
     "      \"vtable for zarkload::*\";\n    };\n  local: *;\n};\n")

add_library(zarkload SHARED $<TARGET_OBJECTS:zarkload_objects>)
target_include_directories(zarkload INTERFACE
  $<BUILD_INTERFACE:${ZARKLOAD_INCLUDE}> $<BUILD_INTERFACE:${ZARKLOAD_GENERATED_INCLUDE}>
  $<INSTALL_INTERFACE:include>)
target_link_libraries(zarkload PRIVATE ${ZARKLOAD_LINK_DEPENDENCIES})
target_link_options(zarkload PRIVATE -Wl,--version-script=${ZARKLOAD_EXPORTS_MAP}
                    -Wl,--exclude-libs,ALL)
set_target_properties(zarkload PROPERTIES LINK_DEPENDS ${ZARKLOAD_EXPORTS_MAP}
                      SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME zarkload)

add_library(zarkload_static STATIC $<TARGET_OBJECTS:zarkload_objects>)
target_include_directories(zarkload_static INTERFACE
  $<BUILD_INTERFACE:${ZARKLOAD_INCLUDE}> $<BUILD_INTERFACE:${ZARKLOAD_GENERATED_INCLUDE}>
  $<INSTALL_INTERFACE:include>)
target_link_libraries(zarkload_static INTERFACE ${ZARKLOAD_LINK_DEPENDENCIES})
set_target_properties(zarkload_static PROPERTIES OUTPUT_NAME zarkload EXPORT_NAME zarkload_static)

# The names another project uses after add_subdirectory() or FetchContent,
# the same as after find_package(zarkload).
add_library(zarkload::zarkload ALIAS zarkload)
add_library(zarkload::zarkload_static ALIAS zarkload_static)

# ZARKLOAD_SANITIZE is a -fsanitize= list ("address,undefined", "thread",
# "address,undefined,fuzzer-no-link" with Clang). Sanitized builds get -O1 and
# debug info: reports show every frame and source line, and the build takes a
# fraction of the optimised one's time. ZARKLOAD_NO_SANITIZE lists checks to
# leave out of that set again (the fuzz build drops "vptr,function", whose
# C++ runtime part atheris does not ship).
set(ZARKLOAD_SANITIZE_FLAGS "")
if(ZARKLOAD_SANITIZE)
  set(ZARKLOAD_SANITIZE_FLAGS -fsanitize=${ZARKLOAD_SANITIZE})
  if(ZARKLOAD_NO_SANITIZE)
    list(APPEND ZARKLOAD_SANITIZE_FLAGS -fno-sanitize=${ZARKLOAD_NO_SANITIZE})
  endif()
  target_compile_options(zarkload_objects PRIVATE ${ZARKLOAD_SANITIZE_FLAGS}
                         -fno-omit-frame-pointer -O1 -g)
  target_link_options(zarkload PRIVATE ${ZARKLOAD_SANITIZE_FLAGS})
else()
  # Every symbol the library uses is resolved by what it links: it needs no
  # interpreter (nor anything else) to supply one at load time.
  target_link_options(zarkload PRIVATE -Wl,--no-undefined)
endif()
