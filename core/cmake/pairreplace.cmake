# Replacing the two files of a findex so that a killed process leaves one
# complete pair.
target_sources(nvx_core PRIVATE
  sharing/PairReplace.cpp
)

nvx_test_program(core_replace_tests
  SOURCES sharing/tests/PairReplaceTest.cpp sharing/tests/FindexSetTest.cpp sharing/tests/OrderReplaceTest.cpp
  LIBS nvx_core)

# Publishing a findex with its companions as one set (a journal beside the
# pair-replace set form), and the named points where tests stop a process.
target_sources(nvx_core PRIVATE
  sharing/FindexSet.cpp
  StepPoints.cpp
)
