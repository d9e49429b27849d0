# Block files, blocks, and the findex and order headers in block 0.
target_sources(nvx_core PRIVATE
  BFile.cpp
  Block.cpp
  HighStructures.cpp
)

nvx_test_program(core_blocks_tests
  SOURCES tests/BlockTest.cpp tests/HighStructuresTest.cpp
  LIBS nvx_core)

# The findex writer shared by the builder and the flex-data indexer: sorted
# word entries in, word tree and word records out.
target_sources(nvx_core PRIVATE
  FindexWriter.cpp
  WordSource.cpp
)
