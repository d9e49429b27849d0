#include "builder/SaOrder.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "builder/BuildProgress.h"
#include "builder/SaOrderColumns.h"
#include "builder/SaOrderInternal.h"
#include "builder/SaOrderSort.h"
#include "builder/SaSort.h"
#include "core/data/DefinitionSql.h"
#include "core/CaselessPath.h"
#include "core/Collection.h"
#include "core/wire/ECComClient.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/OrderReplace.h"
#include "core/sharing/PublishLock.h"
#include "core/sharing/ReplicaLag.h"
#include "core/STDFUN.h"
#include "core/data/VadudDatabase.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

using caseless_path::CaselessPath;

namespace {

constexpr int32_t kOrderBlockUnits = 64;  // 4096-byte blocks
constexpr char kBlockExtension[] = ".sri";
constexpr char kKeyExtension[] = ".srt";

template <class Body>
decltype(auto) Guarded(std::string_view method, Body&& body) {
  return GuardMethod<CSaOrderException, CSaOrderUnknownException>(method,
                                                                  std::forward<Body>(body));
}

void CheckOrderName(const std::string& name, const char* method) {
  if (!CSTDFUN::IsPlainName(name)) {
    throw CSaOrderException("Order name %S cannot be part of a file name", method, nullptr, name);
  }
}

CNameEntry ColumnAt(const COrderInfo& header, int column) {
  CNameEntry entry;
  header.Columns.GetAt(column, entry);
  return entry;
}

// Ranks one column of a text order. The stored column file (null on a
// rebuild) and the column's sorted entries are merged group by group in
// value order; stored keys that this build read again are dropped from
// their stored groups (a group left empty is dropped), so every key holds
// one rank. Writes the new column file and appends (key, rank) rows.
class CColumnRanker {
 public:
  CColumnRanker(int16_t type, const std::vector<int32_t>& renewed)
      : type_(type), renewed_(renewed), old_(nullptr), row_(CItemsDef(0, 0, 0, 1)) {
    row_.AllocateRow();
  }

  void Rank(CMFile* stored, uint64_t stored_size, CMFile& sorted, CMFile& out, CItems& items) {
    bool old_ended = stored == nullptr || ReadNext(*stored, old_);
    bool new_ended = ReadNext(sorted, new_);
    int32_t rank = 0;
    std::vector<int32_t> keys;
    CValue current;
    while (!old_ended || !new_ended) {
      keys.clear();
      const bool take_new =
          old_ended || (!new_ended && old_.Key().Compare(new_.Key()) > 0);
      if (!take_new) {
        ReadStoredKeys(*stored, stored_size, keys);
        current = old_.Key();
        old_ended = ReadNext(*stored, old_);
        std::erase_if(keys, [&](int32_t key) {
          return std::binary_search(renewed_.begin(), renewed_.end(), key);
        });
        if (keys.empty()) continue;
      } else {
        current = new_.Key();
        while (!new_ended && new_.Key().Compare(current) == 0) {
          keys.push_back(new_.Row()->GetItem(0));
          new_ended = ReadNext(sorted, new_);
        }
      }
      out.WriteValue(current);
      out.WriteInt(static_cast<int32_t>(keys.size()));
      for (int32_t key : keys) {
        out.WriteInt(key);
        row_.SetItem(0, key);
        row_.SetItemAt(0, rank);
        items.InsertItem(row_.Items());
      }
      ++rank;
    }
  }

 private:
  // True at the clean end of the file.
  bool ReadNext(CMFile& file, CSortEntry& entry) const {
    entry.Key().type = type_;
    return file.ReadEntry(entry) == 1;
  }

  // The key count of a stored group must be at least 1 and within the
  // file; otherwise the column file is damaged.
  static void ReadStoredKeys(CMFile& stored, uint64_t stored_size, std::vector<int32_t>& keys) {
    int32_t n = 0;
    stored.ReadInt(n);
    if (n < 1 || static_cast<uint64_t>(n) > stored_size / 4) {
      throw CSaOrderException(kErrMFile, "BuildOrderAll", nullptr);
    }
    keys.resize(static_cast<size_t>(n));
    stored.ReadData(keys.data(), n * 4);
  }

