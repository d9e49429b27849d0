#include "core/sharing/OrderReplace.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/storage/BFile.h"
#include "core/CaselessPath.h"
#include "core/storage/HighStructures.h"
#include "core/sharing/LockManager.h"
#include "core/STDFUN.h"
#include "platform/StepPoints.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace order_replace {
namespace {

bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

[[noreturn]] void RaiseRenameError(const CMove& move, const CException* cause) {
  throw COrderReplaceException("Error renaming %s to %s", "Publish", cause, WidenAnsi(move.from),
                               WidenAnsi(move.to));
}

constexpr int kReadOnly = 3;
constexpr int32_t kBlockUnits = 64;

// The column names of the order header in path; none when it cannot be
// read (a file of an order that never finished holds no columns to save)
// or is not there (a new order), which is no error and is not traced.
std::vector<std::string> HeaderColumns(const std::string& path) {
  std::vector<std::string> columns;
  if (!Exists(path)) return columns;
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

void Recover(const std::string& group, const std::string& folder, const std::string& name) {
  // A publish under way (by a writer that may have lost its lock) is waited
  // for, not undone under it.
  const publish_lock::CRecovery publish_lock(publish_lock::OrderItem(group, name));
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
  writer.SetLockName(group, AnsiUpper(name).c_str(), kOrderFileLock, 0);
  writer.LockAll();
  Recover(group != nullptr ? group : "", folder, name);
  writer.ReleaseAll();
}

// Publishing a new order, with the order's writer lock and all ten reader
// counts held. The moves form one replaced set of core/sharing/PairReplace.h whose
// marker is the first move (the information file); its invariants hold,
// and besides:
//  1. Every new file is complete and on disk under its temporary name
//     before the first final name changes (every move syncs the file first).
//  2. Each move is one rename(2) over the final name, never a delete and a
//     rename: a final name always names a whole old file or a whole new one.
//  3. When a move fails, every final name moved so far gets its old file
//     back from its aside (or is removed when it had none), the marker's
//     last, so the old order reads as before, and the failure is raised.
//  4. Asides are removed, the marker's first, only after every move
//     succeeded or was undone.
//
//   built --Begin--> pending --(2) rename each--> moved --End (4)--> published
//                       \--a move fails--(3) restore--> old order, error
//                       \--killed--> Recover (next build or reader) --> old order
void Publish(const std::vector<CMove>& moves, const publish_lock::CPublish& /*publish*/) {
  if (moves.empty()) return;
  std::vector<pair_replace::CAsideFile> files;
  for (const CMove& move : moves) files.push_back(pair_replace::WithAside(move.to));
  try {
    pair_replace::Begin(files);
  } catch (const CPairReplaceException& caught) {
    RaiseRenameError(moves.front(), &caught);
  }
  std::vector<bool> had_old(moves.size(), false);
  for (size_t index = 0; index < moves.size(); ++index) {
    had_old[index] = Exists(files[index].aside);
  }
  size_t moved = 0;
  try {
    for (; moved < moves.size(); ++moved) {
      step_points::Reach("OrderReplace.Step." + std::to_string(moved + 1));
      try {
        PublishFile(moves[moved].from, moves[moved].to);
      } catch (const std::system_error&) {
        RaiseRenameError(moves[moved], nullptr);
      }
    }
  } catch (...) {
    for (size_t index = moved; index-- > 0;) {
      const CMove& move = moves[index];
      if (had_old[index]) {
        ::rename(files[index].aside.c_str(), move.to.c_str());
      } else {
        ::unlink(move.to.c_str());
      }
    }
    pair_replace::End(files);
    throw;
  }
  pair_replace::End(files);
}

}  // namespace order_replace
