// Helpers of the reliability tests: an installation in a fresh temporary
// folder (group PUBLIC with its Indexes, Orders and WorkData folders, a lock
// folder of its own) beside a fresh SQLite database, build statements run
// in this process or in a forked child, and readers that turn a findex, its
// deleted keys and an order into values a test can compare.
//
// Child processes are reaped by whoever forks them: RunChild returns the
// pid and Reap waits for it with a bounded wait. Not copyable; the
// fixture's methods run on the test's main thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tests/support/BlockFiles.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"

namespace nvx_test {

class ReliabilityFolder {
 public:
  ReliabilityFolder();
  ReliabilityFolder(const ReliabilityFolder&) = delete;
  ReliabilityFolder& operator=(const ReliabilityFolder&) = delete;

  std::string Indexes() const { return install_.Data() + "PUBLIC/Indexes/"; }
  std::string Orders() const { return install_.Data() + "PUBLIC/Orders/"; }
  std::string Work() const { return install_.Data() + "PUBLIC/WorkData/"; }
  std::string Root() const { return install_.Root(); }
  std::string Data() const { return install_.Data(); }
  // Makes the folders of another group beside PUBLIC.
  void MakeGroup(const std::string& group) const { install_.MakeGroup(group); }
  const TestDatabase& Database() const { return db_; }

  // Creates table `table` (id integer, title text) with rows first..last;
  // row n holds words made from `stem` and n, so that two tables built
  // from different stems share no word.
  void MakeTable(const std::string& table, const std::string& stem, int first, int last) const;

  // Runs the statements ("SET GROUP PUBLIC" first) through the command
  // object in this process; what they raised, number -1 for nothing and
  // 42 whenever the trail holds the lock time-out.
  Thrown Run(const std::string& statements) const;
  // Forks a child that runs the statements as Run does and ends with exit
  // status 0 (done) or 1 (raised). Returns its pid.
  pid_t RunChild(const std::string& statements) const;

  // The words of findex `name` as the search engine's reader lists them
  // from the word tree, each followed by the keys of its rows read from
  // the data file ("WORDA1 1 1"; " not found" when the lookup misses it),
  // so that a tree beside the data file of another build reads as neither
  // build. Or the reader's error (numbered as by Run).
  std::vector<std::string> Words(const std::string& name, Thrown* error = nullptr) const;
  // The deleted keys as the search engine's reader gives them.
  std::vector<int32_t> DeletedKeys(const std::string& name) const;
  // The bytes of the order's key file after the builder's reader opened
  // the order (empty when it raised; error gets what it raised).
  std::string OrderKeys(const std::string& name, Thrown* error = nullptr) const;

  // The names of the files of a folder, sorted.
  static std::vector<std::string> FilesIn(const std::string& folder);

 private:
  InstallFolder install_;
  TestDatabase db_;
};

// Waits for a child, bounded at 300 s so that a hung child fails the test
// instead of the run, while a slow sanitizer build on two cores still
// finishes; its exit status, or 128 + signal.
int Reap(pid_t pid);

}  // namespace nvx_test