  int16_t type_;
  const std::vector<int32_t>& renewed_;
  CSortEntry old_;  // a value alone
  CSortEntry new_;  // key and value
  CItemsRow row_;
};

}  // namespace

CSaOrder::CSaOrder(CGlobalDefs& settings) : settings_(settings) {}

CSaOrder::~CSaOrder() = default;

namespace {

std::string GroupOf(const CGlobalDefs& settings) {
  return settings.Group.Text() ? settings.Group.Text() : "";
}

}  // namespace

std::string CSaOrder::OrdersFolder() const {
  CStr folder;
  CSTDFUN::GetPath(settings_, folder, patFullPathOrders);
  return folder.Text() ? folder.Text() : "";
}

void CSaOrder::BeginWrite(const std::string& name) {
  CheckOrderName(name, "BeginWrite");
  const publish_lock::CItem item = publish_lock::OrderItem(GroupOf(settings_), name);
  started_ = publish_lock::Generation(item);
  started_order_ = item.name;
}

uint64_t CSaOrder::StartedAt(const std::string& name) {
  const publish_lock::CItem item = publish_lock::OrderItem(GroupOf(settings_), name);
  if (started_ && started_order_ == item.name) return *started_;
  return publish_lock::Generation(item);
}

int CSaOrder::OpenOrder(const char* name, int mode) {
  return Guarded("OpenOrder", [&] {
    const std::string order = name ? name : "";
    CheckOrderName(order, "OpenOrder");
    CloseOrder();
    const std::string folder = OrdersFolder();
    // A publish cut off by a killed builder is undone before the order is read.
    if (mode != kMFileCreate) order_replace::RecoverLocked(settings_.Group.Text(), folder, order);
    file_name_ = order;
    const std::string block_path = CaselessPath(folder, order + kBlockExtension);
    const std::string key_path = CaselessPath(folder, order + kKeyExtension);
    std::string opening = block_path;
    auto close_both = [&] {
      key_file_.CloseFile();
      block_file_.CloseFile();
    };
    try {
      block_file_.OpenFile(block_path, mode, kOrderBlockUnits);
      opening = key_path;
      key_file_.GetFile(key_path, mode, 0);
      if (mode != kMFileCreate) {
        try {
          header_.ReadInfo(block_file_);
        } catch (const CHighStructuresException& caught) {
          close_both();
          throw CSaOrderException("Error reading order header", "OpenOrder", &caught);
        }
      }
    } catch (const CSaOrderException&) {
      throw;
    } catch (const CException& caught) {
      close_both();
      throw CSaOrderException(kErrOrderNotExist, "OpenOrder", &caught, order, opening);
    } catch (...) {
      close_both();
      throw;
    }
    open_ = true;
    return 0;
  });
}

int CSaOrder::CloseOrder() {
  if (open_) {
    open_ = false;
    block_file_.CloseFile();
    key_file_.CloseFile();
  }
  return 0;
}

int CSaOrder::DropOrder() {
  return Guarded("DropOrder", [&] {
    if (file_name_.empty()) throw CSaOrderException("Order is not open", "DropOrder", nullptr);
    const std::string folder = OrdersFolder();
    const std::string block_path = CaselessPath(folder, file_name_ + kBlockExtension);
    const std::string key_path = CaselessPath(folder, file_name_ + kKeyExtension);
    CloseOrder();
    // Under the order's writer lock and all reader counts, as a publish
    // replaces its files: a reader finds the order whole or not at all. The
    // information file goes first: cut off after it, what is left is no
    // order to its readers.
    CLockManager lock;
    lock.SetLockName(settings_.Group.Text(), AnsiUpper(file_name_).c_str(), kOrderFileLock, 0);
    lock.LockAll();
    const uint64_t started = StartedAt(file_name_);
    order_replace::Recover(GroupOf(settings_), folder, file_name_);
    // A replica removes them as one set, under its readers' lock, once the
    // statement's locks are given back (core/sharing/ReplicaLag.h).
    std::vector<std::string> removed = {block_path, key_path};
    std::unique_ptr<CSaOrderColumns> columns;
    if (header_.OrderType == kOrderTypeText) {
      columns = std::make_unique<CSaOrderColumns>(file_name_, header_.Columns, settings_);
      for (int column = 0; column < columns->Count(); ++column) {
        removed.push_back(columns->PathOf(column));
      }
    }
    replica_lag::Note({kSyncSetOrder, GroupOf(settings_), file_name_}, {}, removed);
    {
      // The order this drop found, and nothing another writer published
      // since, is what goes.
      const publish_lock::CPublish publish(
          publish_lock::OrderItem(GroupOf(settings_), file_name_), started, "drop");
      CSTDFUN::SRemoveFile(block_path.c_str());
      CSTDFUN::SRemoveFile(key_path.c_str());
      if (columns) columns->DeleteFiles();
      started_ = publish.Generation();
    }
    lock.ReleaseAll();
    return 0;
  });
}

