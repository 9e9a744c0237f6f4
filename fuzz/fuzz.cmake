# tarnwick_fuzz(NAME DEPS ...): the harness fuzz/NAME.cc over its corpus fuzz/corpus/NAME/.
#
# Under the fuzz preset (clang with TARNWICK_FUZZ) it is the libFuzzer binary fuzz_NAME, built by
# the target `fuzzers` and run by scripts/fuzz; its CTest test runs the corpus once. Under any
# other compiler it is fuzz_NAME linked with a main that feeds each corpus file to the harness,
# registered with CTest, so that every crash once found and added to the corpus stays fixed.
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()

function(tarnwick_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(corpus ${TARNWICK_ROOT}/fuzz/corpus/${name})
  if(TARNWICK_FUZZ)
    add_executable(fuzz_${name} ${TARNWICK_ROOT}/fuzz/${name}.cc)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz_${name} COMMAND fuzz_${name} -runs=0 ${corpus})
  else()
    add_executable(fuzz_${name} ${TARNWICK_ROOT}/fuzz/${name}.cc ${TARNWICK_ROOT}/fuzz/replay_main.cc)
    add_test(NAME fuzz_${name} COMMAND fuzz_${name} ${corpus})
  endif()
  add_dependencies(fuzzers fuzz_${name})
  target_include_directories(fuzz_${name} PRIVATE ${TARNWICK_ROOT})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
