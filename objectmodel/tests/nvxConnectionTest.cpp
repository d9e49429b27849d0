// The connection with fake engine objects under the engines' ProgIDs:
// configuring calls, pushes and their order, connection-string texts,
// routing, servers, failures of configuring calls, and the events of a
// background statement under a manual timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxDataSourceNames.h"
#include "objectmodel/nvxGroups.h"
#include "objectmodel/nvxServers.h"
#include "objectmodel/nvxTables.h"
#include "objectmodel/nvxError.h"
#include "objectmodel/nvxRecordset.h"
#include "objectmodel/nvxUtilities.h"
#include "objectmodel/tests/support/EventRecorder.h"
#include "objectmodel/tests/support/FakeEngines.h"
#include "objectmodel/tests/support/Thrown.h"

namespace {

using nvx_test::FakeEngines;
using nvx_test::LogOf;
using testing::ElementsAre;
using testing::IsEmpty;
using Log = std::vector<std::string>;

using nvx_test::ThrownBy;

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    nvx_test::RegisterFakeEngines();
    // Keeps a raw pointer to the timer before the connection takes ownership, so tests can fire
    // ticks and read its state.
    auto timer = std::make_unique<nvxManualTimer>();
    timer_ = timer.get();
    // The manual timer replaces the real one, so polling of background statements happens only
    // when a test fires it.
    connection_ = nvxConnection::Create(std::move(timer));
    connection_->Advise(&recorder_);
  }
  void TearDown() override { connection_->Unadvise(&recorder_); }

  // Creates every engine object and forgets the calls that made them.
  void CreateAll() {
    connection_->APISystem();
    connection_->APISystemLocal();
    connection_->APIBuilder();
    connection_->APIFlex();
    connection_->APISearch();
    FakeEngines().log.clear();
    recorder_.events.clear();
  }

  nvxManualTimer* timer_ = nullptr;
  std::shared_ptr<nvxConnection> connection_;
  nvx_test::EventRecorder recorder_;
};

// ---- Configuring calls ------------------------------------------------------

enum class Engine { kSystem, kSystemLocal, kBuilder, kFlex, kSearch };

// One engine accessor with a server and a data path. expected lists every call the fake logs, in
// order.
struct ConfigureCase {
  const char* name;
  Engine engine;
  const char16_t* host;  // empty: the local machine
  const char16_t* path;
  Log expected;
};

// Configuring runs in a fixed order: ConnectToServer (remote only), SetDataPath (only when a path
// is given), SetDBConnectionString with the display name, then the group. The system object sets
// the group through setuser, the others through SetGroup. The group defaults to Public.
const ConfigureCase kConfigureCases[] = {
    {"SystemLocal",
     Engine::kSystem,
     u"",
     u"",
     {"Kestrin1.SetDBConnectionString(DSN=d;UID=u;PWD=p;,Name)", "Kestrin1.setuser(Public)"}},
    {"SystemRemoteWithPath",
     Engine::kSystem,
     u"10.0.0.5",
     u"/data",
     {"Kestrin1.ConnectToServer(10.0.0.5)", "Kestrin1.SetDataPath(/data)",
      "Kestrin1.SetDBConnectionString(DSN=d;UID=u;PWD=p;,Name)", "Kestrin1.setuser(Public)"}},
    {"LocalSystemNeverConnects",
     Engine::kSystemLocal,
     u"10.0.0.5",
     u"/data",
     {"Kestrin1.SetDataPath(/data)", "Kestrin1.SetDBConnectionString(DSN=d;UID=u;PWD=p;,Name)",
      "Kestrin1.setuser(Public)"}},
    {"BuilderRemote",
     Engine::kBuilder,
     u"h",
     u"",
     {"Sarnic1.ConnectToServer(h)", "Sarnic1.SetDBConnectionString(DSN=d;UID=u;PWD=p;,Name)",
      "Sarnic1.SetGroup(Public)"}},
    {"FlexRemoteWithPath",
     Engine::kFlex,
     u"h",
     u"/data",
     {"Dravel1.ConnectToServer(h)", "Dravel1.SetDataPath(/data)",
      "Dravel1.SetDBConnectionString(DSN=d;UID=u;PWD=p;,Name)", "Dravel1.SetGroup(Public)"}},
    {"SearchGetsNoConnectionString",
     Engine::kSearch,
     u"h",
     u"/data",
     {"Norvex1.ConnectToServer(h)", "Norvex1.SetDataPath(/data)", "Norvex1.SetGroup(Public)"}},
};