void CSaOrder::OpenForBuild(COwnedPaths& build_files) {
  const std::string folder = OrdersFolder();
  std::filesystem::create_directories(folder);
  CStr temp_name;
  CSTDFUN::SLGetTempFileName(settings_, temp_name, folder, kBlockExtension);
  build_files.Add(folder + temp_name.Text() + kBlockExtension);
  build_files.Add(folder + temp_name.Text() + kKeyExtension);
  OpenOrder(temp_name.Text(), kMFileCreate);
}

int CSaOrder::BuildOrderAll(COrderInfo& header, int rebuild) {
  return Guarded("BuildOrderAll", [&] {
    CheckOrderName(header.OrderName, "BuildOrderAll");
    // An update reads the stored order: a cut-off publish is undone first.
    order_replace::RecoverLocked(settings_.Group.Text(), OrdersFolder(), header.OrderName);
    header.OrderType = kOrderTypeText;
    header.RowCount = header.Columns.GetCount();
    CSaOrderColumns sorted(std::string(), header.Columns, settings_);
    CSaOrderSort sort(settings_);
    sort.SortRawData(header, rebuild, sorted);

    COwnedPaths build_files;
    OpenForBuild(build_files);
    const std::string folder = OrdersFolder();
    CSaOrderColumns fresh(file_name_, header.Columns, settings_);
    for (int column = 0; column < fresh.Count(); ++column) build_files.Add(fresh.PathOf(column));
    fresh.OpenFiles(kMFileCreate, 0);
    std::unique_ptr<CSaOrderColumns> stored;
    if (rebuild == 0) {
      stored = std::make_unique<CSaOrderColumns>(header.OrderName, header.Columns, settings_);
      stored->OpenFiles(kMFileReadOnly, 0);
    }
    const std::vector<int32_t> none;
    const std::vector<int32_t>& renewed = rebuild == 0 ? sort.KeysRead() : none;

    CItems order_items{CItemsDef()};
    CItems column_items{CItemsDef(0, 0, 0, 1)};
    for (int column = 0; column < fresh.Count(); ++column) {
      const auto type = static_cast<int16_t>(ColumnAt(header, column).value1);
      CMFile* stored_file = stored ? &stored->GetFile(column) : nullptr;
      const uint64_t stored_size =
          stored_file ? std::filesystem::file_size(stored->PathOf(column)) : 0;
      CColumnRanker ranker(type, renewed);
      ranker.Rank(stored_file, stored_size, sorted.GetFile(column), fresh.GetFile(column),
                  column_items);
      fresh.GetFile(column).CloseFile();
      if (stored_file) stored_file->CloseFile();
      sorted.GetFile(column).CloseFile();
      column_items.SortById();
      order_items.MergeById(column_items);
      column_items.ReleaseMemory();
    }
    order_items.WriteToFile(key_file_);

    CompleteHeader(header);
    LockAndRename(header.OrderName.c_str());
    build_files.Release();
    settings_.SetProgress(100);
    return 0;
  });
}

