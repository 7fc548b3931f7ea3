# SPDX-License-Identifier: MIT
# Runs one fuzz target for a bounded number of inputs over a scratch copy of
# its seed corpus. Called by ctest: cmake -DFUZZER= -DCORPUS= -DSCRATCH= -DRUNS= [-DARGS=] -P
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/corpus ${SCRATCH}/artifacts)
if(EXISTS ${CORPUS})
  file(GLOB seeds ${CORPUS}/*)
  if(seeds)
    file(COPY ${seeds} DESTINATION ${SCRATCH}/corpus)
  endif()
endif()
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -print_final_stats=1
          -artifact_prefix=${SCRATCH}/artifacts/ ${ARGS} ${SCRATCH}/corpus
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); crashing input in ${SCRATCH}/artifacts")
endif()
