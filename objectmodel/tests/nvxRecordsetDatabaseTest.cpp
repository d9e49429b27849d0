// The connection and its recordsets on the real engines and real
// databases (SQLite and PostgreSQL): a findex built through the connection,
// searches paged through the recordset, scores, sorting, statements in
// lower case with mixed-case literals, and a background build polled by the
// pumped timer. The score arithmetic and the position checks run with a
// fake search object whose SQL the real database answers.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "core/sharing/LockManager.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "objectmodel/Halmora.h"
#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxError.h"
#include "objectmodel/nvxRecordset.h"
#include "objectmodel/tests/support/EventRecorder.h"
#include "objectmodel/tests/support/FakeEngines.h"
#include "objectmodel/tests/support/Thrown.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/DecimalCommaLocale.h"

namespace {

using nvx_test::DatabaseKind;
using nvx_test::FakeEngines;
using Log = std::vector<std::string>;

constexpr int kRows = 250;

using nvx_test::ThrownNumber;

int64_t IntegerOf(const ado::Value& value) {
  if (const auto* integer = std::get_if<int64_t>(&value)) return *integer;
  if (const auto* text = std::get_if<std::u16string>(&value)) return std::stoll(WideToAnsi(*text));
  ADD_FAILURE() << "not a number";
  return -1;
}

std::string TextOf(const ado::Value& value) {
  const auto* text = std::get_if<std::u16string>(&value);
  return text ? WideToAnsi(*text) : "<not text>";
}

class RecordsetDatabaseTest : public nvx_test::DatabaseTest {
 protected:
  void SetUp() override {
    nvx_test::DatabaseTest::SetUp();
    if (IsSkipped()) return;
    install_.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
    connection_ = nvxConnection::Create();
    connection_->SetConnectionString(AnsiToWide(db_.connection_string));
    connection_->Advise(&recorder_);
  }
  void TearDown() override {
    if (connection_) connection_->Unadvise(&recorder_);
    // Tests that put fakes in place give the real engines back.
    RegisterObjectModelClasses();
  }

  // The table DOCS: row id holds "common" (id % 3) + 1 times, so that the
  // scores differ, and the kind 'Alpha' for even ids, 'ALPHA' for odd ones.
  void MakeDocuments() {
    nvx_test::RunSql(db_, "create table docs (id integer, title varchar(200), kind varchar(20))");
    std::string insert = "insert into docs values ";
    for (int id = 1; id <= kRows; ++id) {
      std::string title = "row" + std::to_string(id);
      for (int repeat = 0; repeat <= id % 3; ++repeat) title += " common";
      insert += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '" + title + "', '" +
                (id % 2 == 0 ? "Alpha" : "ALPHA") + "')";
    }
    nvx_test::RunSql(db_, insert);
  }

  void BuildFindex() {
    MakeDocuments();
    EXPECT_EQ(connection_->Execute(u"CREATE FINDEX docs ON docs title KEY id SCORE PHRASES"),
              nullptr);
  }

  nvx_test::InstallFolder install_;
  std::shared_ptr<nvxConnection> connection_;
  nvx_test::EventRecorder recorder_;
};

TEST_P(RecordsetDatabaseTest, PagesThroughTwoHundredFiftyResults) {
  BuildFindex();
  const auto rs = connection_->Execute(u"SELECT id, title FROM docs WHERE [DOCS = common]");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->TotalRecordCount(), 250);
  EXPECT_EQ(rs->TotalPageCount(), 3);
  EXPECT_EQ(rs->CurrentStartIndex(), 1);
  EXPECT_EQ(rs->CurrentRecordCount(), 100);
  EXPECT_EQ(rs->CurrentPageIndex(), 0);
  EXPECT_EQ(rs->ADORecordSet()->RecordCount(), 100);
  EXPECT_TRUE(rs->get_BOF());
  EXPECT_FALSE(rs->get_EOF());

