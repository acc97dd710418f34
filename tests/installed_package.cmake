# Installs the engine, already built in BUILD_DIR, into a scratch prefix, then configures,
# builds and runs the C++ example against that prefix alone: what a program outside this
# tree does with find_package(tarvex). Nothing of the engine is compiled again. The example
# loads a netlist whose DC point and transient have closed forms, and what it prints is
# checked against them.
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
# The example on its own netlist: 10 V through 1 kOhm into 1 kOhm parallel 1 uF. The DC
# point holds the capacitor open, so V(out) = 5 V; from rest V(out) = 5 V (1 - exp(-t/tau))
# with tau = 0.5 kOhm * 1 uF, which at the example's five instants t = k tau ln 2 (the run
# stops at 4 tau ln 2) is 5 V (1 - 2^-k): 0, 2.5, 3.75, 4.375 and 4.6875 V.
set(netlist ${WORK_DIR}/divider.yaml)
file(WRITE ${netlist} "schema: tarvex-v1
version: 1
components:
  - {type: voltage_source, name: V1, nodes: [in, 0], value: 10}
  - {type: resistor, name: R1, nodes: [in, out], value: 1k}
  - {type: resistor, name: R2, nodes: [out, 0], value: 1k}
  - {type: capacitor, name: C1, nodes: [out, 0], value: 1u}
simulation: {tstop: 1.386294361119891m, dt: 1u, step_mode: fixed}
")
run_step("run the example" ${consumer}/tarvex_example_circuit ${netlist} "V(out)")

function(expect_between what value low high)
  if(NOT (value GREATER low AND value LESS high))
    message(FATAL_ERROR "${what} is ${value}, not between ${low} and ${high}:\n${step_output}")
  endif()
endfunction()

if(NOT step_output MATCHES "DC operating point: solved\n(  [^\n]*\n)*  V\\(out\\) +([^ \n]+)\n")
  message(FATAL_ERROR "the example printed no DC V(out):\n${step_output}")
endif()
expect_between("the DC V(out)" "${CMAKE_MATCH_2}" 4.9999 5.0001)

string(REGEX MATCHALL "V\\(out\\) at t = [^ ]+ s: [^\n]+" samples "${step_output}")
list(LENGTH samples count)
if(NOT count EQUAL 5)
  message(FATAL_ERROR "expected five samples of V(out):\n${step_output}")
endif()
set(index 0)
foreach(bounds "-0.0001 0.0001" "2.4999 2.5001" "3.7499 3.7501" "4.3749 4.3751" "4.6874 4.6876")
  separate_arguments(bounds)
  list(GET bounds 0 low)
  list(GET bounds 1 high)
  list(GET samples ${index} sample)
  string(REGEX REPLACE ".*: " "" value "${sample}")
  math(EXPR index "${index} + 1")
  expect_between("sample ${index} of V(out)" "${value}" ${low} ${high})
endforeach()
message(STATUS "example built against ${prefix} and run:\n${step_output}")
