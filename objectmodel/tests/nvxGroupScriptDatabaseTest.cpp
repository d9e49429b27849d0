// Groups, findexes and orders on the real engines and real databases
// (SQLite and PostgreSQL), through one connection: a group is made, a
// findex and an order built in it, their properties read, a search run;
// the group's script is saved, the items dropped, and nvxExecute -s builds
// them again from the script; the findex's update script runs too. The
// same once more with the connection's server an nvxserver on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <vector>
#include <string>

#include "core/connection/ConnectionRules.h"
#include "core/storage/BFile.h"
#include "core/storage/HighStructures.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "objectmodel/Halmora.h"
#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxGroups.h"
#include "objectmodel/nvxRecordset.h"
#include "objectmodel/nvxTables.h"
#include "objectmodel/tests/support/Thrown.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"

extern char** environ;

namespace {

using nvx_test::ThrownNumber;

constexpr int kRows = 40;

// Runs nvxExecute -s path; its exit status, -1 when it did not end normally.
int RunScript(const std::string& path) {
  std::string program = NVX_EXECUTE;
  std::string option = "-s";
  std::string file = path;
  char* argv[] = {program.data(), option.data(), file.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The script as the console saves it: UTF-16 after FF FE.
void SaveScript(const std::string& path, const std::u16string& text) {
  std::ofstream out(path, std::ios::binary);
  out << "\xFF\xFE";
  for (char16_t c : text) {
    out.put(static_cast<char>(c & 0xFF));
    out.put(static_cast<char>(c >> 8));
  }
}

class GroupScriptDatabaseTest : public nvx_test::DatabaseTest {
 protected:
  void SetUp() override {
    nvx_test::DatabaseTest::SetUp();
    if (IsSkipped()) return;
    RegisterObjectModelClasses();
    install_.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
    connection_ = nvxConnection::Create();
    connection_->SetConnectionString(AnsiToWide(db_.connection_string));
    // Rows 1 to 40; "common" in every third, "other" in the rest.
    nvx_test::RunSql(db_, "create table docs (id integer, title varchar(200))");
    std::string insert = "insert into docs values ";
    for (int id = 1; id <= kRows; ++id) {
      insert += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 'row" + std::to_string(id) +
                (id % 3 == 0 ? " common" : " other") + "')";
    }
    nvx_test::RunSql(db_, insert);
  }

  // The keys that a search for "common" in Sales finds; the connection's
  // group is set back afterwards.
  std::set<int64_t> FindCommon() {
    const std::u16string held = connection_->GroupName();
    connection_->SetGroupName(u"Sales");
    std::set<int64_t> keys;
    const auto rs = connection_->Execute(u"SELECT id FROM docs WHERE [DOCS = common]");
    for (; rs && !rs->get_EOF(); rs->MoveNext()) {
      const ado::Value value = rs->Fields(u"id");
      if (const auto* integer = std::get_if<int64_t>(&value)) {
        keys.insert(*integer);
      } else if (const auto* text = std::get_if<std::u16string>(&value)) {
        keys.insert(std::stoll(WideToAnsi(*text)));
      }
    }
    connection_->SetGroupName(held);
    return keys;
  }

  std::string ReadLog(const std::string& script) {
    return nvx_test::InstallFolder::ReadFile(script + ".log");
  }

  // Whether the scripts written here name an item saved with a password
  // instead of holding the password: through a server, whose answers mask
  // saved passwords.
  bool NamesItems() {
    return !connection_->Server()->IsLocalMachine() &&
           db_.kind == nvx_test::DatabaseKind::kPostgres;
  }
  void RoundTrip();
  void SavedConnectionRoundTrip();
  std::shared_ptr<nvxIndex> SaveDocsWith(const std::string& saved);
  // The findex DOCS saved with this database's connection and then given
  // saved in its header in place of it, as a copy that a client pushed
  // through the synchronization server may hold it (a statement refuses
  // to save a string that the reading of saved connections refuses).
  std::shared_ptr<nvxIndex> DocsHolding(const std::string& saved);
  // An nvxserver on loopback serving this installation, the connection's
  // server from then on; a SQLite database moves into its data folder.
  std::unique_ptr<nvx_test::ChildProgram> StartEngineServer();

  nvx_test::InstallFolder install_;
  std::shared_ptr<nvxConnection> connection_;
};

void GroupScriptDatabaseTest::RoundTrip() {
  const auto groups = connection_->Groups();
  groups->CreateGroup(u"Sales");
  const auto group = groups->Item(u"SALES");
  const auto indexes = group->Indexes();
  const auto orders = group->Orders();
  EXPECT_EQ(indexes->Count(), 0);

  indexes->CreateIndex(u"DOCS", u"select * from docs", u"title", u"id", true);
  orders->CreateOrder(u"BYTITLE", u"select * from docs", u"title", u"id");
  EXPECT_EQ(WideToAnsi(connection_->GroupName()), "Public");
  EXPECT_EQ(indexes->Count(), 0);  // listed after Refresh
  indexes->Refresh();
  orders->Refresh();
  ASSERT_EQ(indexes->Count(), 1);
  ASSERT_EQ(orders->Count(), 1);

  const auto index = indexes->Item(u"docs");
  EXPECT_EQ(WideToAnsi(index->KeyColumn()), "id");
  EXPECT_NE(WideToAnsi(index->IndexColumns()).find("title"), std::string::npos);
  EXPECT_TRUE(index->SupportsScore());
  EXPECT_TRUE(index->SupportsPhrases());
  EXPECT_FALSE(index->UsesStemming());
  EXPECT_EQ(index->KeyCount(), kRows);
  EXPECT_GT(index->WordCount(), 0);
  EXPECT_TRUE(index->HasConnectionString());
  EXPECT_NE(WideUpper(index->SelectSQL()).find(u"DOCS"), std::u16string::npos);
  const auto order = orders->Item(1);
  EXPECT_EQ(WideToAnsi(order->OrderName()), "BYTITLE");
  EXPECT_EQ(WideToAnsi(order->KeyColumn()), "id");
  EXPECT_NE(WideToAnsi(order->OrderColumns()).find("title"), std::string::npos);
  EXPECT_FALSE(order->HasConnectionString());
  EXPECT_FALSE(group->HasAllConnectionStrings());
  // Reads in Sales leave the connection's statements in Public.
  EXPECT_EQ(WideToAnsi(connection_->GroupName()), "Public");

  std::set<int64_t> expected;
  for (int id = 3; id <= kRows; id += 3) expected.insert(id);
  ASSERT_EQ(FindCommon(), expected);

  // The script builds in the background and the runner waits for it.
  const std::string script = install_.Root() + "/Sales.vbs";
  const std::u16string text = group->ScriptItemsCreate(false);
  // What an update leaves for a moment beside an item's files
  // ("DOCS.fst.old") is no item: the lists and the script stay as they
  // are. Such a file was listed as the findex "DOCS.fst", which the script
  // then failed to read.
  std::vector<std::string> left_over;
  for (const char* folder : {"Indexes/", "Orders/"}) {
    const std::string path = install_.Data() + "Sales/" + folder;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      const std::string name = AnsiUpper(entry.path().filename().string());
      if (name.ends_with(".FST") || name.ends_with(".SRT")) {
        left_over.push_back(entry.path().string() + ".old");
        std::filesystem::copy_file(entry.path(), left_over.back());
      }
    }
  }
  ASSERT_EQ(left_over.size(), 2u);
  indexes->Refresh();
  orders->Refresh();
  EXPECT_EQ(indexes->Count(), 1);
  EXPECT_EQ(orders->Count(), 1);
  EXPECT_EQ(WideToAnsi(group->ScriptItemsCreate(false)), WideToAnsi(text));
  for (const std::string& path : left_over) std::filesystem::remove(path);
  SaveScript(script, text);
  if (NamesItems()) {
    // Written through a server, the script names DOCS rather than holding
    // its saved password: it rebuilds the items where they are.
    // (The order saves none: it takes the console's own connection.)
    EXPECT_THAT(WideToAnsi(text),
                testing::HasSubstr("objCmd.UseSavedConnection False, \"Sales\", \"DOCS\"\r\n"
                                   "  objCmd.CreateFindex \"DOCS\""));
  } else {
    indexes->DeleteIndex(u"DOCS");
    orders->DeleteOrder(u"bytitle");
    EXPECT_EQ(indexes->Count(), 0);
    indexes->Refresh();
    orders->Refresh();
    EXPECT_EQ(indexes->Count(), 0);
    EXPECT_EQ(orders->Count(), 0);
  }

  ASSERT_EQ(RunScript(script), 0) << ReadLog(script);
  EXPECT_THAT(ReadLog(script), testing::HasSubstr("\r\nCOMPLETED\r\n"));
  indexes->Refresh();
  orders->Refresh();
  EXPECT_EQ(indexes->Count(), 1);
  EXPECT_EQ(orders->Count(), 1);
  EXPECT_EQ(FindCommon(), expected);

  // New rows reach the findex through its update script.
  nvx_test::RunSql(db_, "insert into docs values (1000, 'late common')");
  const std::string update = install_.Root() + "/update.vbs";
  std::ofstream(update, std::ios::binary) << WideToUtf8(indexes->Item(1)->ScriptIndexUpdate(true));
  ASSERT_EQ(RunScript(update), 0) << ReadLog(update);
  expected.insert(1000);
  EXPECT_EQ(FindCommon(), expected);

  indexes->DeleteIndex(1);
  groups->RemoveGroup(u"Sales");
  EXPECT_FALSE(groups->Exists(u"Sales"));
  EXPECT_EQ(groups->Count(), 1);
}

TEST_P(GroupScriptDatabaseTest, GroupScriptRebuildsItsFindexAndOrder) { RoundTrip(); }

std::unique_ptr<nvx_test::ChildProgram> GroupScriptDatabaseTest::StartEngineServer() {
  for (const char* setting : {"client_saport", "client_giport", "client_keport"}) {
    RegistryWrite(setting, "0");
  }
  auto server = std::make_unique<nvx_test::ChildProgram>(
      NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0", "--data", install_.Data()},
      nvx_test::ChildProgram::Output::kListening, nvx_test::ChildProgram::Ending::kStop);
  EXPECT_GT(server->PortOf("listening on "), 0);
  RegistryWrite("client_saport", std::to_string(server->PortOf("listening on ")));
  RegistryWrite("client_giport", std::to_string(server->PortOf("search listening on ")));
  RegistryWrite("client_keport", std::to_string(server->PortOf("system listening on ")));
  if (!db_.file.empty()) {
    // The server opens database files only inside its data folder.
    const std::string inside = install_.Data() + "store.db";
    std::filesystem::copy_file(db_.file, inside);
    const size_t at = db_.connection_string.find(db_.file);
    EXPECT_NE(at, std::string::npos);
    db_.connection_string.replace(at, db_.file.size(), inside);
    db_.file = inside;
    connection_->SetConnectionString(AnsiToWide(db_.connection_string));
  }
  connection_->SetServer(u"127.0.0.1");
  return server;
}

TEST_P(GroupScriptDatabaseTest, GroupScriptThroughAnEngineServerOnLoopback) {
  const auto server = StartEngineServer();
  RoundTrip();
  // The collections went through the server: without it they fail.
  server->Stop();
  EXPECT_NE(ThrownNumber([&] { connection_->Groups()->Refresh(); }), 0);
}

// A findex and an order saved with their connection (on PostgreSQL with its
// password) over a SELECT that spans lines and holds a mixed-case literal.
// While the connection is on another database, the group script is
// written (0600 when it holds a password), the items dropped and built
// again by nvxExecute -s with the same keys; the findex's update script and
// its UpdateIndex both reach the saved database, never the current one.
void GroupScriptDatabaseTest::SavedConnectionRoundTrip() {
  nvx_test::RunSql(db_, "create table shelf (id integer, title varchar(200), cat varchar(20))");
  nvx_test::RunSql(db_,
                   "insert into shelf values (1, 'one common', 'Books'), (2, 'two common', "
                   "'books'), (3, 'three common', 'Books'), (4, 'four common', 'BOOKS'), "
                   "(5, 'five other', 'Books')");
  const std::u16string select =
      u"SELECT id, title, cat\r\nFROM shelf\nWHERE CAT = 'Books'";
  const auto groups = connection_->Groups();
  groups->CreateGroup(u"Sales");
  const auto group = groups->Item(u"Sales");
  group->Indexes()->CreateIndex(u"SHELF", select, u"title", u"id", false, true, false, u"", true,
                                true);
  group->Orders()->CreateOrder(u"BYTITLE", select, u"title", u"id");
  group->Indexes()->Refresh();
  group->Orders()->Refresh();
  ASSERT_EQ(group->Indexes()->Count(), 1);
  const auto keys = [&] {
    const std::u16string held = connection_->GroupName();
    connection_->SetGroupName(u"Sales");
    std::set<int64_t> found;
    const auto rs = connection_->Execute(u"SELECT id FROM shelf WHERE [SHELF = common]");
    for (; rs && !rs->get_EOF(); rs->MoveNext()) {
      const ado::Value value = rs->Fields(u"id");
      if (const auto* integer = std::get_if<int64_t>(&value)) {
        found.insert(*integer);
      } else if (const auto* text = std::get_if<std::u16string>(&value)) {
        found.insert(std::stoll(WideToAnsi(*text)));
      }
    }
    connection_->SetGroupName(held);
    return found;
  };
  ASSERT_EQ(keys(), (std::set<int64_t>{1, 3}));
  const bool password = db_.kind == nvx_test::DatabaseKind::kPostgres;
  if (password) {
    EXPECT_NE(WideToAnsi(group->Indexes()->Item(1)->ConnectionString()).find("PWD=***"),
              std::string::npos);
  }

  // Another database, with a table of the same name, is the current one.
  nvx_test::TestDatabase other = nvx_test::FreshSqliteDatabaseIn(install_.Data());
  nvx_test::RunSql(other, "create table shelf (id integer, title varchar(200), cat varchar(20))");
  nvx_test::RunSql(other, "insert into shelf values (70, 'seventy common', 'Books')");
  connection_->SetConnectionString(AnsiToWide(other.connection_string));

  const std::string script = install_.Data() + "Sales.vbs";
  connection_->APISystemLocal()->SaveText(AnsiToWide(script), group->ScriptItemsCreate(false));
  const std::string update = install_.Data() + "update.vbs";
  connection_->APISystemLocal()->SaveText(AnsiToWide(update),
                                          group->Indexes()->Item(1)->ScriptIndexUpdate(true));
  if (password && !NamesItems()) {
    EXPECT_EQ(std::filesystem::status(script).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  if (NamesItems()) {
    // The script names the items, which it then rebuilds where they are.
    std::u16string wide;
    CheckEngine(connection_->APISystemLocal()->LoadText(AnsiToWide(script), &wide));
    const std::string text = WideToAnsi(wide);
    EXPECT_THAT(text, testing::HasSubstr("objCmd.UseSavedConnection False, \"Sales\", \"SHELF\""));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr(db_.password)));
  } else {
    group->Indexes()->DeleteIndex(u"SHELF");
    group->Orders()->DeleteOrder(u"BYTITLE");
  }

  ASSERT_EQ(RunScript(script), 0) << ReadLog(script);
  if (password) {
    EXPECT_EQ(ReadLog(script).find(db_.password), std::string::npos);
  }
  group->Indexes()->Refresh();
  group->Orders()->Refresh();
  ASSERT_EQ(group->Indexes()->Count(), 1);
  ASSERT_EQ(group->Orders()->Count(), 1);
  EXPECT_NE(group->Indexes()->Item(1)->KeyCount(), 0);

  // New rows of the saved database reach the findex by its update script
  // and by UpdateIndex, though the connection is still on the other one.
  nvx_test::RunSql(db_, "insert into shelf values (6, 'six common', 'Books')");
  ASSERT_EQ(RunScript(update), 0) << ReadLog(update);
  nvx_test::RunSql(db_, "insert into shelf values (7, 'seven common', 'Books')");
  group->Indexes()->Item(1)->UpdateIndex();
  group->Orders()->Item(1)->UpdateOrder();
  EXPECT_EQ(WideToAnsi(connection_->ConnectionString()), other.connection_string);

  // As the console does: the connection takes the findex's saved one (on
  // this machine whole, as written from its checked pairs; through a server
  // with its password masked while the server's sessions connect with it),
  // which opens, and the update runs on it.
  nvx_test::RunSql(db_, "insert into shelf values (8, 'eight common', 'Books')");
  EXPECT_TRUE(group->Indexes()->Item(1)->UseSavedConnection());
  if (NamesItems()) {
    // A PostgreSQL password is written braced.
    EXPECT_THAT(WideToAnsi(connection_->ConnectionString()),
                testing::ContainsRegex("PWD=\\{?\\*\\*\\*"));
    EXPECT_THAT(WideToAnsi(connection_->ConnectionString()),
                testing::Not(testing::HasSubstr(db_.password)));
  } else {
    EXPECT_EQ(WideToAnsi(connection_->ConnectionString()),
              CheckConnectionString(db_.connection_string, ConnectionOrigin::kDataFolder).written);
  }
  VARIANT_BOOL opens = VARIANT_FALSE;
  CheckEngine(connection_->APISystem()->TestDBConnection(&opens));
  EXPECT_EQ(opens, VARIANT_TRUE);
  connection_->SetGroupName(u"Sales");
  connection_->Execute(u"UPDATE FINDEX SHELF", true);
  connection_->SetGroupName(u"Public");
  // The rows of a search are read on this machine, which has no password.
  if (NamesItems()) connection_->SetConnectionString(AnsiToWide(db_.connection_string));
  EXPECT_EQ(keys(), (std::set<int64_t>{1, 3, 6, 7, 8}));
  EXPECT_EQ(group->Indexes()->Item(1)->KeyCount(), 6);  // 1, 3, 5, 6, 7 and 8
}

TEST_P(GroupScriptDatabaseTest, SavedConnectionScriptsRestoreTheSameKeys) {
  SavedConnectionRoundTrip();
}

TEST_P(GroupScriptDatabaseTest, SavedConnectionScriptsThroughAnEngineServerOnLoopback) {
  const auto server = StartEngineServer();
  SavedConnectionRoundTrip();
}

// The findex DOCS built here with its connection saved, the string
// saved followed by extra; the connection is db_'s again afterwards.
std::shared_ptr<nvxIndex> GroupScriptDatabaseTest::SaveDocsWith(const std::string& saved) {
  connection_->SetConnectionString(AnsiToWide(saved));
  const auto indexes = connection_->Groups()->Item(u"Public")->Indexes();
  indexes->CreateIndex(u"DOCS", u"select * from docs", u"title", u"id");
  indexes->Refresh();
  connection_->SetConnectionString(AnsiToWide(db_.connection_string));
  return indexes->Count() == 1 ? indexes->Item(1) : nullptr;
}

std::shared_ptr<nvxIndex> GroupScriptDatabaseTest::DocsHolding(const std::string& saved) {
  const auto index = SaveDocsWith(db_.connection_string);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(install_.Data())) {
    if (AnsiUpper(entry.path().filename().string()) != "DOCS.SDX") continue;
    CBFile file;
    file.OpenFile(entry.path().string(), 2, 64);
    CIndexHeader header;
    header.ReadInfo(file);
    header.DBConnectionString = saved;
    header.WriteInfo(file);
    file.CloseFile();
  }
  return index;
}

// A saved connection that holds a key data access does not need (the
// SQLite driver's trace file, PostgreSQL's libpq pass-through) is not
// saved: creating the findex with it fails, naming the key. One that a
// client of a server put in the data folder all the same is used by no
// local program: not for an update, not as the connection, not in a
// script.
TEST_P(GroupScriptDatabaseTest, SavedConnectionWithARefusedKeyIsNotUsed) {
  const std::string trace = install_.Root() + "/trace.log";
  const bool sqlite = db_.kind == nvx_test::DatabaseKind::kSqlite;
  const std::string key = sqlite ? "TRACEFILE" : "PQOPT";
  const std::string refused =
      db_.connection_string + (sqlite ? "TraceFile=" + trace : "pqopt={application_name=x}");
  connection_->SetConnectionString(AnsiToWide(refused));
  const auto indexes = connection_->Groups()->Item(u"Public")->Indexes();
  const nvxException not_saved = nvx_test::ThrownBy(
      [&] { indexes->CreateIndex(u"DOCS", u"select * from docs", u"title", u"id"); });
  EXPECT_THAT(WideToAnsi(not_saved.Description()),
              testing::HasSubstr("The connection cannot be saved with the findex DOCS, since it "
                                 "would be refused whenever it is read back (the key " +
                                 key + " is not accepted"));
  connection_->SetConnectionString(AnsiToWide(db_.connection_string));
  indexes->Refresh();
  EXPECT_EQ(indexes->Count(), 0);

  const auto index = DocsHolding(refused);
  ASSERT_NE(index, nullptr);
  std::filesystem::remove(trace);

  const std::pair<const char*, std::function<void()>> uses[] = {
      {"UpdateIndex", [&] { index->UpdateIndex(); }},
      {"UseSavedConnection", [&] { index->UseSavedConnection(); }},
      {"ScriptIndexUpdate", [&] { index->ScriptIndexUpdate(true); }},
  };
  for (const auto& [name, use] : uses) {
    const nvxException thrown = nvx_test::ThrownBy(use);
    EXPECT_EQ(thrown.Number(), kErrInvalidArgument) << name;
    EXPECT_THAT(WideToAnsi(thrown.Description()),
                testing::HasSubstr("the connection saved with the findex DOCS is not used: the "
                                   "key " + key + " is not accepted"))
        << name;
  }
  EXPECT_EQ(WideToAnsi(connection_->ConnectionString()), db_.connection_string);
  EXPECT_FALSE(std::filesystem::exists(trace));
}

// What a script or an update of this machine gets from a saved connection
// is the string written from its checked pairs, never the stored text: a
// script run later hands the driver manager nothing that its reading could
// take otherwise.
TEST_P(GroupScriptDatabaseTest, SavedConnectionReachesScriptsAsWrittenFromItsPairs) {
  const std::string typed = " ;; " + db_.connection_string + " ; WideText = {No} ;";
  const auto index = SaveDocsWith(typed);
  ASSERT_NE(index, nullptr);
  const CheckedConnection checked = CheckConnectionString(typed, ConnectionOrigin::kDataFolder);
  ASSERT_EQ(checked.refusal, std::nullopt);
  EXPECT_THAT(checked.written, testing::HasSubstr(";WideText=No;"));
  const std::string script = WideToAnsi(index->ScriptIndexUpdate(true));
  EXPECT_THAT(script, testing::HasSubstr("SetDBConnectionString \"" + checked.written + "\""));
  EXPECT_THAT(script, testing::Not(testing::HasSubstr("{No}")));
}

// Through an engine server an update goes to the server, which checks the
// string itself; the connection a console adopts is checked here too, before
// the server's sessions take it.
TEST_P(GroupScriptDatabaseTest, SavedConnectionWithARefusedKeyIsNotAdoptedThroughAServer) {
  const std::string trace = install_.Root() + "/trace.log";
  const bool sqlite = db_.kind == nvx_test::DatabaseKind::kSqlite;
  const auto index = DocsHolding(db_.connection_string +
                                 (sqlite ? "TraceFile=" + trace : "pqopt={application_name=x}"));
  ASSERT_NE(index, nullptr);
  const auto server = StartEngineServer();
  std::filesystem::remove(trace);
  const std::string current = WideToAnsi(connection_->ConnectionString());

  const nvxException thrown = nvx_test::ThrownBy([&] { index->UseSavedConnection(); });
  EXPECT_EQ(thrown.Number(), kErrInvalidArgument);
  EXPECT_THAT(WideToAnsi(thrown.Description()),
              testing::HasSubstr("the connection saved with the findex DOCS is not used"));
  EXPECT_EQ(WideToAnsi(connection_->ConnectionString()), current);
  EXPECT_NE(nvx_test::ThrownBy([&] { index->UpdateIndex(); }).Number(), 0);
  EXPECT_FALSE(std::filesystem::exists(trace));
}

// A saved file database named through a folder's placeholder is a full
// path once the program that connects expands it: it is used.
TEST_P(GroupScriptDatabaseTest, SavedDatabaseNamedByAFolderPlaceholderIsUsed) {
  if (db_.file.empty()) GTEST_SKIP() << "a database file is a SQLite matter";
  const std::string store = install_.Data() + "PUBLIC/DataStore/";
  std::filesystem::create_directories(store);
  std::filesystem::copy_file(db_.file, store + "store.db");
  std::string saved = db_.connection_string;
  saved.replace(saved.find(db_.file), db_.file.size(), "[NORVEX_DATA_STORE]\\store.db");
  const auto index = SaveDocsWith(saved);
  ASSERT_NE(index, nullptr);

  EXPECT_EQ(ThrownNumber([&] { index->UpdateIndex(); }), 0);
  EXPECT_EQ(ThrownNumber([&] { index->UseSavedConnection(); }), 0);
  EXPECT_EQ(WideToAnsi(connection_->ConnectionString()),
            CheckConnectionString(saved, ConnectionOrigin::kLocal).written);
  EXPECT_THAT(WideToAnsi(connection_->ConnectionString()),
              testing::HasSubstr("[NORVEX_DATA_STORE]\\store.db;"));
}

TEST_P(GroupScriptDatabaseTest, TablesAndColumnsOfTheDatabase) {
  const auto tables = connection_->Tables();
  std::shared_ptr<nvxTable> docs;
  for (const auto& table : tables->NewEnum()) {
    const std::string name = WideToAnsi(table->TableName());
    if (name == "docs" || name == "public.docs") docs = table;
  }
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(tables->Item(WideUpper(docs->TableName())), docs);
  EXPECT_EQ(ThrownNumber([&] { tables->Item(0); }), kErrInvalidArgument);
  const auto columns = docs->Columns();
  ASSERT_EQ(columns->Count(), 2);
  EXPECT_EQ(WideToAnsi(columns->Item(1)->ColumnName()), "id");
  EXPECT_TRUE(columns->Item(u"ID")->IsNumeric());
  EXPECT_FALSE(columns->Item(u"title")->IsNumeric());
  EXPECT_EQ(docs->Columns(), columns);  // kept
  // A new connection string drops the cached tables.
  connection_->SetConnectionString(AnsiToWide(db_.connection_string));
  EXPECT_NE(connection_->Tables(), tables);
}

TEST_P(GroupScriptDatabaseTest, FailingCallEndsTheRunWithItsLine) {
  const std::string script = install_.Root() + "/fail.vbs";
  std::ofstream(script, std::ios::binary)
      << "Sub Main\r\n  Set objCmd = CreateObject(\"Sarnic.DB\")\r\n"
         "  objCmd.DropFindex \"NOSUCH\"\r\n  objCmd.SetGroup \"Public\"\r\nEnd Sub\r\n";
  EXPECT_EQ(RunScript(script), 1);
  const std::string log = ReadLog(script);
  EXPECT_THAT(log, testing::StartsWith(log.substr(0, log.find("\r\n")) + "\r\nERROR\r\n"));
  EXPECT_THAT(log, testing::HasSubstr("\r\n3: ERROR "));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("4: ")));  // nothing after the failure
}

INSTANTIATE_TEST_SUITE_P(Databases, GroupScriptDatabaseTest,
                         testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);

}  // namespace