  rs->MovePrevPage();  // start 1 - 100 becomes 1
  EXPECT_EQ(rs->CurrentStartIndex(), 1);
  rs->MoveNextPage();
  EXPECT_EQ(rs->CurrentStartIndex(), 101);
  EXPECT_EQ(rs->CurrentPageIndex(), 1);
  EXPECT_FALSE(rs->get_BOF());  // a page that starts after row 1
  rs->MoveToPage(2);
  EXPECT_EQ(rs->CurrentStartIndex(), 201);
  EXPECT_EQ(rs->CurrentRecordCount(), 50);
  rs->MoveNextPage();  // past the end: the last page stays
  EXPECT_EQ(rs->CurrentRecordCount(), 0);
  EXPECT_TRUE(rs->get_EOF());
  EXPECT_EQ(rs->CurrentStartIndex(), 201);
  EXPECT_EQ(rs->ADORecordSet()->RecordCount(), 50);
  rs->MoveToPage(0);
  EXPECT_EQ(rs->CurrentStartIndex(), 1);

  // Row by row across the page ends: every key once.
  std::set<int64_t> ids;
  int rows = 0;
  while (!rs->get_EOF()) {
    ids.insert(IntegerOf(rs->Fields(u"ID")));
    ++rows;
    rs->MoveNext();
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kRows);

  rs->SetRecordsToDiplay(0);  // the fetch makes it 1; the page count stays
  EXPECT_EQ(rs->RecordsToDiplay(), 1);
  EXPECT_EQ(rs->TotalPageCount(), 3);
  rs->SetRecordsToDiplay(7);
  EXPECT_EQ(rs->TotalPageCount(), 36);
}

// A search without keys has one page, the database's rows of its
// statement (none here), and no page after it.
TEST_P(RecordsetDatabaseTest, EmptyResultHasAnEmptyFirstPage) {
  BuildFindex();
  const auto rs = connection_->Execute(u"SELECT id FROM docs WHERE [DOCS = nowhere]");
  EXPECT_EQ(rs->TotalRecordCount(), 0);
  EXPECT_EQ(rs->TotalPageCount(), 0);
  EXPECT_EQ(rs->CurrentRecordCount(), 0);
  EXPECT_TRUE(rs->get_EOF());
  EXPECT_TRUE(rs->get_BOF());
  ASSERT_NE(rs->ADORecordSet(), nullptr);
  EXPECT_EQ(rs->ADORecordSet()->RecordCount(), 0);
  rs->MoveNextPage();
  rs->MoveNext();
  EXPECT_EQ(rs->CurrentStartIndex(), 1);
  EXPECT_TRUE(rs->get_EOF());
  EXPECT_EQ(ThrownNumber([&] { rs->Fields(u"id"); }), kErrNoCurrentRow);
}

