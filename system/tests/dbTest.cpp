#include "system/db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"

namespace {

using kestrin::Idb;

std::string LastError() {
  const auto record = TakeLastErrorRecord();
  if (!record) return "<no record>";
  EXPECT_EQ(record->source, kestrin::kKestrinVersionedProgId);
  return WideToAnsi(record->description);
}

TEST(KestrinRegistrationTest, BothProgIdsCreateAnObjectThatKnowsTheHomeFolder) {
  nvx_test::InstallFolder install;
  for (const char* progid : {"Kestrin.db", "KESTRIN.DB.5.0"}) {
    const std::shared_ptr<Idb> system = CreateObject<Idb>(progid);
    ASSERT_NE(system, nullptr) << progid;
    std::u16string home;
    ASSERT_EQ(system->GetPath(patFullPathHome, &home), S_OK) << LastError();
    EXPECT_EQ(WideToAnsi(home), install.Home());
    std::u16string version;
    ASSERT_EQ(system->GetVersion(&version), S_OK);
    EXPECT_EQ(version, u"5.07");
  }
}

}  // namespace
