/*
 * Drives CDrStartPoint sessions from start to finish: a session opens a flex-data findex, takes
 * texts as rows (optionally built up through a buffer), and on CloseFindex writes the rows to the
 * database table and publishes the word part. FlexSessionFixture supplies the folder, the database
 * and the sessions. PartEntries reads a published part back as strings of word, key and, when the
 * part stores them, weight and position. The tests cover word, weight and position splitting,
 * sorting across run sizes, the buffer limit, roll-over into a companion, update and rebuild,
 * refusals that must write nothing, SQL-part checks, the writer lock and the trace log.
 */
#include "flexdata/DrStartPoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "builder/SaCmd.h"
#include "core/GlobalDefs.h"
#include "core/tests/support/BlockFiles.h"
#include "core/data/tests/support/TestDatabases.h"
#include "errors/ErrorNumbers.h"
#include "flexdata/DrFIndex.h"
#include "flexdata/DrSort.h"
#include "flexdata/tests/support/FlexSession.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

using nvx_test::CatchThrown;
using nvx_test::PartEntries;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

namespace {

class DrStartPointTest : public testing::Test {
 protected:
  // Opens NEWS (score and phrases, no stemming), adds the rows, closes.
  void Fill(const std::vector<std::u16string>& texts, const char* index = "NEWS",
            int32_t collector = -1) {
    auto session = fixture_.Session();
    // The second-to-last argument is the initial chunk count, which the NoInitialChunk refusal
    // sets to 0.
    session->OpenFindex(index, collector, 1, 1, 0, 0, u"", 1, 0, 1, 1, -1);
    for (const std::u16string& text : texts) session->InsertIntoFindexW(u"'row'", text.c_str());
    session->CloseFindex(1);
  }