int CSaOrder::BuildOrderInt(COrderInfo& header, int rebuild) {
  return Guarded("BuildOrderInt", [&] {
    CheckOrderName(header.OrderName, "BuildOrderInt");
    // An update reads the stored order: a cut-off publish is undone first.
    order_replace::RecoverLocked(settings_.Group.Text(), OrdersFolder(), header.OrderName);
    auto database = std::make_unique<CVadudDatabase>(&settings_);
    const int column_count = header.Columns.GetCount();
    CheckDefinition(DefinitionSourceOf(header));
    if (header.UseSQLAsTable == 0) {
      std::string list = header.KeyName;
      for (int column = 0; column < column_count; ++column) {
        list += "," + ColumnAt(header, column).text;
      }
      // A rebuild reads every row, whatever its key (0 and negative keys
      // included); an update the rows above the stored KeyMax.
      database->OpenTable(header.TableName.c_str(), list.c_str(), header.KeyMax,
                          rebuild != 0 ? nullptr : header.KeyName.c_str());
    } else {
      database->OpenConnection();
      int16_t result_columns = 0;
      database->ExecuteSql(header.SQL.c_str(), result_columns);
    }

    if (header.OrderType == kOrderTypeUndetermined) {
      bool has_text = false;
      header.RowCount = 0;
      for (int column = 0; column < column_count; ++column) {
        CNameEntry entry = ColumnAt(header, column);
        entry.value1 = database->MapColumnTypeByName(entry.text.c_str());
        header.Columns.SetAt(column, entry);
        header.RowCount += entry.value1 == kValueTimestamp ? 2 : 1;
        if (entry.value1 != kValueInt && entry.value1 != kValueTimestamp) has_text = true;
      }
      if (has_text) {
        database.reset();
        header.OrderType = kOrderTypeText;
        return BuildOrderAll(header, rebuild);
      }
    }
    header.OrderType = kOrderTypeNumeric;

    COwnedPaths build_files;
    OpenForBuild(build_files);
    const std::string folder = OrdersFolder();

    const CItemsDef descriptor(0, 0, 0, static_cast<int16_t>(header.RowCount));
    CItemsRow row(descriptor);
    row.AllocateRow();
    CItems items(descriptor);
    database->AddCacheColumn();
    settings_.SetProgress(build_progress::kReading);
    bool first = true;
    std::optional<int32_t> previous_key;
    do {
      CacheOrderRow(*database, header.KeyName, first, "BuildOrderInt");
      first = false;
      if (items.Count() > 0 && items.Count() % build_progress::kRowsPerStep == 0)
        settings_.SetProgress(build_progress::Reading(items.Count()));
      CValue* key = nullptr;
      const bool null_key = database->GetColumnValueFromCache(header.KeyName.c_str(), &key, 0) ==
                            CVadudDatabase::kNullValue;
      if (null_key || key->type != kValueInt) {
        throw CSaOrderException(
            KeyNotNumericText(header.KeyName, null_key ? nullptr : key, int64_t{items.Count()} + 1,
                              previous_key ? &*previous_key : nullptr),
            "BuildOrderInt", nullptr);
      }
      previous_key = key->ival;
      if (key->ival > header.KeyMax) header.KeyMax = key->ival;
      row.SetItem(0, key->ival);
      int16_t position = 0;
      for (int column = 0; column < column_count; ++column) {
        const CNameEntry entry = ColumnAt(header, column);
        const auto type = static_cast<int16_t>(entry.value1);
        CValue* value = nullptr;
        const bool is_null = database->GetColumnValueFromCache(entry.text.c_str(), &value, type) ==
                             CVadudDatabase::kNullValue;
        if (type == kValueInt) {
          row.SetItemAt(position++, is_null ? kMissingItem : value->ival);
        } else if (type == kValueTimestamp) {
          row.SetItemAt(position++, is_null ? kMissingItem : value->GetDateKey());
          row.SetItemAt(position++, is_null ? kMissingItem : value->GetTimeKey());
        } else {
          throw CSaOrderException("Value of column %S is not of the column's type",
                                  "BuildOrderInt", nullptr, entry.text);
        }
      }
      items.InsertItem(row.Items());
    } while (database->FetchNext() == 0);
    database->ReleaseColumnCache();
    database->CloseConnection();
    database.reset();
    settings_.SetProgress(build_progress::kRowsRead);

    if (rebuild == 0) {
      // Stored rows of keys read again are replaced by the rows just read.
      std::vector<int32_t> renewed;
      for (int32_t index = 0; index < items.Count(); ++index) renewed.push_back(items.GetRow(index)[0]);
      std::sort(renewed.begin(), renewed.end());
      CItems stored(descriptor);
      stored.LoadFromFile(CaselessPath(folder, header.OrderName + kKeyExtension), 1);
      for (int32_t index = 0; index < stored.Count(); ++index) {
        const int32_t* stored_row = stored.GetRow(index);
        if (!std::binary_search(renewed.begin(), renewed.end(), stored_row[0])) {
          items.InsertItem(stored_row);
        }
      }
    }
    items.SortById();
    settings_.SetProgress(build_progress::kSorted);
    items.WriteToFile(key_file_);

    CompleteHeader(header);
    LockAndRename(header.OrderName.c_str());
    build_files.Release();
    settings_.SetProgress(100);
    return 0;
  });
}

