#include "core/OrderReplace.h"

#include "core/BFile.h"
#include "core/CaselessPath.h"
#include "core/HighStructures.h"
#include "core/LockManager.h"
#include "core/STDFUN.h"
#include "platform/CodePage.h"

namespace order_replace {
namespace {

constexpr int kOrderLock = 3;
constexpr int kReadOnly = 3;
constexpr int32_t kBlockUnits = 64;

// The column names of the order header in path; none when it cannot be
// read (a file of an order that never finished holds no columns to save).
std::vector<std::string> HeaderColumns(const std::string& path) {
  std::vector<std::string> columns;
  try {
    CBFile file;
    file.OpenFile(path, kReadOnly, kBlockUnits);
    COrderInfo header;
    header.ReadInfo(file);
    file.CloseFile();
    CNameEntry entry;
    for (int index = 0; header.Columns.GetAt(index, entry) != 0; ++index) {
      // A name that is no plain name never became a file name.
      if (CSTDFUN::IsPlainName(entry.text)) columns.push_back(entry.text);
    }
  } catch (const CException&) {
    columns.clear();
  }
  return columns;
}

}  // namespace

std::string InfoPath(const std::string& folder, const std::string& name) {
  return caseless_path::CaselessPath(folder, name + ".sri");
}

std::vector<pair_replace::CAsideFile> OrderSet(const std::string& folder,
                                               const std::string& name,
                                               const std::vector<std::string>& columns) {
  std::vector<pair_replace::CAsideFile> files;
  files.push_back(pair_replace::WithAside(InfoPath(folder, name)));
  files.push_back(pair_replace::WithAside(caseless_path::CaselessPath(folder, name + ".srt")));
  for (const std::string& column : columns) {
    files.push_back(pair_replace::WithAside(
        caseless_path::CaselessPath(folder, name + "_" + column + ".col")));
  }
  return files;
}

bool Pending(const std::string& folder, const std::string& name) {
  return pair_replace::Pending(InfoPath(folder, name));
}

void Recover(const std::string& folder, const std::string& name) {
  const std::string info = InfoPath(folder, name);
  const bool pending = pair_replace::Pending(info);
  // The old header lists the old column files; without a publish pending
  // the current header lists the files whose stale asides may remain.
  const std::vector<std::string> columns =
      HeaderColumns(pending ? pair_replace::AsideOf(info) : info);
  pair_replace::Recover(OrderSet(folder, name, columns));
}

void RecoverLocked(const char* group, const std::string& folder, const std::string& name) {
  if (!Pending(folder, name)) return;
  CLockManager writer;
  writer.SetLockName(group, AnsiUpper(name).c_str(), kOrderLock, 0);
  writer.LockAll();
  Recover(folder, name);
  writer.ReleaseAll();
}

}  // namespace order_replace