// A search without keys runs its page as nvxExecute and the command window
// run the statement: the condition a test that no row passes, so COUNT
// counts none, OR and NOT give the database's rows and a misspelt table
// the database's error. The recordset skipped the database, and gave no
// row and no error. Its rows end with the page: no page follows it.
TEST_P(RecordsetDatabaseTest, SearchWithoutKeysGivesTheDatabasesRows) {
  BuildFindex();
  struct NoKeyCase {
    const char* name;
    const char16_t* statement;
    const char* rows;  // the first field of each row, or the failure's table
  };
  const NoKeyCase cases[] = {
      {"CountIsZero", u"SELECT COUNT(*) FROM docs WHERE [DOCS = nowhere]", "0"},
      {"OrGivesTheOtherTestsRows", u"SELECT id FROM docs WHERE [DOCS = nowhere] OR id > 247",
       "248 249 250"},
      {"NotGivesEveryRow", u"SELECT id FROM docs WHERE NOT [DOCS = nowhere] AND id < 4", "1 2 3"},
      {"MissingTableIsTheDatabasesError", u"SELECT id FROM nosuchtable WHERE [DOCS = nowhere]",
       "nosuchtable"},
  };
  const auto printed = [](ado::Recordset& rows) {
    std::string text;
    for (; !rows.get_EOF(); rows.MoveNext()) {
      text += (text.empty() ? "" : " ") + std::to_string(IntegerOf(rows.Fields(0)));
    }
    return text;
  };
  for (const NoKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<nvxRecordset> rs;
    try {
      rs = connection_->Execute(c.statement);
    } catch (const nvxException& failure) {
      const std::string text = WideToAnsi(failure.Description());
      EXPECT_NE(text.find(c.rows), std::string::npos) << text;
      continue;
    }
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->TotalRecordCount(), 0);
    EXPECT_EQ(rs->CurrentRecordCount(), 0);
    ASSERT_NE(rs->StatementRows(), nullptr);
    EXPECT_EQ(printed(*rs->StatementRows()), c.rows);
    std::string rows;
    for (; !rs->get_EOF(); rs->MoveNext()) {
      rows += (rows.empty() ? "" : " ") + std::to_string(IntegerOf(rs->Fields(0)));
    }
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_P(RecordsetDatabaseTest, SortIsKeptForLaterPagesAndScoresFallAlongIt) {
  BuildFindex();
  const auto rs = connection_->Execute(u"SELECT [SCORE], id FROM docs WHERE [DOCS = common]");
  rs->SetSort(u"SCORE, KEY");
  EXPECT_EQ(rs->Sort(), u"SCORE, KEY");
  EXPECT_EQ(rs->CurrentStartIndex(), 1);
  std::vector<int64_t> scores;
  for (int page = 0; page < 2; ++page) {
    for (rs->ADORecordSet()->MoveFirst(); !rs->ADORecordSet()->get_EOF();
         rs->ADORecordSet()->MoveNext()) {
      scores.push_back(IntegerOf(rs->ADORecordSet()->Fields(u"score")));
    }
    if (page == 0) rs->MoveNextPage();
  }
  ASSERT_EQ(scores.size(), 200u);
  EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));
  EXPECT_GT(scores.front(), scores.back());
  rs->MoveToStart();
  const int32_t best = rs->Score();
  EXPECT_GT(best, 0);
  EXPECT_LE(best, 100);
}

TEST_P(RecordsetDatabaseTest, LowerCaseStatementKeepsItsMixedCaseLiteral) {
  BuildFindex();
  const std::u16string statement =
      u"select id, kind from docs where [docs = common] and kind = 'Alpha'";
  const std::u16string given = statement;
  const auto rs = connection_->Execute(given);
  EXPECT_EQ(given, statement);
  EXPECT_EQ(rs->TotalRecordCount(), kRows);
  int rows = 0;
  for (; !rs->get_EOF(); rs->MoveNext()) {
    EXPECT_EQ(IntegerOf(rs->Fields(u"id")) % 2, 0);
    EXPECT_EQ(TextOf(rs->Fields(u"KIND")), "Alpha");
    ++rows;
  }
  EXPECT_EQ(rows, kRows / 2);
}

