// Publishing the files of an order as one set: a move that fails puts back
// every final name moved before it.
#include "core/sharing/OrderReplace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/tests/support/InstallFolder.h"
#include "platform/CodePage.h"
#include "core/sharing/tests/support/Publishing.h"

namespace {

// A.cur has an old file that must come back, B.cur has none, and C.missing has no source, so the
// third move fails after two have been made.
TEST(OrderReplaceTest, FailedMoveRestoresEveryFinalNameMovedBefore) {
  nvx_test::InstallFolder install;
  const std::string orders = install.Data() + "PUBLIC/Orders/";
  std::filesystem::create_directories(orders);
  for (const auto& [name, text] : {std::pair{"A.new", "new a"}, std::pair{"B.new", "new b"},
                                   std::pair{"A.cur", "old a"}}) {
    std::ofstream(orders + name, std::ios::binary) << text;
  }
  auto move = [&](const std::string& from, const std::string& to) {
    return order_replace::CMove{orders + from, orders + to};
  };
  const std::vector<order_replace::CMove> moves = {
      move("A.new", "A.cur"), move("B.new", "B.cur"), move("C.missing", "C.cur")};
  std::string text;
  try {
    order_replace::Publish(moves,
                           *nvx_test::PublishingNow(publish_lock::OrderItem("PUBLIC", "A")));
  } catch (CException& caught) {
    // The message is kept so that the failed move can be matched by name.
    text = WideToAnsi(caught.GetErrorString(100));
  }
  EXPECT_NE(text.find("Error renaming " + orders + "C.missing to " + orders + "C.cur"),
            std::string::npos)
      << text;
  // The replaced A.cur gets its old content back.
  EXPECT_EQ(nvx_test::InstallFolder::ReadFile(orders + "A.cur"), "old a");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(orders)) {
    names.insert(entry.path().filename().string());
  }
  // Only A.cur remains: B.cur, moved in over no old file, is removed, and A.new and B.new are not
  // put back.
  EXPECT_EQ(names, (std::set<std::string>{"A.cur"}));
}

}  // namespace
