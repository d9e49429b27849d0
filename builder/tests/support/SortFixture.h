// The ground of the word sort tests, for each database kind: a fresh test
// database, an installation with the group PUBLIC, and settings that
// connect to the database. A derived SetUp calls SortFixture::SetUp first
// and returns when the test is skipped or has failed. One thread.
#pragma once

#include <gtest/gtest.h>

#include "core/GlobalDefs.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"

namespace nvx_test {

class SortFixture : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_.MakeGroup("PUBLIC");
    settings_.SetDBConnectionString(db_.connection_string.c_str(), "");
  }

  InstallFolder install_;
  CGlobalDefs settings_;
};

}  // namespace nvx_test
