// What the console relies on of the object model, checked against every
// implementation of its interfaces: the scripted fake and the object-model
// library on a temporary installation with a SQLite database. Each
// environment makes an object model over an installation that holds the
// local server with the group PUBLIC and nothing else, and a database with
// the table DOCS (ID 1 "alpha", ID 2 null).
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ObjectModel.h"
#include "console/shell/ObjectModelError.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/HalmoraInstallation.h"
#include "core/data/tests/support/TestDatabases.h"

#include <gtest/gtest.h>

#include <functional>

using namespace console;

namespace {

// One implementation under test: the name labels the parameter in test names and failure output,
// make builds a new model for each test, and database prepares the DOCS table for that model and
// returns the connection string to reach it.
struct CContractEnvironment {
  const char* name;
  std::function<std::unique_ptr<IObjectModel>()> make;
  // Makes the database of the model's installation; its connection string.
  std::function<QString(IObjectModel&)> database;
};
// Found by googletest through argument-dependent lookup, so a failing case prints the
// environment's name rather than the struct's bytes.
void PrintTo(const CContractEnvironment& c, std::ostream* out) { *out << c.name; }

// The fake reaches no real database: it lists DOCS for Tables() and queues one row set, which the
// next ADOConnection Execute hands out whatever SQL it is given; the returned string is only
// stored by the connection.
QString FakeDatabase(IObjectModel& model) {
  auto& fake = dynamic_cast<console_test::CFakeObjectModel&>(model);
  fake.AddTable({"DOCS", {{"ID", true}, {"BODY", false}}});
  fake.QueueDirectRows({{"ID", "BODY"}, {{"1", "alpha"}, {"2", std::nullopt}}});
  return "DSN=docs;";
}

// Ignores the model and builds a fresh SQLite database with the same two rows the fake scripts, so
// both environments answer the same queries alike.
QString SqliteDatabase(IObjectModel&) {
  const nvx_test::TestDatabase db = nvx_test::FreshSqliteDatabase();
  nvx_test::RunSql(db, "create table DOCS (ID integer, BODY text)");
  nvx_test::RunSql(db, "insert into DOCS values (1, 'alpha'), (2, null)");
  return QString::fromStdString(db.connection_string);
}

// Every TEST_P below runs once for each entry, in this order.
const CContractEnvironment kEnvironments[] = {
    {"Fake", [] { return std::make_unique<console_test::CFakeObjectModel>(); }, FakeDatabase},
    {"Halmora", [] { return std::make_unique<console_test::CHalmoraInstallation>(); },
     SqliteDatabase},
};

// The object model's error number of a call; 0 when it succeeded.
int ErrorOf(const std::function<void()>& call) {
  // Only CObjectModelError is caught; any other exception leaves ErrorOf and fails the test.
  try {
    call();
  } catch (const CObjectModelError& error) {
    return error.Number();
  }
  return 0;
}

class ObjectModelContractTest : public testing::TestWithParam<CContractEnvironment> {
 protected:
  // The comma expression runs UseOwnOdbcConfiguration before make(), so the ODBC configuration is
  // in place when the model is created; members start in declaration order, so model_ exists
  // before connection_ is taken from it.
  ObjectModelContractTest()
      : model_((nvx_test::UseOwnOdbcConfiguration(), GetParam().make())),
        connection_(model_->NewConnection()) {}
  std::unique_ptr<IObjectModel> model_;
  std::shared_ptr<IConnection> connection_;
};

TEST_P(ObjectModelContractTest, NewConnectionIsOnTheLocalHostWithNothingSet) {
  // A connection with neither a connection string nor a DSN reports this text instead of a display
  // name.
  EXPECT_EQ(connection_->ConnectionDisplayName().toStdString(), "[No Connection]");
  // The group is held as PUBLIC, yet an unset group name must read as "Public".
  EXPECT_EQ(connection_->GroupName().toStdString(), "Public");
  EXPECT_TRUE(connection_->Server()->IsLocalMachine());
  EXPECT_EQ(connection_->Server()->Alias().toStdString(), "Local Host");
  // Collections are numbered from 1, and the local server comes first.
  const auto first = connection_->Servers()->Item(1);
  EXPECT_TRUE(first->IsLocalMachine());
  EXPECT_EQ(first->Alias().toStdString(), "Local Host");
}

TEST_P(ObjectModelContractTest, ServersByAliasAndTheirErrors) {
  const std::shared_ptr<IServers> servers = connection_->Servers();
  // A new server is not in the collection until AddServer, and it is never the local machine.
  auto server = model_->NewServer();
  EXPECT_FALSE(server->IsLocalMachine());
  server->SetAlias("Build Server");
  server->SetHost("127.0.0.1");
  const int before = servers->Count();
  servers->AddServer(server);
  EXPECT_EQ(servers->Count(), before + 1);
  // The alias is looked up ignoring case: "build server" finds "Build Server".
  EXPECT_EQ(servers->Item("build server")->Host().toStdString(), "127.0.0.1");
  EXPECT_EQ(ErrorOf([&] { servers->Item("No Such Server"); }), errSERVER_DOES_NOT_EXIST);
  EXPECT_EQ(ErrorOf([&] { servers->RemoveServer("No Such Server"); }), errSERVER_DOES_NOT_EXIST);
  // The local server is refused by its alias, whatever its case, before any search.
  EXPECT_EQ(ErrorOf([&] { servers->RemoveServer("local host"); }), errCANNOT_REMOVE_LOCAL_HOST);
  // ErrorOf gives 0 when the call threw nothing.
  EXPECT_EQ(ErrorOf([&] { servers->RemoveServer("Build Server"); }), 0);
  EXPECT_EQ(servers->Count(), before);
}

TEST_P(ObjectModelContractTest, PublicAndPublicAreOneGroup) {
  const std::shared_ptr<IGroups> groups = connection_->Groups();
  // Names are compared uppercased because one implementation may answer PUBLIC and another Public.
  EXPECT_EQ(groups->Item("Public")->GroupName().toUpper().toStdString(), "PUBLIC");
  // The connection's default name "Public" must find the group stored as PUBLIC.
  EXPECT_EQ(groups->Item(connection_->GroupName())->GroupName().toUpper().toStdString(), "PUBLIC");
  EXPECT_EQ(ErrorOf([&] { groups->RemoveGroup("public"); }), errCANNOT_DELETE_PUBLIC_GROUP);
  // The name is given back exactly as written, with its case kept, not turned into "Public".
  connection_->SetGroupName("PUBLIC");
  EXPECT_EQ(connection_->GroupName().toStdString(), "PUBLIC");
}

TEST_P(ObjectModelContractTest, MissingItemsGiveTheirNumbers) {
  const auto group = connection_->Groups()->Item("PUBLIC");
  // PUBLIC has no findexes or orders here, so each lookup fails with the number of its own
  // collection rather than a generic one.
  EXPECT_EQ(ErrorOf([&] { group->Indexes()->Item("NO_SUCH_FINDEX"); }), errINDEX_DOES_NOT_EXIST);
  EXPECT_EQ(ErrorOf([&] { group->Orders()->Item("NO_SUCH_ORDER"); }), errORDER_DOES_NOT_EXIST);
  EXPECT_EQ(ErrorOf([&] { group->Indexes()->DeleteIndex("NO_SUCH_FINDEX"); }),
            errINDEX_DOES_NOT_EXIST);
}

TEST_P(ObjectModelContractTest, InvalidStatementIs7001AndSendsNoEvents) {
  int events = 0;
  CConnectionSignals& emitter = connection_->Signals();
  // Both signals feed one counter, so any emission, done or error, shows up.
  QObject::connect(&emitter, &CConnectionSignals::ExecutionDone, [&] { ++events; });
  QObject::connect(&emitter, &CConnectionSignals::ExecutionError, [&] { ++events; });
  // Not const, because Execute takes the statement by non-const reference.
  QString statement = "NOT A STATEMENT";
  // The statement is refused before it runs, so neither signal may fire.
  EXPECT_EQ(ErrorOf([&] { connection_->Execute(statement, false); }), errINVALID_NORVEX_SQL);
  EXPECT_EQ(events, 0);
}

TEST_P(ObjectModelContractTest, WritingTheConnectionStringRaisesConnectionChange) {
  QStringList seen;
  QObject::connect(&connection_->Signals(), &CConnectionSignals::ConnectionChange,
                   [&](const QString& text, const QString& name) { seen << text << name; });
  // The display name is set first, so both ConnectionChange emissions carry "Demo"; setting the
  // name on its own must emit nothing, as exactly four entries are expected.
  connection_->SetConnectionDisplayName("Demo");
  connection_->SetConnectionString("DSN=NVXDEMO;");
  // Writing back the same string must still emit ConnectionChange.
  connection_->SetConnectionString(connection_->ConnectionString());
  EXPECT_EQ(seen, QStringList({"DSN=NVXDEMO;", "Demo", "DSN=NVXDEMO;", "Demo"}));
  EXPECT_EQ(connection_->ConnectionDisplayName().toStdString(), "Demo");
}

TEST_P(ObjectModelContractTest, ClassifiesStatementsThatReturnRows) {
  // Traced: "select(a)from t" becomes "SELECT A FROM T" with four words, so true; "SELECT" is a
  // single word, so false; "SELECT  x" splits into "SELECT", "", "x", three pieces starting with
  // SELECT, so true.
  const std::pair<const char*, bool> cases[] = {
      {"SELECT * FROM T WHERE [IDX='x']", true}, {"select(a)from t", true},
      {"SELECT", false}, {"", false}, {"UPDATE FINDEX X", false},
      // Brackets become blanks and every blank splits: a leading one leaves
      // an empty first word, as when the statement runs.
      {"(SELECT) x", false}, {"SELECT  x", true},
  };
  for (const auto& [statement, returns_rows] : cases) {
    EXPECT_EQ(model_->SQLReturnsRecords(statement), returns_rows) << statement;
  }
}

TEST_P(ObjectModelContractTest, TablesAndPlainSqlOfTheDatabase) {
  // The environment's database function sets up DOCS for this very model and gives the string that
  // points the connection at it.
  connection_->SetConnectionString(GetParam().database(*model_));
  const std::shared_ptr<ITables> tables = connection_->Tables();
  std::shared_ptr<ITable> docs;
  // Tables are walked by position from 1 to Count; the name is compared uppercased because the
  // driver may report another case.
  for (int position = 1; position <= tables->Count(); ++position) {
    if (tables->Item(position)->TableName().toUpper() == "DOCS") docs = tables->Item(position);
  }
  ASSERT_NE(docs, nullptr);
  const std::shared_ptr<IColumns> columns = docs->Columns();
  ASSERT_EQ(columns->Count(), 2);
  EXPECT_EQ(columns->Item(1)->ColumnName().toUpper().toStdString(), "ID");
  EXPECT_TRUE(columns->Item(1)->IsNumeric());
  EXPECT_FALSE(columns->Item(2)->IsNumeric());

  // ADOConnection runs plain SQL without the statement check of Execute; its fields are numbered
  // from 0, unlike the collections.
  const auto page = connection_->ADOConnection()->Execute("SELECT ID, BODY FROM DOCS ORDER BY ID");
  ASSERT_EQ(page->FieldCount(), 2);
  EXPECT_EQ(page->Field(1).Name().toUpper().toStdString(), "BODY");
  ASSERT_FALSE(page->EndOfRows());
  // As asserted here, a length of 0 gives the whole text, a length of 3 gives the first three
  // characters, and a null cell gives "[Null]".
  EXPECT_EQ(FieldText(page->Field(0), 0).toStdString(), "1");
  EXPECT_EQ(FieldText(page->Field(1), 0).toStdString(), "alpha");
  EXPECT_EQ(FieldText(page->Field(1), 3).toStdString(), "alp");
  page->MoveNext();
  ASSERT_FALSE(page->EndOfRows());
  EXPECT_TRUE(page->Field(1).IsNull());
  EXPECT_EQ(FieldText(page->Field(1), 0).toStdString(), "[Null]");
  page->MoveNext();
  // After the second row there is nothing left, so the page must report its end.
  EXPECT_TRUE(page->EndOfRows());
}

// The generator names each case after its environment, so tests appear as .../Fake and
// .../Halmora.
INSTANTIATE_TEST_SUITE_P(Models, ObjectModelContractTest, testing::ValuesIn(kEnvironments),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Long columns of the object-model library's row pages: text as 201 or 203
// (as the driver reports it), byte data as 205 handed out byte by byte.
TEST(HalmoraRowPageTest, LongFieldsGiveTheirTypes) {
  // Set before the installation is made, as the constructor of the contract fixture does.
  nvx_test::UseOwnOdbcConfiguration();
  console_test::CHalmoraInstallation model;
  const std::shared_ptr<IConnection> connection = model.NewConnection();
  const nvx_test::TestDatabase db = nvx_test::FreshSqliteDatabase();
  nvx_test::RunSql(db, "create table LONGS (BODY text, DATA blob)");
  // The blob holds four bytes, one of them zero, so the last check proves the text is not cut
  // short at that zero byte.
  nvx_test::RunSql(db, "insert into LONGS values ('long text', x'41420043')");
  connection->SetConnectionString(QString::fromStdString(db.connection_string));
  const auto page = connection->ADOConnection()->Execute("SELECT BODY, DATA FROM LONGS");
  ASSERT_FALSE(page->EndOfRows());
  IField& body = page->Field(0);
  // Either long text type is accepted, because the driver decides which one it reports.
  EXPECT_TRUE(body.Type() == kFieldLongText || body.Type() == kFieldLongWideText) << body.Type();
  // A length of 4 takes only the first four characters of the long text.
  EXPECT_EQ(FieldText(body, 4).toStdString(), "long");
  IField& data = page->Field(1);
  EXPECT_EQ(data.Type(), kFieldLongBinary);
  // ActualSize counts all four bytes, the zero byte included.
  EXPECT_EQ(data.ActualSize(), 4);
  EXPECT_EQ(FieldText(data, 0), QString::fromLatin1("AB\0C", 4));
}

}  // namespace
