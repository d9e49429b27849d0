// The statement locks of the index builder: writer locks, named by a
// prefix and the upper-case findex or order name (no group), that keep two
// writers of one findex or order apart across the processes of a machine.
// The synchronization server takes the same lock while it decides whether
// an item is a replica and publishes it, so that a local build of a name
// and its replication never both go ahead.
#pragma once

// CREATE and UPDATE FINDEX (also DROP FINDEX, after its own lock).
inline constexpr char kFindexStatementLock[] = "NORVEX_SYNCHRONIZE_CREATE";
// CREATE and UPDATE ORDER (also DROP ORDER, after its own lock).
inline constexpr char kOrderStatementLock[] = "NORVEX_SYNCHRONIZE_ORDER";
