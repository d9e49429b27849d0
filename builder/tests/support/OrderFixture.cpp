/*
 * Implements the order test fixture. SetUp builds an install folder, an Orders folder, a
 * lock-folder setting, and a CGlobalDefs bound to the test database. The helpers turn the order
 * files written there into short strings that tests compare. CaptureOrderError turns a thrown
 * CException into plain fields.
 */
#include "builder/tests/support/OrderFixture.h"

#include <fstream>
#include <sstream>

#include "core/storage/FreeItem.h"
#include "core/storage/MFile.h"
#include "core/Value.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace nvx_test {

// Only CException is caught; any other exception passes out. With no throw, raised comes back
// default-constructed.
OrderRaised CaptureOrderError(const std::function<void()>& call) {
  OrderRaised raised;
  try {
    call();
  } catch (CException& error) {
    raised.thrown = true;
    raised.number = error.GetNumber();
    raised.codes = WideToAnsi(error.GetErrorCodes(200));
    raised.text = WideToAnsi(error.GetErrorString(200));
  }
  return raised;
}

void OrderDatabaseTest::SetUp() {
  DatabaseTest::SetUp();
  // A skipped database test creates none of this, so no helper may be used after it.
  if (IsSkipped()) return;
  install_ = std::make_unique<InstallFolder>();
  install_->MakeGroup("PUBLIC");
  std::filesystem::create_directories(OrdersFolder());
  // Lock files go under this test's own install root.
  RegistryWrite("lock_folder", install_->Root() + "/locks");
  settings_ = std::make_unique<CGlobalDefs>();
  settings_->SetDataPath(install_->Data().c_str());
  settings_->SetDBConnectionString(db_.connection_string.c_str(), "");
}

std::unique_ptr<COrderInfo> OrderDatabaseTest::Header(const std::string& name,
                                                      const std::string& table,
                                                      const std::vector<std::string>& columns) const {
  // The key column is always ID, and the columns keep the order given.
  auto header = std::make_unique<COrderInfo>();
  header->OrderName = name;
  header->TableName = table;
  header->KeyName = "ID";
  for (const std::string& column : columns) header->Columns.Add(CNameEntry(column));
  return header;
}

std::set<std::string> OrderDatabaseTest::FilesIn(const std::string& folder) {
  // std::set sorts the names, so Snapshot lists the files in a fixed order.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string OrderDatabaseTest::KeyFile(const std::string& order) const {
  std::ifstream in(OrdersFolder() + order + ".srt", std::ios::binary);
  std::vector<int32_t> items;
  int32_t item = 0;
  while (in.read(reinterpret_cast<char*>(&item), 4)) items.push_back(item);
  // A missing file, or one shorter than four bytes, gives "<no file>". The first int32 is the row
  // count.
  if (items.empty()) return "<no file>";
  const size_t rows = static_cast<size_t>(items[0]);
  if (rows == 0) return "";
  // The row width comes from the items after the count. For example, 2,5,7,6,M leaves four items
  // over two rows, width 2, and prints "(5,7) (6,M)", with kMissingItem shown as M.
  const size_t width = (items.size() - 1) / rows;
  std::string text;
  for (size_t row = 0; row < rows; ++row) {
    text += text.empty() ? "(" : " (";
    for (size_t index = 0; index < width; ++index) {
      const int32_t value = items[1 + row * width + index];
      text += (index ? "," : "") + (value == kMissingItem ? std::string("M") : std::to_string(value));
    }
    text += ")";
  }
  return text;
}

std::string OrderDatabaseTest::ColumnFile(const std::string& order, const std::string& column,
                                          int16_t type) const {
  CMFile file;
  file.GetFile(OrdersFolder() + order + "_" + column + ".col", kMFileReadOnly);
  CSortEntry value(nullptr);
  std::string text;
  for (;;) {
    // The key type is set before every read, so each entry is read as that type. A result of 1
    // ends the list.
    value.Key().type = type;
    if (file.ReadEntry(value) == 1) break;
    const CValue& key = value.Key();
    if (!text.empty()) text += "|";
    switch (type) {
      case kValueInt:
        text += std::to_string(key.ival);
        break;
      case kValueStr:
        text += key.sval;
        break;
      case kValueWStr:
        text += WideToAnsi(key.wval);
        break;
      // Any type other than these three is printed as a date and time.
      default:
        text += std::to_string(key.tval.year) + "-" + std::to_string(key.tval.month) + "-" +
                std::to_string(key.tval.day) + " " + std::to_string(key.tval.hour) + ":" +
                std::to_string(key.tval.minute) + ":" + std::to_string(key.tval.second);
    }
    // Each value is followed by a count and that many key ints, giving text such as "5:1,3|7:2".
    int32_t n = 0;
    file.ReadInt(n);
    text += ":";
    for (int32_t index = 0; index < n; ++index) {
      int32_t key_value = 0;
      file.ReadInt(key_value);
      text += (index ? "," : "") + std::to_string(key_value);
    }
  }
  return text;
}

std::string OrderDatabaseTest::Snapshot() const {
  std::string all;
  for (const std::string& name : FilesIn(OrdersFolder())) {
    // Each file gives one "name=contents" line, so equal folders give equal strings.
    all += name + "=" + InstallFolder::ReadFile(OrdersFolder() + name) + "\n";
  }
  return all;
}

}  // namespace nvx_test
