# What several processes and installations share: the lock manager, the
# publishing of a findex's or an order's files as one set that readers of
# other processes see whole (and undoing a cut-off publish), the
# deleted-key lists, the publish lock and generation that make a publish a
# compare-and-swap, the replication notes and records, and the warnings of
# a statement whose change stands.
target_sources(nvx_core PRIVATE
  sharing/FindexSet.cpp
  sharing/LockManager.cpp
  sharing/OrderReplace.cpp
  sharing/PairReplace.cpp
  sharing/PublishLock.cpp
  sharing/ReplicaLag.cpp
  sharing/ReplicaRecord.cpp
  sharing/StatementWarnings.cpp
)

nvx_test_program(core_sharing_tests
  SOURCES
    sharing/tests/LockManagerTest.cpp
    sharing/tests/PairReplaceTest.cpp
    sharing/tests/FindexSetTest.cpp
    sharing/tests/OrderReplaceTest.cpp
    sharing/tests/PublishLockTest.cpp
    wire/tests/support/Loopback.cpp
    wire/tests/support/FakeServer.cpp
  LIBS nvx_core)