TEST_P(RecordsetDatabaseTest, BackgroundBuildRaisesProgressThenDoneUnderThePumpedTimer) {
  MakeDocuments();
  const std::u16string statement = u"CREATE FINDEX bg ON docs title KEY id";
  // The build waits for its findex's writer lock (up to 10 s) while a poll
  // sees it running; then the lock is given back and it ends.
  auto held = std::make_unique<CLockManager>("NORVEX_SYNCHRONIZE_CREATEBG");
  held->LockWriter();
  EXPECT_EQ(connection_->Execute(statement, false), nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (recorder_.events.empty() && std::chrono::steady_clock::now() < until) {
    connection_->ProcessEvents(std::chrono::milliseconds(50));
  }
  held.reset();
  ASSERT_FALSE(recorder_.events.empty());
  EXPECT_EQ(recorder_.events.front().rfind("Percent(", 0), 0u) << recorder_.events.front();
  EXPECT_TRUE(connection_->WaitForExecution(std::chrono::seconds(120)));
  ASSERT_GE(recorder_.events.size(), 2u);
  EXPECT_EQ(recorder_.events.back(), "Done(1," + WideToAnsi(statement) + ")");
  for (size_t at = 0; at + 1 < recorder_.events.size(); ++at) {
    EXPECT_EQ(recorder_.events[at].rfind("Percent(", 0), 0u) << recorder_.events[at];
  }
  const auto rs = connection_->Execute(u"SELECT id FROM docs WHERE [BG = common]");
  EXPECT_EQ(rs->TotalRecordCount(), kRows);
}

// A push that fails while a build runs in the background (a server that
// refuses connections: a loopback port bound but not listening) returns at
// once; the build, held by its lock meanwhile, then ends well and is
// reported so.
TEST_P(RecordsetDatabaseTest, FailedPushDuringABackgroundBuildLeavesTheBuildItsEnd) {
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size), 0);
  for (const char* setting : {"client_saport", "client_giport", "client_keport"}) {
    RegistryWrite(setting, std::to_string(ntohs(address.sin_port)));
  }
  MakeDocuments();
  const std::u16string statement = u"CREATE FINDEX bg ON docs title KEY id";
  auto held = std::make_unique<CLockManager>("NORVEX_SYNCHRONIZE_CREATEBG");
  held->LockWriter();
  connection_->Execute(statement, false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (recorder_.events.empty() && std::chrono::steady_clock::now() < until) {
    connection_->ProcessEvents(std::chrono::milliseconds(50));
  }
  EXPECT_NE(ThrownNumber([&] { connection_->SetServer(u"127.0.0.1"); }), 0);
  // Still held here: a push that waited for the build would have failed it.
  held.reset();
  ::close(closed);
  connection_->SetServer();
  EXPECT_TRUE(connection_->WaitForExecution(std::chrono::seconds(120)));
  ASSERT_FALSE(recorder_.events.empty());
  EXPECT_EQ(recorder_.events.back(), "Done(1," + WideToAnsi(statement) + ")");
  for (const std::string& event : recorder_.events) {
    EXPECT_NE(event.rfind("Error(", 0), 0u) << event;
  }
  const auto rs = connection_->Execute(u"SELECT id FROM docs WHERE [BG = common]");
  EXPECT_EQ(rs->TotalRecordCount(), kRows);
}

TEST_P(RecordsetDatabaseTest, BackgroundFailureRaisesOneErrorThenDoneFalse) {
  const std::u16string statement = u"CREATE FINDEX bad ON no_such_table title KEY id";
  connection_->Execute(statement, false);
  EXPECT_TRUE(connection_->WaitForExecution(std::chrono::seconds(120)));
  ASSERT_GE(recorder_.events.size(), 2u);
  EXPECT_EQ(recorder_.events.back(), "Done(0," + WideToAnsi(statement) + ")");
  EXPECT_EQ(recorder_.events[recorder_.events.size() - 2].rfind("Error(", 0), 0u);
  connection_->ProcessEvents(std::chrono::milliseconds(1100));
  EXPECT_EQ(recorder_.events.back(), "Done(0," + WideToAnsi(statement) + ")");
}

