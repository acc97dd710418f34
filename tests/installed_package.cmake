# Installs the engine, already built in BUILD_DIR, into a scratch prefix, then configures,
# builds and runs the C++ example against that prefix alone: what a program outside this
# tree does with find_package(tarvex). Nothing of the engine is compiled again.
# Run with cmake -P, given BUILD_DIR, EXAMPLES_DIR, WORK_DIR, GENERATOR, CXX_COMPILER and,
# optionally, CXX_LAUNCHER and CXX_FLAGS.
foreach(required BUILD_DIR EXAMPLES_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "installed_package.cmake needs -D${required}=...")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${what} failed (${code}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(consumer ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The library directory is the platform's (lib, lib64, lib/<triplet>).
foreach(installed include/tarvex/core/circuit.hpp */tarvexConfig.cmake */FindKLU.cmake */FindLibYAML.cmake)
  file(GLOB_RECURSE found ${prefix}/${installed})
  if(NOT found)
    message(FATAL_ERROR "the install did not place ${installed}")
  endif()
endforeach()
if(EXISTS ${prefix}/tarvex)
  message(FATAL_ERROR "a plain install placed the Python extension module in the prefix")
endif()

set(configure_args -S ${EXAMPLES_DIR} -B ${consumer} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
if(CXX_LAUNCHER)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER})
endif()
if(CXX_FLAGS)
  list(APPEND configure_args "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
endif()
run_step("configure the example" ${CMAKE_COMMAND} ${configure_args})
run_step("build the example" ${CMAKE_COMMAND} --build ${consumer} --target tarvex_example_circuit)
run_step("run the example" ${consumer}/tarvex_example_circuit)

# The example's buck cell: 6 devices on 3 nodes, with branch currents for Vin and L1.
if(NOT step_output MATCHES "^6 devices, 3 nodes, 2 branch currents")
  message(FATAL_ERROR "unexpected example output:\n${step_output}")
endif()
message(STATUS "example built against ${prefix} and run:\n${step_output}")
