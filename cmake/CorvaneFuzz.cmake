# corvane_fuzz(NAME SOURCES ... DEPS ...): one fuzz target. SOURCES define
# LLVMFuzzerTestOneInput (and no main); DEPS are the libraries it exercises. Its corpus
# lives in fuzz/corpus/NAME/ (commit a few dozen small inputs, minimised with
# `NAME_fuzz -merge=1`). DEPS must build with clang 14, which has no std::source_location
# with libstdc++ 12: the logger cannot be among them, so give the codec under test a
# library of its own without I/O (as yamux_machine is).
#
# - With CORVANE_FUZZ (the `fuzz` preset, clang++-14): NAME_fuzz, a libFuzzer binary in
#   <build>/fuzzers/, part of the `corvane_fuzzers` target that `make fuzz` builds and runs.
# - Otherwise (the GCC builds): NAME_fuzz_replay, our own main feeding every file of the
#   corpus to the target once, registered as the test fuzz_replay.NAME so that every
#   test run repeats what fuzzing found, under the build's sanitizers.
function(corvane_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(CORVANE_FUZZ)
    add_executable(${name}_fuzz ${ARG_SOURCES})
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    add_dependencies(corvane_fuzzers ${name}_fuzz)
  elseif(CORVANE_BUILD_TESTS)
    add_executable(${name}_fuzz_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_fuzz_replay PRIVATE ${ARG_DEPS})
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 120)
  endif()
endfunction()
