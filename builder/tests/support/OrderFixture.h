// A fresh installation and database for order tests: an install folder
// (NORVEX_REGISTRY in its temporary folder, lock files inside it), the
// group PUBLIC with its Orders folder, settings connected to a fresh
// SQLite or PostgreSQL database, and readers of the order files that give
// printable results.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/storage/HighStructures.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "errors/Exception.h"

namespace nvx_test {

// What a call raised: nothing, or the exception's number, numbers and text.
struct OrderRaised {
  bool thrown = false;
  int number = 0;
  std::string codes;  // every number of the trail, "#" after each
  std::string text;   // the whole trail
};
OrderRaised CaptureOrderError(const std::function<void()>& call);

class OrderDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override;

  // A header of order `name` over table `table` with key column ID.
  std::unique_ptr<COrderInfo> Header(const std::string& name, const std::string& table,
                                     const std::vector<std::string>& columns) const;
  std::string OrdersFolder() const { return install_->Data() + "PUBLIC/Orders/"; }
  std::string WorkFolder() const { return install_->Data() + "PUBLIC/WorkData/"; }
  // The names of the files in a folder, sorted.
  static std::set<std::string> FilesIn(const std::string& folder);
  // The key file as rows "(key, item, ...)" joined by " ".
  std::string KeyFile(const std::string& order) const;
  // A column file as groups "value:key,key" joined by "|"; numbers and
  // timestamps print as numbers and "Y-M-D h:m:s".
  std::string ColumnFile(const std::string& order, const std::string& column, int16_t type) const;
  // Every byte of the order's files, by name, to compare before and after.
  std::string Snapshot() const;

  std::unique_ptr<InstallFolder> install_;
  std::unique_ptr<CGlobalDefs> settings_;
};

}  // namespace nvx_test
