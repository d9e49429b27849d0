// The fixture of search tests on a test database (SQLite or PostgreSQL, its
// parameter): an installation of its own with the group PUBLIC and a lock
// folder of its own. A derived SetUp calls this one first and returns when
// the test is skipped. Header-only; one thread.
#pragma once

#include <gtest/gtest.h>

#include "core/data/tests/support/TestDatabases.h"
#include "core/tests/support/InstallFolder.h"
#include "platform/Registry.h"

namespace nvx_test {

class PublicGroupTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    install_.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
  }

  InstallFolder install_;
};

}  // namespace nvx_test