TEST_P(RecordsetDatabaseTest, AdoPagesHoldTypedValuesThatOutliveTheirConnection) {
  nvx_test::RunSql(db_,
                   "create table typed (n integer, r double precision, t varchar(20), "
                   "z varchar(20), d timestamp)");
  nvx_test::RunSql(db_, "insert into typed values (7, 2.5, 'Text', NULL, '2001-03-05 09:07:00')");
  nvx_test::RunSql(db_, "insert into typed values (-3, 0.25, '', NULL, NULL)");
  const std::shared_ptr<ado::Connection> ado = connection_->ADOConnection();
  EXPECT_EQ(connection_->ADOConnection(), ado);  // the same string: kept open
  EXPECT_EQ(ado->State(), ado::adStateOpen);
  const auto page = ado->Execute(u"select n, r, t, z, d from typed order by n desc");
  connection_->SetConnectionString(connection_->ConnectionString() + u";");
  EXPECT_EQ(connection_->ADOConnection(), ado);  // reopened on the new string
  ado->Close();

  ASSERT_EQ(page->RecordCount(), 2);
  EXPECT_FALSE(page->get_BOF());
  EXPECT_EQ(page->Fields(u"N"), ado::Value(int64_t{7}));
  EXPECT_EQ(page->Fields(u"r"), ado::Value(2.5));
  EXPECT_EQ(page->Fields(2), ado::Value(std::u16string(u"Text")));
  EXPECT_EQ(page->Fields(u"z"), ado::Value());
  EXPECT_EQ(TextOf(page->Fields(u"D")), "2001-3-5 9:7:0");
  page->MoveNext();
  EXPECT_EQ(page->Fields(0), ado::Value(int64_t{-3}));
  EXPECT_EQ(page->Fields(u"t"), ado::Value(std::u16string()));
  EXPECT_EQ(ThrownNumber([&] { page->Fields(u"missing"); }), kErrFieldNotFound);
  page->MoveNext();
  EXPECT_TRUE(page->get_EOF());
  EXPECT_EQ(ThrownNumber([&] { page->Fields(0); }), kErrNoCurrentRow);
  page->MovePrevious();
  page->MovePrevious();
  page->MovePrevious();
  EXPECT_TRUE(page->get_BOF());
  page->MoveNext();
  EXPECT_EQ(page->Fields(u"n"), ado::Value(int64_t{7}));
}

// "Default" in any case opens the default data store of the connection's
// group, a SQLite file reached through the driver named "SQLite3".
class RecordsetSqliteTest : public RecordsetDatabaseTest {};

TEST_P(RecordsetSqliteTest, DefaultOpensTheDefaultDataStore) {
  const std::string drivers = std::string(::getenv("ODBCSYSINI")) + "/odbcinst.ini";
  std::string driver_line;
  std::ifstream in(drivers);
  for (std::string line; std::getline(in, line);) {
    if (driver_line.empty() && line.rfind("Driver=", 0) == 0) driver_line = line;
  }
  in.close();
  if (install_.ReadFile(drivers).find("[SQLite3]") == std::string::npos) {
    std::ofstream(drivers, std::ios::app) << "\n[SQLite3]\n" << driver_line << "\nDontDLClose=1\n";
  }
  install_.MakeGroup("BOOKS");
  connection_->SetGroupName(u"Books");
  connection_->SetConnectionString(u"dEfAuLt");
  connection_->ADOConnection()->Execute(u"create table stored (n integer)");
  EXPECT_TRUE(std::filesystem::exists(install_.Data() + "BOOKS/DataStore/Default.db"));
}

// ---- With a fake search object ------------------------------------------

struct ScoreCase {
  const char* name;
  const char16_t* sql;
  int32_t best;
  int32_t score;  // expected when error == 0
  int32_t error;
};

const ScoreCase kScoreCases[] = {
    {"HalfRoundsDownToEven", u"select 1 as score", 8, 12, 0},
    {"HalfRoundsUpToEven", u"select 3 as score", 8, 38, 0},
    {"BestScore", u"select 8 as score", 8, 100, 0},
    {"ZeroBestScoreGivesZero", u"select 0 as score", 0, 0, 0},
    {"TextScore", u"select '5' as score", 8, 62, 0},
    {"NotANumber", u"select 'x' as score", 8, 0, kErrTypeMismatch},
    {"NoScoreField", u"select 1 as other", 8, 0, kErrFieldNotFound},
};

