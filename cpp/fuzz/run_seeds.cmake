# Runs one fuzz harness over its seeds with a temporary folder of its own (TMPDIR=SCRATCH):
# fails when the harness fails or leaves anything behind there.
#   cmake -DHARNESS=<executable> -DSEEDS=<folder> -DSCRATCH=<folder> -P run_seeds.cmake
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${SCRATCH}" "${HARNESS}" "${SEEDS}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HARNESS} ended with ${status}")
endif()
file(GLOB left "${SCRATCH}/*")
if(left)
  message(FATAL_ERROR "${HARNESS} left behind in its temporary folder: ${left}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
