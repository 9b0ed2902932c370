# Runs one fuzz target on a fresh copy of its corpus, so that what it adds
# never lands in the sources. -DFUZZER= -DCORPUS= -DWORK=
file(REMOVE_RECURSE ${WORK})
file(COPY ${CORPUS}/ DESTINATION ${WORK})
execute_process(COMMAND ${FUZZER} -max_total_time=10 -rss_limit_mb=2048 ${WORK} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the input it found is in the current folder as crash-* or leak-*")
endif()
