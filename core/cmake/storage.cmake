# Block files and what is written in them: blocks, the findex and order
# headers in block 0, item rows and sort entries, typed buffered files, the
# findex writer shared by the builder and the flex-data indexer (sorted word
# entries in, word tree and word records out) and the sorts that feed it
# (the entry sort of any key type, the text sort of 8-bit words).
target_sources(nvx_core PRIVATE
  storage/BFile.cpp
  storage/Block.cpp
  storage/EntrySort.cpp
  storage/FindexWriter.cpp
  storage/FreeItem.cpp
  storage/HighStructures.cpp
  storage/MFile.cpp
  storage/TextWordSort.cpp
  storage/WordSource.cpp
)

nvx_test_program(core_storage_tests
  SOURCES
    storage/tests/BlockTest.cpp
    storage/tests/HighStructuresTest.cpp
    storage/tests/FreeItemTest.cpp
    storage/tests/MFileTest.cpp
    storage/tests/TextWordSortTest.cpp
  LIBS nvx_core)