// Each case's score read through a search whose engines give its SQL and
// best score.
void ExpectScores(nvxConnection& connection, std::span<const ScoreCase> cases) {
  for (const ScoreCase& c : cases) {
    nvx_test::RegisterFakeEngines();
    FakeEngines().total = 1;
    FakeEngines().num = 1;
    FakeEngines().sql = c.sql;
    FakeEngines().max_score = c.best;
    const auto rs = connection.Execute(u"SELECT [SCORE], id FROM t WHERE [F = x]");
    int32_t score = 0;
    EXPECT_EQ(ThrownNumber([&] { score = rs->Score(); }), c.error) << c.name;
    EXPECT_EQ(score, c.score) << c.name;
  }
}

TEST_P(RecordsetDatabaseTest, ScoreIsAPercentageOfTheBestRoundedHalfToEven) {
  ExpectScores(*connection_, kScoreCases);
}

// A program of one's own with German number formats (a decimal comma) reads
// the numbers that the database gives with a point as numbers, REAL,
// DOUBLE and NUMERIC columns and scores alike.
TEST_P(RecordsetDatabaseTest, NumbersReadWithAPointUnderADecimalCommaLocale) {
  const DecimalCommaLocale german;
  ASSERT_EQ(german.Failure(), "");
  const auto page = connection_->ADOConnection()->Execute(
      u"SELECT 2.5 AS R, CAST(1234.75 AS REAL) AS R2, CAST(-0.125 AS DOUBLE PRECISION) AS R3");
  ASSERT_EQ(page->RecordCount(), 1);
  EXPECT_EQ(page->Fields(u"R"), ado::Value(2.5));
  EXPECT_EQ(page->Fields(u"R2"), ado::Value(1234.75));
  EXPECT_EQ(page->Fields(u"R3"), ado::Value(-0.125));

  const ScoreCase cases[] = {
      {"RealScore", u"select 3.5 as score", 5, 70, 0},
      {"TextScoreWithAPoint", u"select '3.5' as score", 5, 70, 0},
      {"TextScoreWithAnExponent", u"select '35e-1' as score", 5, 70, 0},
      {"TextScoreWithAComma", u"select '3,5' as score", 5, 0, kErrTypeMismatch},
  };
  ExpectScores(*connection_, cases);
}

TEST_P(RecordsetDatabaseTest, PositionArithmeticAndOverflow) {
  nvx_test::RegisterFakeEngines();
  FakeEngines().total = std::numeric_limits<int32_t>::max();
  FakeEngines().num = 1;
  FakeEngines().sql = u"select 1 as id";
  const auto rs = connection_->Execute(u"SELECT id FROM t WHERE [F = x]");
  EXPECT_EQ(rs->TotalPageCount(), 21474837);  // the ceiling
  rs->MoveToPage(1);
  rs->MoveToPage(0);
  EXPECT_EQ(nvx_test::LogOf("Norvex1.GetSql"),
            (Log{"Norvex1.GetSql(1,100)", "Norvex1.GetSql(101,100)", "Norvex1.GetSql(1,100)"}));
  EXPECT_EQ(ThrownNumber([&] { rs->MoveToPage(std::numeric_limits<int32_t>::max() / 10); }),
            kErrOverflow);
  rs->MoveTo(std::numeric_limits<int32_t>::max() - 50);
  EXPECT_EQ(ThrownNumber([&] { rs->MoveNextPage(); }), kErrOverflow);
  EXPECT_EQ(rs->CurrentStartIndex(), std::numeric_limits<int32_t>::max() - 50);
  EXPECT_EQ(nvx_test::LogOf("Norvex1.GetSql").size(), 4u);
}

