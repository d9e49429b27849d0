// Which findexes and orders of a data folder are replicas: items that the
// synchronization server received from a builder on another installation,
// which this installation searches but never builds, updates or writes
// itself.
//
// What callers may rely on:
// - The record of an item is the file "<data>/.replicas/<GROUP>/<NAME>.findex"
//   (or ".order"), group and name upper-cased with the 1252 table, holding
//   the builder's name (the address it replicated from) and a line end.
//   ".replicas" is one of the servers' own folders (platform/Beneath.h): no
//   remote request names or reaches it, and listings leave it out.
// - The synchronization server writes a record before it first publishes
//   an item it receives, and removes it once a replicated drop removed the
//   item's files. A local DROP of a replica ends its record too, after the
//   files went; an item that has a record is refused to every local build
//   (CREATE, UPDATE, CREATE ... REBUILD, DELETE FROM FINDEX, flex-data
//   writes) until then. A record left by a first publish cut off by a kill
//   (no files beside it) is removed by hand or by the next replication of
//   the item.
// - The flex-data chunk file "<INDEX>.chk" records the flex-data index
//   INDEX as a findex replica.
// - Records and their folders get the installation's modes (0660, folders
//   0770 with the data folder's group), so that every account of the
//   installation reads and ends them.
// Failures: CReplicaRecordException naming the record.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(ReplicaRecord);

class CGlobalDefs;

namespace replica_record {

enum class Kind { kFindex, kOrder };

// The builder that the item of group in the data folder held open as
// data_folder came from; nullopt when the item is no replica.
std::optional<std::string> BuilderAt(int data_folder, const std::string& group, Kind kind,
                                     const std::string& name);
// Records the item as a replica of builder (replacing a record there).
// data_status: the data folder's status, whose group the folders made take.
void RecordAt(int data_folder, const struct stat& data_status, const std::string& group,
              Kind kind, const std::string& name, const std::string& builder);
// Ends the item's record; none there is no failure.
void ForgetAt(int data_folder, const std::string& group, Kind kind, const std::string& name);

// The same for the data folder and group of settings.
std::optional<std::string> BuilderOf(const CGlobalDefs& settings, Kind kind,
                                     const std::string& name);
void Forget(const CGlobalDefs& settings, Kind kind, const std::string& name);
// Refuses a local build or write of a replica: throws
// "<NAME> is a replica of <builder>; update it on its builder".
void RefuseLocalChange(const CGlobalDefs& settings, Kind kind, const std::string& name,
                       std::string_view method);

}  // namespace replica_record