class ConfigureTest : public ConnectionTest, public testing::WithParamInterface<ConfigureCase> {};

// The accessor is read twice for three of the engines, yet the log holds one configuration, so a
// second read makes no calls.
TEST_P(ConfigureTest, FirstReadCreatesAndConfiguresInOrder) {
  const ConfigureCase& c = GetParam();
  connection_->SetDSN(u"d");
  connection_->SetUID(u"u");
  connection_->SetPWD(u"p");
  connection_->SetConnectionDisplayName(u"Name");
  connection_->SetDataPath(c.path);
  // An empty host leaves the connection on the local machine.
  if (*c.host) connection_->SetServer(c.host);
  switch (c.engine) {
    case Engine::kSystem:
      connection_->APISystem();
      connection_->APISystem();
      break;
    case Engine::kSystemLocal:
      connection_->APISystemLocal();
      break;
    case Engine::kBuilder:
      connection_->APIBuilder();
      connection_->APIBuilder();
      break;
    case Engine::kFlex:
      connection_->APIFlex();
      connection_->APIFlex();
      break;
    case Engine::kSearch:
      connection_->APISearch();
      break;
  }
  EXPECT_EQ(FakeEngines().log, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, ConfigureTest, testing::ValuesIn(kConfigureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Pushes -----------------------------------------------------------------

TEST_F(ConnectionTest, ChangesArePushedInOrderToExistingObjectsButNotTheLocalSystem) {
  // Every change goes to the existing objects in the order Kestrin, Sarnic, Dravel, Norvex. The
  // search object gets no connection string, and the local system object gets none of the changes.
  CreateAll();
  connection_->SetConnectionString(u"Driver=X;Database=y");
  connection_->SetGroupName(u"Books");
  connection_->SetDataPath(u"/srv/data");
  // An empty data path pushes nothing. The value still reads back empty, and no data-path event is
  // raised.
  connection_->SetDataPath(u"");
  EXPECT_EQ(FakeEngines().log,
            (Log{"Kestrin1.SetDBConnectionString(Driver=X;Database=y,No Display Name)",
                 "Sarnic1.SetDBConnectionString(Driver=X;Database=y,No Display Name)",
                 "Dravel1.SetDBConnectionString(Driver=X;Database=y,No Display Name)",
                 "Kestrin1.setuser(Books)", "Sarnic1.SetGroup(Books)", "Dravel1.SetGroup(Books)",
                 "Norvex1.SetGroup(Books)", "Kestrin1.SetDataPath(/srv/data)",
                 "Sarnic1.SetDataPath(/srv/data)", "Dravel1.SetDataPath(/srv/data)",
                 "Norvex1.SetDataPath(/srv/data)"}));
  EXPECT_EQ(recorder_.events,
            (Log{"Connection(Driver=X;Database=y,No Display Name)", "Group(Books)"}));
  EXPECT_EQ(connection_->DataPath(), u"");
}

// The empty name is pushed as it is, and the event carries it empty, yet GroupName reads Public.
TEST_F(ConnectionTest, EmptyGroupIsPushedEmptyWhileTheGetSaysPublic) {
  EXPECT_EQ(connection_->GroupName(), u"Public");
  CreateAll();
  connection_->SetGroupName(u"");
  EXPECT_EQ(FakeEngines().log,
            (Log{"Kestrin1.setuser()", "Sarnic1.SetGroup()", "Dravel1.SetGroup()",
                 "Norvex1.SetGroup()"}));
  EXPECT_EQ(recorder_.events, Log{"Group()"});
  EXPECT_EQ(connection_->GroupName(), u"Public");
}

// ---- Connection-string texts ------------------------------------------------

struct DsnCase {
  const char* name;
  std::u16string dsn, uid, pwd;
  std::u16string expected;
};

// A value holding ";" or "}" is wrapped in braces, with "}" doubled inside. "my}dsn" becomes
// "{my}}dsn}". Characters beyond ASCII pass through unchanged.
const DsnCase kDsnCases[] = {
    {"Plain", u"books", u"reader", u"secret", u"DSN=books;UID=reader;PWD=secret;"},
    // An empty user or password is the data source's own: it is left out.
    {"EmptyPassword", u"books", u"reader", u"", u"DSN=books;UID=reader;"},
    {"DataSourceAlone", u"books", u"", u"", u"DSN=books;"},
    {"SemicolonInValue", u"books", u"reader", u"a;b", u"DSN=books;UID=reader;PWD={a;b};"},
    {"BraceInValue", u"my}dsn", u"", u"x", u"DSN={my}}dsn};PWD=x;"},
    {"BeyondAscii", u"b\u00fccher", u"", u"\u20ac;\u4e2d",
     u"DSN=b\u00fccher;PWD={\u20ac;\u4e2d};"},
};

class DsnTest : public ConnectionTest, public testing::WithParamInterface<DsnCase> {};

// Setting a connection string clears DSN and replaces the composed text, but UID keeps its value.
TEST_P(DsnTest, ComposedFromDsnUidAndPwdUntilAConnectionStringIsLet) {
  const DsnCase& c = GetParam();
  connection_->SetDSN(c.dsn);
  connection_->SetUID(c.uid);
  connection_->SetPWD(c.pwd);
  EXPECT_EQ(connection_->ConnectionString(), c.expected);
  connection_->SetConnectionString(u"Driver=Z");
  EXPECT_EQ(connection_->DSN(), u"");
  EXPECT_EQ(connection_->ConnectionString(), u"Driver=Z");
  EXPECT_EQ(connection_->UID(), c.uid);
}

INSTANTIATE_TEST_SUITE_P(Values, DsnTest, testing::ValuesIn(kDsnCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, DisplayTextsAndTypes) {
  // Without a connection the display name is "[No Connection]". With a string but no display name,
  // it is "No Display Name".
  EXPECT_EQ(connection_->ConnectionDisplayName(), u"[No Connection]");
  connection_->SetConnectionString(u"Driver=X");
  EXPECT_EQ(connection_->ConnectionDisplayName(), u"No Display Name");
  connection_->SetConnectionDisplayName(u"Books");
  EXPECT_EQ(connection_->ConnectionDisplayName(), u"Books");
  EXPECT_EQ(connection_->Version(), u"5.0");
  EXPECT_EQ(connection_->LocalMachine(), u"Local Host");
  connection_->SetDatabaseBaseType(dbtMSAccess);
  connection_->SetDatabaseType(dbtSQLServer);
  // The type set last overrides the base type: after SetDatabaseType, the base type reads
  // dbtSQLServer.
  EXPECT_EQ(connection_->DatabaseBaseType(), dbtSQLServer);
  EXPECT_THAT(LogOf("Sarnic"), IsEmpty());  // setting names pushes nothing
}

// Only "[NORVEX_HOME]" in exact upper case is replaced, at every place it appears, by the path the
// system object returns. The stored string keeps the token.
TEST_F(ConnectionTest, TranslationReplacesEveryHomeTokenOfExactCase) {
  connection_->SetConnectionString(
      u"Database=[NORVEX_HOME]\\a.db;X=[NORVEX_HOME]\\b;Y=[norvex_home]\\c");
  FakeEngines().log.clear();
  EXPECT_EQ(connection_->ConnectionStringTranslated(),
            u"Database=/opt/norvex/a.db;X=/opt/norvex/b;Y=[norvex_home]\\c");
  // Exactly one GetPath call serves all the replacements in the string.
  EXPECT_EQ(LogOf("Kestrin1.GetPath"), Log{"Kestrin1.GetPath(8)"});
  EXPECT_EQ(connection_->ConnectionString(),
            u"Database=[NORVEX_HOME]\\a.db;X=[NORVEX_HOME]\\b;Y=[norvex_home]\\c");
}

// The events show the three settings in the order server, group, connection string.
TEST_F(ConnectionTest, SetConnectionSetsServerGroupNameAndStringInThatOrder) {
  connection_->SetConnection(u"Driver=X", u"Shown", u"Books", u"host7");
  EXPECT_EQ(recorder_.events, (Log{"Server(host7)", "Group(Books)", "Connection(Driver=X,Shown)"}));
  EXPECT_FALSE(connection_->Server()->IsLocalMachine());
  EXPECT_EQ(connection_->GroupName(), u"Books");
}

// ---- Routing ----------------------------------------------------------------

TEST_F(ConnectionTest, StatementsTheClassifierRejectsRunNothing) {
  // DROP is not among the accepted words, "SELECT" alone lacks its second word, and the empty text
  // has no words at all. Each one raises 7001 before any engine is called.
  for (const char16_t* statement : {u"DROP FINDEX docs", u"SELECT", u""}) {
    EXPECT_EQ(ThrownBy([&] { connection_->Execute(statement); }).Number(), 7001);
    EXPECT_EQ(ThrownBy([&] { connection_->ExecuteDirect(statement); }).Number(), 7001);
  }
  EXPECT_THAT(FakeEngines().log, IsEmpty());
}

TEST_F(ConnectionTest, BuildStatementsGoToTheCommandObjectAndSearchesToTheSearchObject) {
  CreateAll();
  // CREATE FINDEX with a third word is a build statement. It goes to the command object, and no
  // recordset comes back.
  EXPECT_EQ(connection_->Execute(u"CREATE FINDEX f ON t c KEY id"), nullptr);
  // A SELECT goes to the search object, and its text reaches the engine unchanged.
  connection_->ExecuteDirect(u"select id from t where [f = 'Mixed']");
  FakeEngines().sql = u"select id from t where id in (1)";
  EXPECT_EQ(connection_->GetSQL(), u"select id from t where id in (1)");
  connection_->CloseConnection();
  EXPECT_EQ(FakeEngines().log, (Log{"Sarnic1.Execute(CREATE FINDEX f ON t c KEY id,-1)",
                                    "Norvex1.Execute(select id from t where [f = 'Mixed'],-1)",
                                    "Norvex1.GetSql(1,100)", "Norvex1.Close()"}));
  // Foreground statements never start the poll timer.
  EXPECT_FALSE(timer_->Enabled());
}

// ---- Servers ----------------------------------------------------------------

TEST_F(ConnectionTest, RemoteToLocalSwitchDisconnectsAndConnectsNothing) {
  // Moving from one remote server to another disconnects all four objects before connecting them
  // again. Moving to the local machine only disconnects.
  CreateAll();
  connection_->SetServer(u"10.1.1.1");
  connection_->SetServer(u"10.2.2.2");
  connection_->SetServer();
  EXPECT_EQ(FakeEngines().log,
            (Log{"Kestrin1.ConnectToServer(10.1.1.1)", "Sarnic1.ConnectToServer(10.1.1.1)",
                 "Dravel1.ConnectToServer(10.1.1.1)", "Norvex1.ConnectToServer(10.1.1.1)",
                 "Kestrin1.DisconnectFromServer()", "Sarnic1.DisconnectFromServer()",
                 "Dravel1.DisconnectFromServer()", "Norvex1.DisconnectFromServer()",
                 "Kestrin1.ConnectToServer(10.2.2.2)", "Sarnic1.ConnectToServer(10.2.2.2)",
                 "Dravel1.ConnectToServer(10.2.2.2)", "Norvex1.ConnectToServer(10.2.2.2)",
                 "Kestrin1.DisconnectFromServer()", "Sarnic1.DisconnectFromServer()",
                 "Dravel1.DisconnectFromServer()", "Norvex1.DisconnectFromServer()"}));
  EXPECT_TRUE(connection_->Server()->IsLocalMachine());
  EXPECT_EQ(connection_->Server()->Alias(), u"Local Host");
  ASSERT_EQ(recorder_.events.size(), 3u);
  EXPECT_EQ(recorder_.events[0], "Server(10.1.1.1)");
}

// An unknown alias raises 7006, and the server stays as it was.
TEST_F(ConnectionTest, UnknownAliasRaises7006AndKeepsTheServer) {
  EXPECT_EQ(ThrownBy([&] { connection_->SetServer(u"", u"Nowhere"); }).Number(), 7006);
  EXPECT_TRUE(connection_->Server()->IsLocalMachine());
  // When both a host and an alias are given, SetServer changes nothing.
  connection_->SetServer(u"h", u"alias");  // both given: nothing changes
  EXPECT_TRUE(connection_->Server()->IsLocalMachine());
}

// The ProgID lookup ignores letter case, as "halmora.nvxserver" shows.
TEST_F(ConnectionTest, ClassesAreCreatableByTheirProgIds) {
  // Each ProgID makes an object of its own class (any letter case).
  const struct {
    const char* progid;
    bool (*created)(const char*);
  } classes[] = {
      {"Halmora.nvxConnection", [](const char* id) { return !!CreateObject<nvxConnection>(id); }},
      {"Halmora.nvxRecordset", [](const char* id) { return !!CreateObject<nvxRecordset>(id); }},
      {"halmora.nvxserver", [](const char* id) { return !!CreateObject<nvxServer>(id); }},
      {"Halmora.nvxServers", [](const char* id) { return !!CreateObject<nvxServers>(id); }},
      {"Halmora.nvxDataSourceName",
       [](const char* id) { return !!CreateObject<nvxDataSourceName>(id); }},
      {"Halmora.nvxDataSourceNames",
       [](const char* id) { return !!CreateObject<nvxDataSourceNames>(id); }},
      {"Halmora.nvxGroup", [](const char* id) { return !!CreateObject<nvxGroup>(id); }},
      {"Halmora.nvxGroups", [](const char* id) { return !!CreateObject<nvxGroups>(id); }},
      {"Halmora.nvxIndex", [](const char* id) { return !!CreateObject<nvxIndex>(id); }},
      {"Halmora.nvxIndexes", [](const char* id) { return !!CreateObject<nvxIndexes>(id); }},
      {"Halmora.nvxOrder", [](const char* id) { return !!CreateObject<nvxOrder>(id); }},
      {"Halmora.nvxOrders", [](const char* id) { return !!CreateObject<nvxOrders>(id); }},
      {"Halmora.nvxTable", [](const char* id) { return !!CreateObject<nvxTable>(id); }},
      {"Halmora.nvxTables", [](const char* id) { return !!CreateObject<nvxTables>(id); }},
      {"Halmora.nvxColumn", [](const char* id) { return !!CreateObject<nvxColumn>(id); }},
      {"Halmora.nvxColumns", [](const char* id) { return !!CreateObject<nvxColumns>(id); }},
      {"Halmora.nvxUtilities", [](const char* id) { return !!CreateObject<nvxUtilities>(id); }},
      {"Halmora.nvxError", [](const char* id) { return !!CreateObject<nvxError>(id); }},
  };
  EXPECT_EQ(std::size(classes), 18u);
  for (const auto& c : classes) EXPECT_TRUE(c.created(c.progid)) << c.progid;
  // The class of another ProgID is not handed out as this one.
  EXPECT_EQ(CreateObject<nvxGroup>("Halmora.nvxGroups"), nullptr);
}

TEST_F(ConnectionTest, RecordsetWithoutConnectionRaises7000) {
  nvxRecordset recordset;
  // A recordset with no connection raises 7000 on Execute. It then stays at EOF, so reading a
  // field raises kErrNoCurrentRow.
  EXPECT_EQ(ThrownBy([&] { recordset.Execute(u"SELECT id FROM t WHERE [F = x]"); }).Number(), 7000);
  EXPECT_TRUE(recordset.get_EOF());
  EXPECT_EQ(ThrownBy([&] { recordset.Fields(u"id"); }).Number(), kErrNoCurrentRow);
}

TEST_F(ConnectionTest, RecordsetSearchObjectFollowsServerDataPathAndGroup) {
  connection_->SetServer(u"far");
  connection_->SetDataPath(u"/srv/data");
  connection_->SetGroupName(u"Books");
  FakeEngines().log.clear();
  nvxRecordset recordset;
  // Attaching the connection configures a search object with the server, the data path and the
  // group, and no connection string.
  recordset.SetConnection(connection_);
  EXPECT_EQ(FakeEngines().log, (Log{"Norvex1.ConnectToServer(far)",
                                    "Norvex1.SetDataPath(/srv/data)", "Norvex1.SetGroup(Books)"}));
}

// ---- Failures ---------------------------------------------------------------

TEST_F(ConnectionTest, FailedConfiguringCallReleasesTheObjectAndTheNextReadTriesAgain) {
  // When the group call fails, the object that was being configured is released. The exception
  // keeps the engine's number, source and description.
  FakeEngines().failing = {"Sarnic.SetGroup"};
  const nvxException failure = ThrownBy([&] { connection_->APIBuilder(); });
  EXPECT_EQ(failure.Number(), DISP_E_EXCEPTION);
  EXPECT_EQ(failure.Source(), "Sarnic.db.5.0");
  EXPECT_EQ(failure.Description(), u"fake failure of Sarnic.SetGroup");
  FakeEngines().failing.clear();
  FakeEngines().log.clear();
  // Nothing is pushed because no builder object exists any more. The next read makes Sarnic2 and
  // configures it with the current values, including group G.
  connection_->SetGroupName(u"G");  // nothing exists to push to
  connection_->APIBuilder();
  EXPECT_EQ(FakeEngines().log,
            (Log{"Sarnic2.SetDBConnectionString(,[No Connection])", "Sarnic2.SetGroup(G)"}));
}

// The failed connect releases Kestrin1. The next read makes Kestrin2 and tries the remote server
// again, instead of keeping an object that is still local.
TEST_F(ConnectionTest, FailedConnectDoesNotLeaveALocalObjectBehindARemoteServer) {
  connection_->SetServer(u"far");
  FakeEngines().failing = {"Kestrin.ConnectToServer"};
  EXPECT_EQ(ThrownBy([&] { connection_->APISystem(); }).Description(),
            u"fake failure of Kestrin.ConnectToServer");
  FakeEngines().failing.clear();
  FakeEngines().log.clear();
  connection_->APISystem();
  EXPECT_EQ(LogOf("Kestrin2.ConnectToServer"), Log{"Kestrin2.ConnectToServer(far)"});
}

// A failed push throws, yet the new value is stored and its event raised. Only the failing object
// is released: the next APISystem makes no calls, and APIBuilder makes Sarnic2.
TEST_F(ConnectionTest, FailedPushReleasesThatObjectOnlyAndStillChangesTheValue) {
  CreateAll();
  FakeEngines().failing = {"Sarnic.SetGroup"};
  EXPECT_EQ(ThrownBy([&] { connection_->SetGroupName(u"G"); }).Description(),
            u"fake failure of Sarnic.SetGroup");
  EXPECT_EQ(connection_->GroupName(), u"G");
  EXPECT_EQ(recorder_.events, Log{"Group(G)"});
  FakeEngines().failing.clear();
  FakeEngines().log.clear();
  connection_->APIBuilder();
  connection_->APISystem();
  EXPECT_EQ(FakeEngines().log,
            (Log{"Sarnic2.SetDBConnectionString(,[No Connection])", "Sarnic2.SetGroup(G)"}));
}

// Both pushes run. The first failure in push order, Sarnic before Norvex, is the one thrown.
TEST_F(ConnectionTest, FirstFailureIsThrownWhenTwoPushesFail) {
  CreateAll();
  FakeEngines().failing = {"Sarnic.SetGroup", "Norvex.SetGroup"};
  EXPECT_EQ(ThrownBy([&] { connection_->SetGroupName(u"G"); }).Description(),
            u"fake failure of Sarnic.SetGroup");
  FakeEngines().failing.clear();
  FakeEngines().log.clear();
  // Both failing objects were released, the others kept.
  connection_->APISystem();
  connection_->APIFlex();
  connection_->APIBuilder();
  connection_->APISearch();
  EXPECT_THAT(LogOf("Kestrin"), IsEmpty());
  EXPECT_THAT(LogOf("Dravel"), IsEmpty());
  EXPECT_EQ(LogOf("Sarnic2.SetGroup"), Log{"Sarnic2.SetGroup(G)"});
  EXPECT_EQ(LogOf("Norvex2.SetGroup"), Log{"Norvex2.SetGroup(G)"});
}

// ---- Background statements --------------------------------------------------

struct PollCase {
  const char* name;
  std::deque<std::pair<int32_t, int32_t>> progress;  // (progress, error) per poll
  Log events;
};

// A progress below 100 raises Percent, and 100 ends the statement with Done(1). A nonzero error
// raises Error with the fake's message, then Done(0). A statement that is done on the first poll
// raises no Percent.
const PollCase kPollCases[] = {
    {"ProgressThenDone",
     {{10, 0}, {55, 0}, {100, 0}},
     {"Percent(10)", "Percent(55)", "Done(1,UPDATE FINDEX f)"}},
    {"DoneAtOnce", {{100, 0}}, {"Done(1,UPDATE FINDEX f)"}},
    {"ErrorThenDoneFalse",
     {{10, 0}, {30, 42}},
     {"Percent(10)", "Error(the build failed,UPDATE FINDEX f)", "Done(0,UPDATE FINDEX f)"}},
};

class PollTest : public ConnectionTest, public testing::WithParamInterface<PollCase> {};

// Ten ticks are more than any sequence needs. Ticks after the end raise nothing and leave the
// timer off with interval 0.
TEST_P(PollTest, TicksRaiseProgressAndExactlyOneEnd) {
  FakeEngines().progress = GetParam().progress;
  // The false argument runs the statement in the background: the engine gets 0 as its second
  // argument instead of -1, and a 1000 ms poll timer starts.
  connection_->Execute(u"UPDATE FINDEX f", false);
  EXPECT_TRUE(timer_->Enabled());
  EXPECT_EQ(timer_->Interval(), 1000);
  for (int tick = 0; tick < 10; ++tick) timer_->Fire();
  EXPECT_EQ(recorder_.events, GetParam().events);
  EXPECT_FALSE(timer_->Enabled());
  EXPECT_EQ(timer_->Interval(), 0);
  EXPECT_EQ(LogOf("Sarnic1.Execute"), Log{"Sarnic1.Execute(UPDATE FINDEX f,0)"});
}

INSTANTIATE_TEST_SUITE_P(Sequences, PollTest, testing::ValuesIn(kPollCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, CommandObjectThatCannotBeAskedEndsTheStatementAsFailed) {
  connection_->Execute(u"UPDATE FINDEX f", false);
  FakeEngines().failing = {"Sarnic.GetProgress"};
  timer_->Fire();
  EXPECT_EQ(recorder_.events, (Log{"Error(fake failure of Sarnic.GetProgress,UPDATE FINDEX f)",
                                   "Done(0,UPDATE FINDEX f)"}));
  EXPECT_FALSE(timer_->Enabled());
}

// A second background statement started while the first runs goes to a
// command object of its own, and each statement's end is reported with its
// own text, whichever ends first; the connection's object takes the next
// statement once it is free again.
TEST_F(ConnectionTest, EachBackgroundStatementReportsItsOwnEnd) {
  // progress_of gives each command object its own poll answers, keyed by its number.
  FakeEngines().progress_of[1] = {{10, 0}, {20, 0}, {30, 42}};
  FakeEngines().progress_of[2] = {{100, 0}};
  connection_->SetConnectionString(u"DSN=d;");
  recorder_.events.clear();
  connection_->Execute(u"CREATE FINDEX SLOW ON V T KEY ID", false);
  // The connection's object is busy, so this statement gets Sarnic2, configured with the string
  // and the group before it runs.
  connection_->Execute(u"UPDATE FINDEX QUICK", false);
  EXPECT_EQ(LogOf("Sarnic2"), (Log{"Sarnic2.SetDBConnectionString(DSN=d;,No Display Name)",
                                   "Sarnic2.SetGroup(Public)",
                                   "Sarnic2.Execute(UPDATE FINDEX QUICK,0)"}));
  timer_->Fire();
  // One tick polls both statements. The quick statement's end comes before the slow one's
  // progress.
  EXPECT_EQ(recorder_.events, (Log{"Done(1,UPDATE FINDEX QUICK)", "Percent(10)"}));
  // The timer stays on while any statement is still running.
  EXPECT_TRUE(timer_->Enabled());
  timer_->Fire();
  timer_->Fire();
  EXPECT_EQ(recorder_.events,
            (Log{"Done(1,UPDATE FINDEX QUICK)", "Percent(10)", "Percent(20)",
                 "Error(the build failed,CREATE FINDEX SLOW ON V T KEY ID)",
                 "Done(0,CREATE FINDEX SLOW ON V T KEY ID)"}));
  EXPECT_FALSE(timer_->Enabled());

  FakeEngines().progress_of[1] = {{100, 0}};
  // Once both statements have ended, Sarnic1 takes the next statement, and no third object is
  // made.
  connection_->Execute(u"UPDATE FINDEX NEXT", false);
  EXPECT_EQ(LogOf("Sarnic1.Execute(UPDATE FINDEX NEXT"), Log{"Sarnic1.Execute(UPDATE FINDEX NEXT,0)"});
  EXPECT_THAT(LogOf("Sarnic3"), IsEmpty());
}

// A listener that waits in a nested event loop lets the timer tick inside
// its handler: that tick raises nothing, so the events of one tick stay
// together and in order.
TEST_F(ConnectionTest, TickInsideAListenerRaisesNothing) {
  struct Reentering : nvx_test::EventRecorder {
    nvxManualTimer* timer = nullptr;
    // Fires a tick from inside the handler, as a nested event loop would.
    void ExecutionError(const std::u16string& message, const std::u16string& command) override {
      EventRecorder::ExecutionError(message, command);
      timer->Fire();
    }
  } listener;
  listener.timer = timer_;
  connection_->Advise(&listener);
  FakeEngines().progress_of[1] = {{30, 42}};
  FakeEngines().progress_of[2] = {{40, 0}};
  connection_->Execute(u"UPDATE FINDEX A", false);
  connection_->Execute(u"UPDATE FINDEX B", false);
  timer_->Fire();
  // The nested tick raised nothing: A's Done follows its Error directly, and B's Percent(40) comes
  // once, after them.
  EXPECT_EQ(listener.events,
            (Log{"Error(the build failed,UPDATE FINDEX A)", "Done(0,UPDATE FINDEX A)",
                 "Percent(40)"}));
  connection_->Unadvise(&listener);
}

// A push that fails while a background statement runs releases the command
// object from the connection at once, but the statement goes on being
// polled on it, its end is reported as it happened, and only then is the
// object let go.
TEST_F(ConnectionTest, FailedPushDuringPollingKeepsTheStatementsObjectUntilItsEnd) {
  const struct {
    const char* name;
    std::function<void(nvxConnection&)> push;
    const char* failing;
    const char* change_event;
  } cases[] = {
      {"UnreachableServer", [](nvxConnection& c) { c.SetServer(u"far"); },
       "Sarnic.ConnectToServer", "Server(far)"},
      {"MissingGroup", [](nvxConnection& c) { c.SetGroupName(u"NoSuchGroup"); },
       "Sarnic.SetGroup", "Group(NoSuchGroup)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own connection, timer and fake registrations, and is closed by TearDown
    // at the end of the loop.
    SetUp();
    recorder_.events.clear();
    FakeEngines().progress = {{10, 0}, {55, 0}, {100, 0}};
    // The weak pointer watches the builder object without keeping it alive.
    std::weak_ptr<::Idb> running = connection_->APIBuilder();
    connection_->Execute(u"UPDATE FINDEX f REBUILD", false);
    timer_->Fire();
    FakeEngines().failing = {c.failing};
    EXPECT_NE(ThrownBy([&] { c.push(*connection_); }).Number(), 0);
    // Although the failed push released the object from the connection, the running statement
    // still holds it.
    EXPECT_FALSE(running.expired());
    for (int tick = 0; tick < 5; ++tick) timer_->Fire();
    // The change's event arrives between two progress events. The statement still ends with
    // Done(1).
    EXPECT_EQ(recorder_.events, (Log{"Percent(10)", c.change_event, "Percent(55)",
                                     "Done(1,UPDATE FINDEX f REBUILD)"}));
    // The object is let go only after its statement has ended.
    EXPECT_TRUE(running.expired());
    EXPECT_THAT(LogOf("Sarnic2"), IsEmpty());  // polled on its own object only
    EXPECT_FALSE(timer_->Enabled());
    TearDown();
  }
}

}  // namespace