// The statement's rows come from the page when it starts at row 1 and
// holds every key, without asking the search or the database again; the
// database answered the same SQL twice for every small search.
TEST_P(RecordsetDatabaseTest, StatementRowsReuseAPageThatHoldsEveryKey) {
  struct ReuseCase {
    const char* name;
    int32_t total, num;
    bool next_page;
    Log sql_asked;
  };
  const ReuseCase cases[] = {
      {"EveryKeyOnThePage", 2, 2, false, {"Norvex1.GetSql(1,100)"}},
      {"NoKey", 0, 0, false, {"Norvex1.GetSql(1,100)"}},
      {"MoreKeysThanThePage", 150, 100, false,
       {"Norvex1.GetSql(1,100)", "Norvex1.GetSql(1,150)"}},
      {"APageAfterTheFirst", 2, 2, true,
       {"Norvex1.GetSql(1,100)", "Norvex1.GetSql(101,100)", "Norvex1.GetSql(1,2)"}},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    nvx_test::RegisterFakeEngines();
    FakeEngines().total = c.total;
    FakeEngines().num = c.num;
    FakeEngines().sql = u"select 7 as id union all select 9";
    const auto rs = connection_->Execute(u"SELECT id FROM t WHERE [F = x]");
    rs->MoveNext();
    if (c.next_page) rs->MoveNextPage();
    const std::shared_ptr<ado::Recordset> rows = rs->StatementRows();
    ASSERT_NE(rows, nullptr);
    std::string text;
    for (; !rows->get_EOF(); rows->MoveNext()) {
      text += (text.empty() ? "" : " ") + std::to_string(IntegerOf(rows->Fields(0)));
    }
    EXPECT_EQ(text, "7 9");
    EXPECT_EQ(nvx_test::LogOf("Norvex1.GetSql"), c.sql_asked);
    // The page keeps its row.
    if (!c.next_page) {
      EXPECT_EQ(IntegerOf(rs->Fields(0)), 9);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, RecordsetDatabaseTest,
                         testing::ValuesIn(nvx_test::kAllDatabaseKinds),
                         nvx_test::DatabaseKindName);
INSTANTIATE_TEST_SUITE_P(Sqlite, RecordsetSqliteTest, testing::Values(DatabaseKind::kSqlite),
                         nvx_test::DatabaseKindName);

// The connection composes its user and password into the string that it
// hands each engine object; a value that Windows-1252 cannot hold is
// refused by each of them (system, command, flex data) before it is kept,
// naming the pair and never the character of a password, so that no later
// login uses it with "?" in its place; the connection then lets go of the
// engine object that refused it.
TEST(ConnectionLoginTextTest, EveryEngineRefusesTextBeyondTheCodePage) {
  nvx_test::InstallFolder install;
  install.MakeGroup("PUBLIC");
  RegistryWrite("lock_folder", install.Root() + "/locks");
  const struct {
    const char* name;
    void (*create)(nvxConnection&);
  } engines[] = {
      {"System", [](nvxConnection& c) { c.APISystem(); }},
      {"Command", [](nvxConnection& c) { c.APIBuilder(); }},
      {"FlexData", [](nvxConnection& c) { c.APIFlex(); }},
  };
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.name);
    const std::shared_ptr<nvxConnection> connection = nvxConnection::Create();
    engine.create(*connection);
    connection->SetDSN(u"PGU8");
    const nvxException user =
        nvx_test::ThrownBy([&] { connection->SetUID(u"nvx\u0141"); });
    EXPECT_THAT(WideToUtf8(user.Description()),
                testing::HasSubstr("The connection string given to SetDBConnectionString holds "
                                   "a character that Windows-1252 cannot hold at position 17, "
                                   "in the value of UID"));
    // The engine that refused is made anew with the next string.
    connection->SetUID(u"nvx");
    engine.create(*connection);
    const nvxException password =
        nvx_test::ThrownBy([&] { connection->SetPWD(u"p\u0101ss"); });
    EXPECT_THAT(WideToUtf8(password.Description()), testing::HasSubstr("in the value of PWD"));
    EXPECT_EQ(password.Description().find(u"\u0101"), std::u16string::npos);
  }
}

}  // namespace
