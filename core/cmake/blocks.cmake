# Block files, blocks, and the findex and order headers in block 0.
target_sources(nvx_core PRIVATE
  storage/BFile.cpp
  storage/Block.cpp
  storage/HighStructures.cpp
)

nvx_test_program(core_blocks_tests
  SOURCES storage/tests/BlockTest.cpp storage/tests/HighStructuresTest.cpp
  LIBS nvx_core)

# The findex writer shared by the builder and the flex-data indexer: sorted
# word entries in, word tree and word records out; and the word sorts that
# feed it (the entry sort of any key type, the text sort of 8-bit words).
target_sources(nvx_core PRIVATE
  storage/FindexWriter.cpp
  storage/WordSource.cpp
  storage/EntrySort.cpp
  storage/TextWordSort.cpp
)

nvx_test_program(core_wordsort_tests
  SOURCES storage/tests/TextWordSortTest.cpp
  LIBS nvx_core)