void CSaOrder::CompleteHeader(COrderInfo& header) {
  header.Version = settings_.VersionText.Text();
  header.IntVersion = settings_.FormatWritten;
  header.DBDisplayName = settings_.GetDisplayName();
  header.WriteInfo(block_file_);
  header_.ReadInfo(block_file_);
}

int CSaOrder::LockAndRename(const char* name) {
  return Guarded("LockAndRename", [&] {
    const std::string order = name ? name : "";
    CheckOrderName(order, "LockAndRename");
    // The new files are flushed before the lock is taken, so that readers
    // wait for the renames alone.
    CloseOrder();
    CLockManager lock;
    lock.SetLockName(settings_.Group.Text(), order.c_str(), kOrderFileLock, 0);
    lock.LockAll();
    RenameOrder2(order);
    lock.ReleaseAll();
    return 0;
  });
}

void CSaOrder::RenameOrder2(const std::string& name) {
  const std::string folder = OrdersFolder();
  const std::string base = file_name_;
  CloseOrder();

  std::vector<order_replace::CMove> moves;
  // A publish cut off by a killed builder is undone first, so that the
  // previous order read below and put aside is whole.
  order_replace::Recover(GroupOf(settings_), folder, name);
  auto add_move = [&](const std::string& from, const std::string& to) {
    moves.push_back({from, to});
  };
  // The information file comes first: it is the set's marker. Final names
  // are spelled as order_replace::OrderSet spells them, so that a later
  // Recover finds their asides.
  add_move(folder + base + kBlockExtension, CaselessPath(folder, name + kBlockExtension));
  add_move(folder + base + kKeyExtension, CaselessPath(folder, name + kKeyExtension));
  std::vector<std::string> new_columns;
  if (header_.OrderType == kOrderTypeText) {
    CSaOrderColumns columns(base, header_.Columns, settings_);
    for (int column = 0; column < columns.Count(); ++column) {
      new_columns.push_back(columns.StoredPathOf(name, column));
      add_move(columns.PathOf(column), new_columns.back());
    }
  }

  // Column files of the previous order that the new one lacks. A new
  // order has no previous files, whose absence is no error to trace.
  const std::vector<std::string> leftovers = [&] {
    std::vector<std::string> paths;
    if (!caseless_path::FindCaseless(folder, name + kBlockExtension)) return paths;
    try {
      CSaOrder previous(settings_);
      previous.OpenOrder(name.c_str(), kMFileReadOnly);
      previous.CloseOrder();
      if (previous.header_.OrderType == kOrderTypeText) {
        CSaOrderColumns columns(name, previous.header_.Columns, settings_);
        for (int column = 0; column < columns.Count(); ++column) {
          const std::string path = columns.PathOf(column);
          if (std::find(new_columns.begin(), new_columns.end(), path) == new_columns.end()) {
            paths.push_back(path);
          }
        }
      }
    } catch (const CException&) {
      // No readable previous order: nothing of it to remove.
      paths.clear();
    }
    return paths;
  }();

  // Noted before the files change; the replica receives them once the
  // statement's locks are given back (core/sharing/ReplicaLag.h).
  std::vector<std::string> published;
  for (const order_replace::CMove& move : moves) published.push_back(move.to);
  replica_lag::Note({kSyncSetOrder, GroupOf(settings_), name}, published, leftovers);
  {
    // From the check to the last removal: the order is still the one this
    // build began from, and the writer locks are still held.
    const publish_lock::CPublish publish(publish_lock::OrderItem(GroupOf(settings_), name),
                                         StartedAt(name), "build");
    order_replace::Publish(moves, publish);
    for (const std::string& path : leftovers) CSTDFUN::SRemoveFile(path.c_str());
    started_ = publish.Generation();
  }
  OpenOrder(name.c_str(), kMFileReadOnly);
  CloseOrder();
}
