# Run by CTest (cmake -P): installs the library built in BUILD_DIR into a
# prefix under WORK_DIR, then builds the consumer project CONSUMER_SOURCE
# against that prefix twice, through find_package(zarkload) and through
# pkg-config, and runs both builds on a container the consumer writes and,
# when PYTHON names an interpreter with the Python package, on the models
# that package writes (write_models.py).
# As a subproject (add_subdirectory, FetchContent) of SOURCE_DIR the consumer
# is configured only: a build would compile the whole library again.
cmake_minimum_required(VERSION 3.21)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The models to read.
set(models ${WORK_DIR}/models)
if(PYTHON)
  run(${PYTHON} ${CONSUMER_SOURCE}/write_models.py ${models})
else()
  set(models "")
endif()

# 1. find_package(zarkload), linking the shared library, then the static one.
foreach(library zarkload zarkload_static)
  set(build ${WORK_DIR}/build-${library})
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${build} -G ${GENERATOR}
      -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DCMAKE_PREFIX_PATH=${prefix} -DZARKLOAD_CONSUME=package
      -DZARKLOAD_TARGET=zarkload::${library})
  run(${CMAKE_COMMAND} --build ${build})
  run(${build}/consumer ${WORK_DIR}/from-${library}.zark ${models})
endforeach()

# 2. pkg-config, as a Makefile or a shell script would use it.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs zarkload OUTPUT_VARIABLE flags
                RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find zarkload in ${prefix}/lib/pkgconfig")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX_COMPILER} -std=c++17 ${CONSUMER_SOURCE}/consumer.cpp -o ${WORK_DIR}/consumer-pc
    ${flags} -Wl,-rpath,${prefix}/lib)
run(${WORK_DIR}/consumer-pc ${WORK_DIR}/from-pkg-config.zark ${models})

# 3. The source tree as a subproject: configured with the consumer's target.
foreach(way subdirectory fetchcontent)
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/build-${way} -G ${GENERATOR}
      -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DZARKLOAD_CONSUME=${way} -DZARKLOAD_SOURCE_DIR=${SOURCE_DIR})
endforeach()
