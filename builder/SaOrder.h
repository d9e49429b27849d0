// The "SaOrder" unit: order files. An order N of a group is N.sri (block 0
// holds the order header), N.srt (the key file: per row its key and one
// 32-bit rank or value item per column) and, for text orders, one column
// file N_<column>.col per column, all in the group's Orders folder. See
// doc/order_format.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/storage/BFile.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "errors/Exception.h"

class CGlobalDefs;
class COwnedPaths;

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(SaOrder);

// Order types of COrderInfo::OrderType.
constexpr int32_t kOrderTypeUndetermined = 0;
constexpr int32_t kOrderTypeNumeric = 1;  // numeric and date columns only
constexpr int32_t kOrderTypeText = 2;     // at least one text column

// CSaOrder builds, opens, replaces and drops the files of one order.
// BuildOrderAll builds a text order: every column is ranked from the sorted
// values of CSaOrderSort merged with the stored column files (on update),
// and the key file holds the rank of each row's value, 0x7FFFFFFF for a
// NULL. BuildOrderInt builds an order of numeric and date columns, whose
// key file holds the values themselves (a date as its date key and time
// key); it hands an order with a text column over to BuildOrderAll. A
// rebuild reads every row, whatever its key (0 and negative keys too); an
// update (rebuild 0) reads the rows above KeyMax (or changed since the last
// build) and replaces the stored entries of every key it reads, so that no
// key is ever stored twice.
//
// A build writes every file under a temporary name and moves them over the
// order's files only at the end, under the order's lock (lock 3: writer and
// all ten reader counts), so readers see the old order or the new one, and
// a failure at any point leaves the old order as it was and removes the
// new files. A drop removes the order's files under the same lock, its
// information file first, so readers see the order whole or not at all.
// Both rename or remove only under the order's publish lock
// (core/sharing/PublishLock.h), and only while the order is still the
// generation this writer began from (BeginWrite, else when it took the
// order's lock): a writer whose lock the lock server ended, after which
// another writer published the order, changes nothing and says so. Every
// lock is given back before success is reported; a give-back that fails (a
// lost lock) fails the build or drop.
// Order names match existing files whatever their case (so do column
// files); new files take the case given.
//
// The object owns its block file, key file and header; it borrows the
// settings, which must outlive it. One object per statement or query, one
// thread. Public methods raise CSaOrderException (error 72 when an order
// does not exist), pass on their own exception, wrap any other CException
// behind "General Error (Module:SaOrder,...)" and turn anything else into
// CSaOrderUnknownException.
class CSaOrder {
 public:
  explicit CSaOrder(CGlobalDefs& settings);
  ~CSaOrder();
  CSaOrder(const CSaOrder&) = delete;
  CSaOrder& operator=(const CSaOrder&) = delete;

  // Reads the generation of order name as this writer begins, under the
  // statement's writer lock: the build or drop publishes only while it
  // stays the same.
  void BeginWrite(const std::string& name);
  // Mode 1 creates N.sri and N.srt for a build; mode 3 opens them read-only
  // and loads the header.
  int OpenOrder(const char* name, int mode);
  int CloseOrder();
  // Deletes the files of the order opened read-only before; a replica
  // removes them as one set.
  int DropOrder();
  int BuildOrderAll(COrderInfo& header, int rebuild);
  int BuildOrderInt(COrderInfo& header, int rebuild);
  // Moves the files of this build (open under a temporary name) over the
  // order's files under the order's lock.
  int LockAndRename(const char* name);

  const COrderInfo& Header() const { return header_; }
  bool IsOpen() const { return open_; }

 private:
  // The replacement itself; the caller holds the order's lock.
  void RenameOrder2(const std::string& name);
  // Opens a build's files under a new temporary name, owned by build_files.
  void OpenForBuild(COwnedPaths& build_files);
  // Version stamps and connection of a finished build, then block 0.
  void CompleteHeader(COrderInfo& header);
  std::string OrdersFolder() const;
  // The generation this writer began from for order name: BeginWrite's,
  // else the order's now.
  uint64_t StartedAt(const std::string& name);

  CMFile key_file_;
  CBFile block_file_;
  bool open_ = false;
  std::string file_name_;
  CGlobalDefs& settings_;
  COrderInfo header_;
  // The generation this writer began from (BeginWrite) and its order
  // (upper case).
  std::optional<uint64_t> started_;
  std::string started_order_;
};