  nvx_test::FlexSessionFixture fixture_;
};

struct SegmentCase {
  const char* name;
  std::u16string text;
  std::vector<std::string> entries;  // word, key, weight, position
};

const std::string kLong(250, 'W');

// Example: in "red car#5#blue car" the first segment gives RED at position 1 and CAR at 2, both
// with weight 1. "#5#" sets weight 5 for what follows, and positions restart, so BLUE is at 1 and
// CAR at 2. The other cases show when a number after "#" stays a word instead: at the start, as
// zero, or with ten digits.
const SegmentCase kSegmentCases[] = {
    {"WeightSetsFollowingSegments", u"red car#5#blue car",
     {"BLUE 1 5 1", "CAR 1 1 2", "CAR 1 5 2", "RED 1 1 1"}},
    {"LeadingNumberIsAWord", u"5#abc", {"#ABC 1 1 1", "5 1 1 1"}},
    {"NumberAfterWeightIsAWord", u"a#5#7#b", {"#B 1 5 1", "7 1 5 1", "A 1 1 1"}},
    {"ZeroIsNoWeight", u"a#0", {"#0 1 1 1", "A 1 1 1"}},
    {"LoneHashZeroIsTheWordZero", u"#0", {"0 1 1 1"}},
    {"TenDigitsAreNoWeight", u"a#1234567890", {"#1234567890 1 1 1", "A 1 1 1"}},
    {"EmptySegmentsVanish", u"a##9#b", {"A 1 1 1", "B 1 9 1"}},
    {"LongWordKeepsItsFirst199", AnsiToWide(kLong), {std::string(199, 'W') + " 1 1 1"}},
    {"StopWordsTakeNoPosition", u"the red the car", {"CAR 1 1 2", "RED 1 1 1"}},
};

class SegmentTest : public DrStartPointTest, public testing::WithParamInterface<SegmentCase> {};

TEST_P(SegmentTest, WordsWeightsAndPositions) {
  // "the" is the only stop word, written before each case so that StopWordsTakeNoPosition can rely
  // on it.
  fixture_.WriteRules("stops.txt", u"the");
  Fill({GetParam().text});
  // Keys start behind chunk 0's ... the first chunk is 0: key 1.
  EXPECT_THAT(PartEntries(fixture_.Folder().Settings(), "NEWS"),
              ElementsAreArray(GetParam().entries));
}

INSTANTIATE_TEST_SUITE_P(Texts, SegmentTest, testing::ValuesIn(kSegmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A findex built from a table is no flex data: handing texts in under its
// name is refused with a message naming it, and the findex and the table
// stay as they were. The hand-in was accepted and its close published a
// part whose rows it then deleted as the old part's: every call succeeded,
// the table held no row and searches found nothing.
TEST_F(DrStartPointTest, HandInUnderTheNameOfATableFindexIsRefused) {
  nvx_test::RunSql(fixture_.Database(), "insert into NEWS values ('brown fox', 7, 0, 'then')");
  CGlobalDefs& settings = fixture_.Folder().Settings();
  CSaCmd builder(settings);
  builder.ExecuteW(
      AnsiToWide("SET CONNECTIONSTRING \"" + fixture_.Database().connection_string + "\"")
          .c_str());
  // Builds a findex named NEWS from the table's BODY column, keyed by Repository_ID, so the name
  // belongs to a table findex.
  builder.ExecuteW(u"CREATE FINDEX NEWS ON NEWS BODY KEY Repository_ID");
  const std::vector<std::string> entries = PartEntries(settings, "NEWS");
  ASSERT_THAT(entries, ElementsAre("BROWN 7", "FOX 7"));

  // Each of the three ways of opening a part is tried under the table findex's name, each in its
  // own session.
  const std::pair<const char*, std::function<void(CDrStartPoint&)>> opens[] = {
      {"OpenFindex",
       [](CDrStartPoint& session) {
         session.OpenFindex("news", -1, 1, 1, 0, 0, u"", 1, 0, 1, 1, -1);
       }},
      {"OpenFindexForRebuild",
       [](CDrStartPoint& session) { session.OpenFindexForRebuild("NEWS", -1, -1); }},
      {"OpenFindexForUpdate",
       [](CDrStartPoint& session) { session.OpenFindexForUpdate("NEWS", -1); }},
  };
  for (const auto& named_open : opens) {
    SCOPED_TRACE(named_open.first);
    auto session = fixture_.Session();
    // The insert and the close are inside the catch as well, so the refusal may come at any of the
    // three steps, but its message must name the index.
    EXPECT_THAT(CatchThrown([&] {
                  named_open.second(*session);
                  session->InsertIntoFindexW(u"'row'", u"quick hare");
                  session->CloseFindex(1);
                }).text,
                HasSubstr("NEWS is a findex built from a table, not flex data"));
  }
  // Neither the findex's entries nor the table's single row may change after the three attempts.
  EXPECT_EQ(PartEntries(settings, "NEWS"), entries);
  EXPECT_EQ(nvx_test::CountRows(fixture_.Database(), "NEWS"), 1);
}

TEST_F(DrStartPointTest, RowsGoToTheTableWithKeyChunkAndCollector) {
  // Collector 7 tags both rows, which get keys 1 and 2 in chunk 0; the part's file names carry the
  // _R_7 suffix.
  Fill({u"one", u"two"}, "COLL", 7);
  EXPECT_EQ(nvx_test::CountRows(fixture_.Database(), "COLL where collector = 7"), 2);
  EXPECT_EQ(nvx_test::CountRows(fixture_.Database(),
                                "COLL where Repository_ID = 2 and repository_chunk_id = 0"),
            1);
  EXPECT_THAT(fixture_.PartFiles(), ElementsAre("COLL_R_7.fst", "COLL_R_7.sdx"));
}

// 2000 entries, of an 8-bit part (the text sort) and of a UTF-16 part (the
// entry sort): with runs of 2000 one full run and an empty one, merged in
// one pass; with runs of 3, 667 runs merged in two passes. Either way the
// entries come out by word, then key.
TEST_F(DrStartPointTest, EntriesSortByWordThenKeyWhateverTheRuns) {
  // Expected entries mirror the loop below: word w of row r is W followed by (7r + 13w) mod 50,
  // under key r + 1. For example, row 0 word 1 gives "W13 1" and row 1 word 0 gives "W7 2".
  std::vector<std::string> expected;
  for (int row = 0; row < 100; ++row) {
    for (int word = 0; word < 20; ++word) {
      expected.push_back("W" + std::to_string((row * 7 + word * 13) % 50) + " " +
                         std::to_string(row + 1));
    }
  }
  // Without phrases a key is kept once per word.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    const auto word = [](const std::string& s) { return s.substr(0, s.find(' ')); };
    const auto key = [](const std::string& s) { return std::stoi(s.substr(s.find(' ') + 1)); };
    // Words compare as strings, so W13 sorts before W7; keys compare as numbers, so 9 comes before
    // 10.
    return word(a) != word(b) ? word(a) < word(b) : key(a) < key(b);
  });
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  // Four sessions: 8-bit and UTF-16 parts, each with runs of 2000 and runs of 3.
  for (const auto& [unicode, run_size] : {std::pair{0, 2000}, {0, 3}, {1, 2000}, {1, 3}}) {
    auto session = fixture_.Session();
    session->SetRunSize(run_size);
    // The sixth argument, set from unicode, picks a UTF-16 part; score and phrases are off, so
    // entries are just word and key.
    session->OpenFindex("NEWS", -1, 0, 0, 0, unicode, u"", 1, 0, 1, 1, -1);
    for (int row = 0; row < 100; ++row) {
      std::u16string text;
      for (int word = 0; word < 20; ++word) {
        text += AnsiToWide("W" + std::to_string((row * 7 + word * 13) % 50)) + u" ";
      }
      session->InsertIntoFindexW(u"'x'", text.c_str());
    }
    session->CloseFindex(1);
    std::vector<std::string> entries = PartEntries(session->Settings(), "NEWS");
    // The rebuilt part has new keys: compare keys relative to the first.
    const int32_t first = std::stoi(entries.front().substr(entries.front().find(' ') + 1));
    for (std::string& entry : entries) {
      const size_t blank = entry.find(' ');
      entry = entry.substr(0, blank) + " " +
              std::to_string(std::stoi(entry.substr(blank + 1)) - first + 1);
    }
    EXPECT_EQ(entries, expected) << "runs of " << run_size << ", UTF-16 " << unicode;
  }
}

TEST_F(DrStartPointTest, PendingTextJoinsTheNextRow) {
  auto session = fixture_.Session();
  session->OpenFindex("NEWS", -1, 0, 1, 0, 0, u"", 1, 0, 1, 1, -1);
  // The two buffered texts join the next row: key 1 holds HELLO at position 1 and WORLD at 2, and
  // "!" adds no word. The following row, "again", gets key 2 alone, so the buffer was emptied.
  session->InsertIntoBufferW(u"Hello ");
  session->InsertIntoBufferW(u"World");
  session->InsertIntoFindexW(u"'x'", u"!");
  session->InsertIntoFindexW(u"'y'", u"again");
  session->CloseFindex(1);
  EXPECT_THAT(PartEntries(session->Settings(), "NEWS"),
              ElementsAre("AGAIN 2 1", "HELLO 1 1", "WORLD 1 2"));
}

// Buffered texts were kept without bound. A text that would take the
// buffer past the setting is refused whole; the part stays open and what
// was buffered before goes into the next row.
TEST_F(DrStartPointTest, BufferBeyondItsSettingIsRefusedAndWhatItHeldStays) {
  RegistryWrite(kSettingFlexMaxBufferBytes, "1000000");
  auto session = fixture_.Session();
  session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
  // 300,000 bytes each in UTF-16: three fit, a fourth does not.
  const std::u16string piece = u"alpha " + std::u16string(149994, u'x') + u" ";
  for (int count = 0; count < 3; ++count) session->InsertIntoBufferW(piece.c_str());
  const auto thrown = CatchThrown([&] { session->InsertIntoBufferW(piece.c_str()); });
  EXPECT_EQ(thrown.number, kErrLimit);
  EXPECT_THAT(thrown.text, HasSubstr("The text buffered for the next row would exceed 1000000 "
                                     "bytes, the limit of the setting flex_max_buffer_bytes"));
  EXPECT_TRUE(session->IsOpen());
  session->InsertIntoFindexW(u"'x'", u"omega");
  session->CloseFindex(1);
  std::vector<std::string> entries = PartEntries(session->Settings(), "NEWS");
  // The long X words are left out of the comparison. ALPHA appears once because the three buffered
  // pieces and "omega" all land in row key 1.
  std::erase_if(entries, [](const std::string& entry) { return entry[0] == 'X'; });
  EXPECT_THAT(entries, ElementsAre("ALPHA 1", "OMEGA 1"));
}

TEST_F(DrStartPointTest, RollOverContinuesInACompanionPublishedWithThePart) {
  auto session = fixture_.Session();
  session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
  // Rows 1 to 10,000 fill chunk 0. Row 10,001 goes to chunk 1 and into the companion NEWS_ADD_1,
  // which is why that part holds only "LAST 10001".
  for (int row = 1; row <= 10001; ++row) {
    session->InsertIntoFindexW(u"'x'", row == 10001 ? u"last" : u"word");
  }
  session->CloseFindex(1);
  EXPECT_THAT(fixture_.PartFiles(),
              ElementsAre("NEWS.fst", "NEWS.sdx", "NEWS_ADD_1.fst", "NEWS_ADD_1.sdx"));
  EXPECT_THAT(PartEntries(session->Settings(), "NEWS_ADD_1"), ElementsAre("LAST 10001"));
  EXPECT_EQ(nvx_test::CountRows(fixture_.Database(), "NEWS"), 10001);
  EXPECT_EQ(nvx_test::CountRows(fixture_.Database(), "NEWS where repository_chunk_id = 1"), 1);
}

TEST_F(DrStartPointTest, UpdateAddsRowsAndRebuildReplacesThePart) {
  // Fill leaves one row, key 1, holding OLD at position 1 and WORDS at 2, with score and phrases
  // on.
  Fill({u"old words"});
  {
    auto session = fixture_.Session();
    // The update keeps the existing part and adds key 2, giving "NEW 2 1 1" alongside the old
    // entries.
    session->OpenFindexForUpdate("NEWS", -1);
    session->InsertIntoFindexW(u"'x'", u"new");
    session->CloseFindex(1);
  }
  EXPECT_THAT(PartEntries(fixture_.Folder().Settings(), "NEWS"),
              ElementsAre("NEW 2 1 1", "OLD 1 1 1", "WORDS 1 1 2"));
  EXPECT_EQ(nvx_test::CountRows(fixture_.Database(), "NEWS"), 2);
  {
    auto session = fixture_.Session();
    // The rebuild replaces the part on a new chunk whose first key is 10001; the old row leaves
    // the table and no companion file remains.
    session->OpenFindexForRebuild("NEWS", -1, -1);
    session->InsertIntoFindexW(u"'x'", u"fresh");
    session->CloseFindex(1);
  }
  // A new chunk: the old rows and their chunk are gone.
  EXPECT_THAT(PartEntries(fixture_.Folder().Settings(), "NEWS"), ElementsAre("FRESH 10001 1 1"));
  EXPECT_EQ(nvx_test::CountRows(fixture_.Database(), "NEWS"), 1);
  EXPECT_THAT(fixture_.PartFiles(), ElementsAre("NEWS.fst", "NEWS.sdx"));
}

TEST_F(DrStartPointTest, RebuildKeepsAUtf16PartUtf16) {
  {
    auto session = fixture_.Session();
    // The sixth argument 1 makes this part UTF-16.
    session->OpenFindex("NEWS", -1, 0, 0, 0, 1, u"", 1, 0, 1, 1, -1);
    session->InsertIntoFindexW(u"'x'", u"\u0436uk");
    session->CloseFindex(1);
  }
  auto session = fixture_.Session();
  session->OpenFindexForRebuild("NEWS", -1, -1);
  session->InsertIntoFindexW(u"'x'", u"\u0436ar");
  session->CloseFindex(1);
  CDrFIndex files(&session->Settings());
  files.OpenIndex("NEWS", kDrFindexReadOnly);
  // The rebuild is not told the width, yet the replaced part keeps the wide index type.
  EXPECT_EQ(files.Header().IndexType, kValueWStr);
  files.CloseFiles();
  EXPECT_THAT(PartEntries(session->Settings(), "NEWS"), ElementsAre("?AR 10001"));
}

TEST_F(DrStartPointTest, DestructorClosesAnOpenPart) {
  {
    auto session = fixture_.Session();
    session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
    // The session goes out of scope with the part still open; the destructor's close is what
    // publishes "KEPT 1".
    session->InsertIntoFindexW(u"'x'", u"kept");
  }
  EXPECT_THAT(PartEntries(fixture_.Folder().Settings(), "NEWS"), ElementsAre("KEPT 1"));
}

// A failing row rolls the whole close back: no rows, no part, no files.
TEST_F(DrStartPointTest, FailedInsertLeavesNoRowsAndNoPart) {
  // Runs once against the real table and once against a table that does not exist.
  for (const char* table : {"NEWS", "MISSING"}) {
    auto session = fixture_.Session();
    session->OpenFindex(table, -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
    session->InsertIntoFindexW(u"'a'", u"one");
    // This row's SQL part carries an extra value, so its insert fails when the close writes the
    // rows.
    session->InsertIntoFindexW(u"'b', 'too many'", u"two");
    session->InsertIntoFindexW(u"'c'", u"three");
    const auto thrown = CatchThrown([&] { session->CloseFindex(1); });
    EXPECT_FALSE(thrown.text.empty()) << table;
    EXPECT_FALSE(session->IsOpen());
    EXPECT_EQ(nvx_test::CountRows(fixture_.Database(), "NEWS"), 0) << table;
    EXPECT_THAT(fixture_.PartFiles(), ElementsAre()) << table;
  }
}

struct RefusalCase {
  const char* name;
  std::function<void(CDrStartPoint&)> call;
  const char* message;
};

// Each case's fragment is what the message must contain. For example, UpdateOfMissingPart asks for
// collector 3's part, named NEWS_R_3, which was never built.
const RefusalCase kRefusals[] = {
    {"OpenWhileOpen",
     [](CDrStartPoint& s) {
       s.OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
       s.OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
     },
     "already open"},
    {"UpdateWhileOpen",
     [](CDrStartPoint& s) {
       s.OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
       s.OpenFindexForUpdate("NEWS", -1);
     },
     "already open"},
    {"NoInitialChunk",
     [](CDrStartPoint& s) { s.OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 0, -1); },
     "InitialChunkCount"},
    {"IndexNameWithSlash",
     [](CDrStartPoint& s) { s.OpenFindex("../NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1); },
     "NEWS"},
    {"IndexNameNoSqlName",
     [](CDrStartPoint& s) { s.OpenFindexForUpdate("NEWS values(1);", -1); }, "table name"},
    {"GroupWithDots", [](CDrStartPoint& s) { s.SetGroup(".."); }, ".."},
    {"MissingGroup", [](CDrStartPoint& s) { s.SetGroup("NOGROUP"); }, "The group does not exist"},
    {"InsertWithoutPart", [](CDrStartPoint& s) { s.InsertIntoFindexW(u"'x'", u"y"); },
     "Index not open"},
    {"BufferWithoutPart", [](CDrStartPoint& s) { s.InsertIntoBufferW(u"y"); }, "Index not open"},
    {"CloseWithoutPart", [](CDrStartPoint& s) { s.CloseFindex(1); }, "No open index"},
    {"UpdateOfMissingPart", [](CDrStartPoint& s) { s.OpenFindexForUpdate("NEWS", 3); }, "NEWS_R_3"},
    {"DeleteFromPath", [](CDrStartPoint& s) { s.DeleteFromFindex("a/b", 1); }, "a/b"},
};

class RefusalTest : public DrStartPointTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedWithAClearMessageAndNothingWritten) {
  auto session = fixture_.Session();
  const auto thrown = CatchThrown([&] { GetParam().call(*session); });
  EXPECT_THAT(thrown.text, HasSubstr(GetParam().message));
  // rfind(prefix, 0) can only match at position 0, so this checks that no part file name starts
  // with NEWS.
  for (const std::string& file : fixture_.PartFiles()) EXPECT_EQ(file.rfind("NEWS", 0), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A row whose SQL part holds ";" outside quotes is refused; the part stays
// open and its other rows are kept.
TEST_F(DrStartPointTest, SqlPartWithStatementEndIsRefusedAndThePartStaysOpen) {
  auto session = fixture_.Session();
  session->OpenFindex("NEWS", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
  // A ";" inside quotes is accepted, and the row is kept.
  session->InsertIntoFindexW(u"'semi;colon'", u"quoted");
  const auto thrown =
      CatchThrown([&] { session->InsertIntoFindexW(u"'x'); drop table NEWS; --", u"bad"); });
  // The message must quote the offending ";".
  EXPECT_THAT(thrown.text, HasSubstr("\";\""));
  EXPECT_TRUE(session->IsOpen());
  session->CloseFindex(1);
  EXPECT_EQ(nvx_test::CountRows(fixture_.Database(), "NEWS where body = 'semi;colon'"), 1);
  EXPECT_THAT(PartEntries(session->Settings(), "NEWS"), ElementsAre("QUOTED 1"));
}

TEST(SqlPartTest, StatementEndOutsideQuotesIsRefusedWhicheverWayBackslashesRead) {
  const struct {
    const char16_t* sql_part;
    bool refused;
  } kCases[] = {
      {u"'semi;colon'", false},
      {u"'it''s; fine', 2", false},
      {u"\"a;b\"", false},
      {u"'back\\slash'", false},
      {u"'x'); drop table NEWS; --", true},
      {u"1;", true},
      {u"'a\\' ; '", true},                          // standard: the quote ends at \'
      {u"E'\\'', 1); drop table t; --'", true},      // escaping: \' stays inside
  };
  for (const auto& c : kCases) {
    // A case counts as refused when CheckSqlPart throws any text. The last two cases put the ";"
    // outside quotes under one of the two readings of backslash before a quote.
    const auto thrown = CatchThrown([&] { CDrSort::CheckSqlPart(c.sql_part); });
    EXPECT_EQ(!thrown.text.empty(), c.refused) << WideToAnsi(c.sql_part);
  }
}

TEST_F(DrStartPointTest, UpdateHoldsTheWriterLockUntilClosed) {
  Fill({u"one"});
  auto session = fixture_.Session();
  // Opening for update takes the writer lock on the part and keeps it while the part is open.
  session->OpenFindexForUpdate("NEWS", -1);
  CLockManager other;
  other.SetLockName("PUBLIC", "NEWS", 2, 0);
  // A second manager's writer lock on the same name fails while the update is open; once it
  // closes, the lock is taken with nothing thrown.
  EXPECT_EQ(CatchThrown([&] { other.LockWriter(); }).number, 42);
  session->CloseFindex(1);
  EXPECT_EQ(CatchThrown([&] { other.LockWriter(); }).text, "");
}

TEST_F(DrStartPointTest, TraceNamesSourceAndUserButNeverThePassword) {
  // The trace level is read from traceStat.log in the log folder under the home setting.
  std::string log = RegistryRead("home").value_or("");
  if (!log.empty() && log.back() != '/') log += '/';
  log += "log/";
  std::filesystem::create_directories(log);
  // Level 3 turns tracing on for the session below; it is reset to 0 afterwards so later tests are
  // not traced.
  std::ofstream(log + "traceStat.log") << "TRACE LEVEL 3";
  {
    CDrStartPoint session;
    // Credentials are passed two ways: as separate source, user and password, and inside a
    // connection string. The last connect points the session at the test database that the open
    // and close use.
    session.ConnectToDatabase("FlexSource", "flexuser", "pw-secret-7");
    session.ConnectToDatabase("DSN=x;UID=u;PWD=other-secret;", "shown");
    session.ConnectToDatabase(fixture_.Database().connection_string.c_str(), "test");
    session.OpenFindex("NEWS", -1, 1, 1, 1, 0, u"", 1, 0, 1, 1, -1);
    session.InsertIntoFindexW(u"'x'", u"traced words");
    session.CloseFindex(1);
  }
  std::ofstream(log + "traceStat.log") << "TRACE LEVEL 0";
  // The flex-data library's trace files (one per program).
  std::string trace;
  for (const auto& entry : std::filesystem::directory_iterator(log)) {
    // Only the flex-data library's files, whose names start with trace_DRLIB, are read.
    if (entry.path().filename().string().rfind("trace_DRLIB", 0) == 0) {
      trace += nvx_test::InstallFolder::ReadFile(entry.path().string());
    }
  }
  EXPECT_THAT(trace, HasSubstr("**Starting New DRLIB Trace Session**"));
  EXPECT_THAT(trace, HasSubstr("FlexSource"));
  EXPECT_THAT(trace, HasSubstr("flexuser"));
  // Neither password may appear, whether it was passed on its own or inside a connection string.
  EXPECT_THAT(trace, testing::Not(HasSubstr("pw-secret-7")));
  EXPECT_THAT(trace, testing::Not(HasSubstr("other-secret")));
}

}  // namespace
