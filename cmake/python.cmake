# The two extension modules of the Python package over the core: zarkload.cpp
# and zarkload._native, each a module whose only export is PyInit_NAME. Both
# link the core's shared library, installed beside them, so the process holds
# one copy of the core's state (one GPU function table, one set of switches,
# one metrics record) whichever module a call comes through. The code that
# turns Python objects into the core's C++ types and back (src/module) is a
# static library of its own, linked into each module.
find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 3 CONFIG REQUIRED)

set_target_properties(zarkload_static PROPERTIES EXCLUDE_FROM_ALL ON)
install(TARGETS zarkload LIBRARY DESTINATION zarkload NAMELINK_SKIP)

file(GLOB ZARKLOAD_BINDING_SOURCES CONFIGURE_DEPENDS ${ZARKLOAD_SRC}/module/*.cpp)
set(ZARKLOAD_MODULE_ENTRIES ${ZARKLOAD_SRC}/module/module.cpp
                            ${ZARKLOAD_SRC}/module/native_module.cpp)
list(REMOVE_ITEM ZARKLOAD_BINDING_SOURCES ${ZARKLOAD_MODULE_ENTRIES})

add_library(zarkload_bindings STATIC ${ZARKLOAD_BINDING_SOURCES})
target_include_directories(zarkload_bindings PUBLIC ${ZARKLOAD_SRC} ${ZSTD_INCLUDE_DIR})
target_compile_options(zarkload_bindings PRIVATE -Wall -Wextra)
if(ZARKLOAD_SANITIZE)
  target_compile_options(zarkload_bindings PRIVATE ${ZARKLOAD_SANITIZE_FLAGS} -fno-omit-frame-pointer -O1 -g)
endif()
target_link_libraries(zarkload_bindings PUBLIC pybind11::headers Python::Module zarkload)
set_target_properties(zarkload_bindings PROPERTIES CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON)

# zarkload_add_module(NAME BINDING_SOURCE) builds the extension module NAME,
# whose only export is PyInit_NAME. It finds the core beside itself.
function(zarkload_add_module name binding)
  pybind11_add_module(${name} MODULE ${binding})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE zarkload_bindings)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map)
  file(WRITE ${map} "{\n  global: PyInit_${name};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--exclude-libs,ALL)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${map}
                        BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  if(ZARKLOAD_SANITIZE)
    target_compile_options(${name} PRIVATE ${ZARKLOAD_SANITIZE_FLAGS} -fno-omit-frame-pointer -O1 -g)
    target_link_options(${name} PRIVATE ${ZARKLOAD_SANITIZE_FLAGS})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION zarkload)
endfunction()

zarkload_add_module(cpp ${ZARKLOAD_SRC}/module/module.cpp)
zarkload_add_module(_native ${ZARKLOAD_SRC}/module/native_module.cpp)
