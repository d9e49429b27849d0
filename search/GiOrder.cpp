#include "search/GiOrder.h"

#include <optional>
#include <string>

#include "core/CaselessPath.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/sharing/OrderReplace.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/Interrupt.h"
#include "platform/CodePage.h"
#include "search/SearchInternal.h"

namespace {

constexpr int32_t kBlockUnits = 64;
constexpr int32_t kOrderTypeNumeric = 1;
constexpr int32_t kDateColumn = 3;
constexpr char kTraceOpen[] = "ZOZED.GiOrder.OpenOrder";

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGiOrderException, CGiOrderUnknownException>(method,
                                                                    std::forward<Body>(body));
}

}  // namespace

CGiOrder::CGiOrder(const CGlobalDefs& settings_in) : settings(settings_in) {}

CGiOrder::~CGiOrder() { Close(); }

[[noreturn]] void CGiOrder::Missing(const std::string& path, const CException* cause) const {
  // Gone under the count: dropped, and nothing else to say.
  throw CGiOrderException(kErrOrderNotExist, "OpenOrder", GoneNow(path) ? nullptr : cause,
                          orderName, path);
}

int CGiOrder::OpenOrder(const char* name_in, int mode) {
  return Guard("OpenOrder", [&] {
    if (mode != kMFileReadOnly) {
      throw CGiOrderException("Orders are opened read-only (mode 3), not in mode %S", "OpenOrder",
                              nullptr, std::to_string(mode));
    }
    Open(name_in ? name_in : "");
    return 0;
  });
}

void CGiOrder::Open(const std::string& name_in) {
  CSTDFUN::CheckPlainName(name_in, "order", "OpenOrder");
  Close();
  CStr folder_text;
  CSTDFUN::GetDataPath(settings, folder_text, patFullPathOrders);
  const std::string folder = folder_text.Text() ? folder_text.Text() : "";
  orderName = name_in;
  sri_path_ = FindDataFile(folder, name_in + ".sri");
  srt_path_ = FindDataFile(folder, name_in + ".srt");
  WriteTrace(settings.TraceFlag2, kTraceOpen, "Opening order %s", sri_path_);

  // Statements name orders in capitals, so the builder's lock carries the
  // upper-case name whatever case the caller used.
  lock_.SetLockName(settings.Group.Text(), AnsiUpper(name_in).c_str(), kOrderFileLock, 0);
  // A publish cut off by a killed builder: its old order is put back under
  // the order's lock with all reader counts before a count is taken.
  order_replace::RecoverLocked(settings.Group.Text(), folder, name_in);
  lock_.LockReader();
  // The names were looked up before the count: an order dropped and made
  // again meanwhile may be spelled otherwise now (a replica's files take
  // the case the builder sent). A file not found is looked up once more,
  // under the count, where nothing renames it.
  const auto spelled_otherwise = [&](std::string& path, const char* extension) {
    const std::optional<std::string> now =
        caseless_path::FindCaselessNow(folder, name_in + extension);
    if (!now || *now == path) return false;
    path = *now;
    return true;
  };
  try {
    try {
      try {
        infoFile.OpenFile(sri_path_, kMFileReadOnly, kBlockUnits);
      } catch (const CException&) {
        if (!spelled_otherwise(sri_path_, ".sri")) throw;
        infoFile.OpenFile(sri_path_, kMFileReadOnly, kBlockUnits);
      }
    } catch (const CException& caught) {
      Missing(sri_path_, &caught);
    }
    try {
      try {
        keyFile.GetFile(srt_path_, kMFileReadOnly);
      } catch (const CException&) {
        if (!spelled_otherwise(srt_path_, ".srt")) throw;
        keyFile.GetFile(srt_path_, kMFileReadOnly);
      }
    } catch (const CException& caught) {
      Missing(srt_path_, &caught);
    }
    try {
      header.ReadInfo(infoFile);
    } catch (const CException& caught) {
      Missing(sri_path_, &caught);
    }
    int32_t values = 0;
    for (const CGiOrderColumn& column : Columns()) values += column.values;
    if (header.RowCount < 1 || values != header.RowCount) {
      const CGiOrderException detail(
          "Order %S is damaged: its columns take %S values a row, its header says %S", "OpenOrder",
          nullptr, orderName, std::to_string(values), std::to_string(header.RowCount));
      Missing(sri_path_, &detail);
    }
  } catch (...) {
    Close();
    throw;
  }
  isOpen = 1;
}

void CGiOrder::Close() noexcept {
  isOpen = 0;
  try {
    keyFile.CloseFile();
  } catch (...) {
    // A read-only file loses nothing when its close fails.
  }
  try {
    infoFile.CloseFile();
  } catch (...) {
    // As above.
  }
  try {
    lock_.ReleaseReaders();
  } catch (...) {
    // The lock file gives the count back when it is closed.
  }
}

int CGiOrder::CloseOrder() {
  return Guard("CloseOrder", [&] {
    Close();
    return 0;
  });
}

int CGiOrder::HasColumn(const char* name) const {
  const std::string wanted = name ? name : "";
  for (const CGiOrderColumn& column : Columns()) {
    if (column.name == wanted) return 1;
  }
  return 0;
}

std::vector<CGiOrderColumn> CGiOrder::Columns() const {
  std::vector<CGiOrderColumn> columns;
  CNameEntry entry;
  for (int index = 0; header.Columns.GetAt(index, entry) != 0; ++index) {
    CGiOrderColumn column;
    column.name = AnsiUpper(entry.text);
    column.type = entry.value1;
    // A numeric order stores a date as two values (date key, time key); a
    // text order stores one rank per column whatever its type.
    column.values = header.OrderType == kOrderTypeNumeric && column.type == kDateColumn ? 2 : 1;
    columns.push_back(std::move(column));
  }
  return columns;
}

int CGiOrder::ReadKeyRows(CItems& rows) {
  return Guard("ReadKeyRows", [&] {
    if (isOpen == 0) throw CGiOrderException("Order not open", "ReadKeyRows", nullptr);
    const CItemsDef layout(0, 0, 0, static_cast<int16_t>(header.RowCount));
    try {
      if (rows.Descriptor().GetItemCount() != layout.GetItemCount()) {
        throw CGiOrderException("Key rows of %S need %S items a row", "ReadKeyRows", nullptr,
                                orderName, std::to_string(layout.GetItemCount()));
      }
      keyFile.Rewind();
      rows.ReadFromFile(keyFile);
      const int64_t expected = 4 + int64_t{rows.Count()} * layout.GetRowSize();
      if (keyFile.GetEndPosition(1) != expected) {
        throw CGiOrderException("Order %S is damaged: its key file is not %S bytes long",
                                "ReadKeyRows", nullptr, orderName, std::to_string(expected));
      }
    } catch (const CException& caught) {
      rows.ReleaseMemory();
      // A read stopped for a client gone says so, not that the order is missing.
      if (ThreadStopRaised()) throw CGiOrderException(kThreadStoppedText, "ReadKeyRows", nullptr);
      throw CGiOrderException(kErrOrderNotExist, "ReadKeyRows", &caught, orderName, srt_path_);
    } catch (...) {
      rows.ReleaseMemory();
      throw;
    }
    // The builder writes ascending keys; a file that does not is sorted
    // here rather than trusted, since the join below searches by key.
    CStopPoint<CGiOrderException> point("ReadKeyRows");
    for (int32_t row = 1; row < rows.Count(); ++row) {
      point.Step();
      if (rows.GetRow(row)[0] < rows.GetRow(row - 1)[0]) {
        rows.SortById();
        break;
      }
    }
    return 0;
  });
}
