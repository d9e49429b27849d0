/*
 * Implements the reliability fixture. The constructor lays out the PUBLIC group and its Orders
 * folder, and points the lock-folder setting at the installation. Run builds fresh settings and a
 * command object on every call, and CatchLockAware turns whatever is raised into a Thrown.
 * RunChild repeats Run in a forked child. Words, DeletedKeys and OrderKeys open the engine's own
 * readers and flatten what they return. Reap polls a child with a deadline.
 */
#include "tests/reliability/ReliabilityFolder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "builder/SaCmd.h"
#include "builder/SaOrder.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "search/GiFIndex.h"

namespace nvx_test {

ReliabilityFolder::ReliabilityFolder() : db_(FreshSqliteDatabase()) {
  install_.MakeGroup("PUBLIC");
  std::filesystem::create_directories(Orders());
  // Publish lock files go to this folder under the installation root, so every lock a test takes
  // stays inside its own temporary installation.
  RegistryWrite("lock_folder", install_.Root() + "/locks");
}

void ReliabilityFolder::MakeTable(const std::string& table, const std::string& stem, int first,
                                  int last) const {
  RunSql(db_, "create table if not exists " + table + " (id integer, title varchar(200))");
  std::string sql = "insert into " + table + " values ";
  for (int row = first; row <= last; ++row) {
    const std::string n = std::to_string(row);
    if (row > first) sql += ",";
    // Row 8 with stem ALPHA gives "ALPHAA8 ALPHAB1 ALPHAC8 ALPHAD ALPHAE2" (8 % 7 = 1, 8 % 13 = 8,
    // 8 % 3 = 2), so each word picks a predictable set of rows.
    sql += "(" + n + ", '" + stem + "A" + n + " " + stem + "B" + std::to_string(row % 7) + " " +
           stem + "C" + std::to_string(row % 13) + " " + stem + "D " + stem + "E" +
           std::to_string(row % 3) + "')";
  }
  RunSql(db_, sql);
}

namespace {

// CatchThrown, with the lock time-out as the number wherever the trail
// holds it (the units wrap it behind their own entries).
Thrown CatchLockAware(const std::function<void()>& call) {
  try {
    call();
  } catch (CException& caught) {
    Thrown thrown{caught.GetNumber(), WideToAnsi(caught.GetErrorString(100))};
    // The top entry may belong to another unit, so the whole trail is searched; this gives tests
    // one number to check for a lock time-out.
    if (caught.ErrorCodeExists(kErrLockTimeout)) thrown.number = kErrLockTimeout;
    return thrown;
  }
  return {};
}

}  // namespace

Thrown ReliabilityFolder::Run(const std::string& statements) const {
  return CatchLockAware([&] {
    CGlobalDefs settings;
    settings.SetDBConnectionString(db_.connection_string.c_str(), "");
    CSaCmd command(settings);
    // Statements run after the PUBLIC prefix, so a statement of their own can still switch to
    // another group.
    command.Execute(AnsiToWide("SET GROUP PUBLIC;" + statements).c_str());
  });
}

pid_t ReliabilityFolder::RunChild(const std::string& statements) const {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit ends the child without running the exit handlers and destructors inherited from the
    // parent; status 0 means number -1, nothing raised.
    const Thrown thrown = Run(statements);
    ::_exit(thrown.number == -1 ? 0 : 1);
  }
  return pid;
}

std::vector<std::string> ReliabilityFolder::Words(const std::string& name, Thrown* error) const {
  std::vector<std::string> words;
  const Thrown thrown = CatchLockAware([&] {
    CGlobalDefs settings;
    CGiFIndex findex(settings);
    findex.OpenIndex(name.c_str());
    std::vector<std::u16string> list;
    int32_t total = 0;
    // The pattern "*" with a limit of 1 << 30 lists every word of the findex.
    findex.GetFindexWords(u"*", 0, 1 << 30, list, total);
    CItems items(findex.Header().GetItemsDef());
    for (const std::u16string& word : list) {
      // The word's run in the data file: its keys, between the count row
      // and the closing row.
      CSortEntry key;
      std::string line = WideToAnsi(word);
      key.SetKeyStr(line.c_str());
      int32_t start = 0;
      int32_t stop = 0;
      // Passing the same key as both bounds makes this an exact lookup of the one word.
      if (findex.FindStartStop(key, key, start, stop, 1) != kLookupFound) {
        line += " not found";
      } else {
        findex.ReadItems(items, start, findex.GetRunEnd(start));
        // Row 0 is the count row and the last row closes the run. With Count() 4, only rows 1 and
        // 2 are read, and column 0 holds each row's key.
        for (int32_t row = 1; row + 1 < items.Count(); ++row) {
          line += " " + std::to_string(items.GetRow(row)[0]);
        }
      }
      words.push_back(line);
    }
  });
  if (error != nullptr) *error = thrown;
  return words;
}

std::vector<int32_t> ReliabilityFolder::DeletedKeys(const std::string& name) const {
  CGlobalDefs settings;
  CGiFIndex findex(settings);
  findex.OpenIndex(name.c_str());
  CGiKeyList keys;
  findex.ReadDel(keys);
  return keys.keys;
}

std::string ReliabilityFolder::OrderKeys(const std::string& name, Thrown* error) const {
  std::string bytes;
  const Thrown thrown = CatchThrown([&] {
    CGlobalDefs settings;
    CSaOrder order(settings);
    order.OpenOrder(name.c_str(), 3);
    // The key file is read while the order is still open, that is, after the reader has checked it
    // and before CloseOrder.
    bytes = InstallFolder::ReadFile(Orders() + name + ".srt");
    order.CloseOrder();
  });
  if (error != nullptr) *error = thrown;
  return bytes;
}

std::vector<std::string> ReliabilityFolder::FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes listings comparable however the directory returns its entries.
  std::sort(names.begin(), names.end());
  return names;
}

int Reap(pid_t pid) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  // Polls every 2 ms instead of blocking, so a hung child cannot stall the test run.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // A child killed at the deadline reports 137 (128 + 9), the same as any other SIGKILL death.
      return 128 + SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace nvx_test
