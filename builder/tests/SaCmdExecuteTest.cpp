// Statement execution against real findex and order files and a real SQLite
// database: which findex or companion an update builds, the errors that
// leave stored files alone, empty sources and the statement locks.
#include "builder/SaCmd.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builder/SaDelete.h"
#include "builder/SaFIndex.h"
#include "builder/SaOrder.h"
#include "builder/tests/support/FindexFolder.h"
#include "core/sharing/LockManager.h"
#include "core/data/tests/support/TestDatabases.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/tests/support/ChildProcess.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

struct Outcome {
  int number = 0;
  std::string text;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.number << ": " << outcome.text;
}

// The counters of a stored findex, as an update reads them.
struct Stored {
  int32_t count = 0;
  int32_t key_count = 0;
  int32_t sort_max = 0;
  bool operator==(const Stored&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Stored& stored) {
  return out << "{count " << stored.count << ", keys " << stored.key_count << ", sort max "
             << stored.sort_max << "}";
}

class SaCmdExecuteTest : public testing::Test {
 protected:
  SaCmdExecuteTest() : db_(nvx_test::FreshSqliteDatabase()) {
    std::filesystem::create_directories(folder_.Indexes() + "../Orders");
    nvx_test::RunSql(db_, "create table docs (id integer, title varchar(200), n integer)");
    Settings().SetDBConnectionString(db_.connection_string.c_str(), "");
  }

  CGlobalDefs& Settings() { return folder_.Settings(); }

  Outcome Run(const std::u16string& statements) {
    CSaCmd command(Settings());
    try {
      command.Execute(statements.c_str());
    } catch (CException& caught) {
      return {caught.GetNumber(), WideToAnsi(caught.GetErrorString(200))};
    }
    return {};
  }

  // Rows first..last, each with the single word "W<id>" (one word entry).
  void AddRows(int first, int last) {
    nvx_test::RunSql(db_, "insert into docs with recursive c(x) as (select " +
                              std::to_string(first) + " union all select x + 1 from c where x < " +
                              std::to_string(last) + ") select x, 'w' || x, x from c");
  }

  std::optional<Stored> Findex(const std::string& name) {
    CSaFIndex findex(Settings());
    try {
      findex.OpenIndex(name.c_str(), kFindexReadOnly);
    } catch (const CException&) {
      return std::nullopt;
    }
    const CIndexHeader& header = findex.Header();
    return Stored{header.Count, header.KeyCount, header.SortMax};
  }

  // Whether the statement lock can be taken at once (a held one waits).
  static bool LockIsFree(const std::string& name) {
    CLockManager lock(name.c_str());
    lock.LockWriter();
    return lock.GetWriterFlag() == 1;
  }

  nvx_test::FindexFolder folder_;
  nvx_test::TestDatabase db_;
};

constexpr char16_t kCreateDocs[] = u"CREATE FINDEX docs ON docs title KEY id";

// An account outside the installation's group, on a data folder that
// only the group may enter (2770), is told at SET GROUP that it is not of
// the group and how an administrator adds it, not that the group does not
// exist.
TEST_F(SaCmdExecuteTest, AnAccountOutsideTheGroupIsToldHowToJoinIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  constexpr gid_t kInstallationGroup = 4240;
  constexpr uid_t kOutsider = 4243;
  const std::filesystem::path data_path =
      std::filesystem::weakly_canonical(folder_.Indexes() + "../..");
  const std::string data = data_path.string();
  const std::string root = data_path.parent_path().string();
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chown(data.c_str(), 0, kInstallationGroup), 0);
  ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
  const std::string said = root + "/said";
  std::ofstream(said).close();
  ASSERT_EQ(::chmod(said.c_str(), 0666), 0);
  ChildProcess outsider([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOutsider) != 0 || ::setuid(kOutsider) != 0) {
      return false;
    }
    std::ofstream(said) << Run(u"SET GROUP public").text;
    return true;
  });
  ASSERT_EQ(outsider.Reply(), 'y');
  outsider.Finish();
  const std::string text = folder_.Read(said);
  EXPECT_THAT(text, testing::HasSubstr("as the account 4243, which is not of the installation's "
                                       "group 4240 (every account that uses the installation "
                                       "must belong to it: usermod -aG 4240 4243"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("does not exist")));
}

// The chain of companions: a findex below 2000 entries is rebuilt, a full
// one gets companion 1, a full companion the next, a missing companion
// takes the rows after the findex before it.
TEST_F(SaCmdExecuteTest, UpdateChoosesFindexOrCompanionByCount) {
  AddRows(1, 1999);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  EXPECT_EQ(Findex("DOCS"), (Stored{1999, 1999, 1999}));

  AddRows(2000, 2000);
  ASSERT_EQ(Run(u"update findex docs").number, 0);
  EXPECT_EQ(Findex("DOCS"), (Stored{2000, 2000, 2000})) << "1999 entries: rebuilt";
  EXPECT_FALSE(Findex("DOCS_ADD_1"));

  AddRows(2001, 4000);
  ASSERT_EQ(Run(u"UPDATE FINDEX docs").number, 0);
  EXPECT_EQ(Findex("DOCS"), (Stored{2000, 2000, 2000}));
  EXPECT_EQ(Findex("DOCS_ADD_1"), (Stored{2000, 2000, 4000}));

  AddRows(4001, 4100);
  ASSERT_EQ(Run(u"UPDATE FINDEX docs ON docs title KEY id").number, 0);
  EXPECT_EQ(Findex("DOCS_ADD_2"), (Stored{100, 100, 4100}));

  AddRows(4101, 4105);
  ASSERT_EQ(Run(u"UPDATE FINDEX docs").number, 0);
  EXPECT_EQ(Findex("DOCS_ADD_1"), (Stored{2000, 2000, 4000}));
  EXPECT_EQ(Findex("DOCS_ADD_2"), (Stored{105, 105, 4105})) << "rows above companion 1";

  std::filesystem::remove(folder_.Path("DOCS_ADD_1.sdx"));
  ASSERT_EQ(Run(u"UPDATE FINDEX docs").number, 0);
  EXPECT_EQ(Findex("DOCS_ADD_1"), (Stored{2105, 2105, 4105})) << "rows above the findex";

  ASSERT_EQ(Run(u"UPDATE FINDEX docs REBUILD").number, 0);
  EXPECT_EQ(Findex("DOCS"), (Stored{4105, 4105, 4105}));
  EXPECT_THAT(folder_.Files(), ElementsAre("DOCS.fst", "DOCS.sdx"));
}

// A companion that exists but does not open (damaged) fails the update
// with its error: it is not taken for an empty one and rebuilt over, which
// would put its keys into two companions.
TEST_F(SaCmdExecuteTest, UnreadableCompanionFailsTheUpdate) {
  AddRows(1, 2000);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  AddRows(2001, 4000);
  ASSERT_EQ(Run(u"UPDATE FINDEX docs").number, 0);
  AddRows(4001, 4010);
  ASSERT_EQ(Run(u"UPDATE FINDEX docs").number, 0);
  ASSERT_EQ(Findex("DOCS_ADD_2"), (Stored{10, 10, 4010}));
  {
    std::ofstream damage(folder_.Path("DOCS_ADD_1.sdx"), std::ios::binary | std::ios::trunc);
    damage << std::string(4096 * 2, 'x');
  }
  AddRows(4011, 4020);
  const Outcome outcome = Run(u"UPDATE FINDEX docs");
  EXPECT_EQ(outcome.number, kErrIndex) << outcome;
  EXPECT_EQ(Findex("DOCS_ADD_2"), (Stored{10, 10, 4010}));
  EXPECT_TRUE(folder_.Read(folder_.Path("DOCS_ADD_1.sdx")) == std::string(4096 * 2, 'x'))
      << "the damaged companion was built over";
}

// Other SCORE or PHRASES options than stored: error 10, files untouched,
// lock given back.
TEST_F(SaCmdExecuteTest, OtherFindexKindFailsWith10AndLeavesFindexIntact) {
  AddRows(1, 3);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  const std::string block = folder_.Read(folder_.Path("DOCS.sdx"));
  const std::string data = folder_.Read(folder_.Path("DOCS.fst"));
  AddRows(4, 6);
  for (const char16_t* statement : {u"UPDATE FINDEX docs ON docs title KEY id SCORE",
                                    u"UPDATE FINDEX docs ON docs title KEY id PHRASES REBUILD"}) {
    SCOPED_TRACE(WideToAnsi(statement));
    const Outcome outcome = Run(statement);
    EXPECT_EQ(outcome.number, kErrFindexTypesDiffer) << outcome;
    EXPECT_THAT(outcome.text, testing::HasSubstr("FIndex types do not match"));
    EXPECT_EQ(folder_.Read(folder_.Path("DOCS.sdx")), block);
    EXPECT_EQ(folder_.Read(folder_.Path("DOCS.fst")), data);
    EXPECT_THAT(folder_.Files(), ElementsAre("DOCS.fst", "DOCS.sdx"));
    EXPECT_TRUE(LockIsFree("NORVEX_SYNCHRONIZE_CREATEDOCS"));
  }
  // The same options as stored update it.
  ASSERT_EQ(Run(u"UPDATE FINDEX docs ON docs title KEY id REBUILD").number, 0);
  EXPECT_EQ(Findex("DOCS")->count, 6);
}

TEST_F(SaCmdExecuteTest, MissingFindexFailsUnlessTheStatementDefinesARebuild) {
  AddRows(1, 3);
  EXPECT_EQ(Run(u"CREATE FINDEX docs").number, kErrFindexNotExist);
  EXPECT_EQ(Run(u"UPDATE FINDEX docs ON docs title KEY id").number, kErrFindexNotExist);
  EXPECT_THAT(folder_.Files(), IsEmpty());
  ASSERT_EQ(Run(u"UPDATE FINDEX docs ON docs title KEY id REBUILD").number, 0);
  EXPECT_EQ(Findex("DOCS"), (Stored{3, 3, 3}));
}

TEST_F(SaCmdExecuteTest, ShortFormRebuildUsesStoredDefinition) {
  AddRows(1, 2);
  ASSERT_EQ(Run(u"CREATE FINDEX docs ON docs title KEY id SCORE").number, 0);
  AddRows(3, 5);
  ASSERT_EQ(Run(u"CREATE FINDEX docs").number, 0);
  EXPECT_EQ(Findex("DOCS"), (Stored{5, 5, 5}));
  // Stored with SCORE: the long form must say SCORE too.
  EXPECT_EQ(Run(u"UPDATE FINDEX docs ON docs title KEY id").number, kErrFindexTypesDiffer);
}

// An empty source is no failure: a findex built from it exists and holds
// nothing, and a rebuild after every row went keeps none of the old ones
// (nor their deleted keys and companions). A source that cannot be read is
// a failure, never taken for an empty one.
TEST_F(SaCmdExecuteTest, EmptySourceSucceedsAndFailedReadFails) {
  EXPECT_EQ(Run(kCreateDocs).number, 0);
  EXPECT_EQ(Findex("DOCS"), (Stored{0, 0, 0}));
  AddRows(1, 2001);
  ASSERT_EQ(Run(u"CREATE FINDEX docs; DELETE FROM FINDEX docs 3").number, 0);
  AddRows(2002, 2003);
  ASSERT_EQ(Run(u"UPDATE FINDEX docs").number, 0);
  nvx_test::RunSql(db_, "delete from docs");
  EXPECT_EQ(Run(u"UPDATE FINDEX docs").number, 0) << "no new rows: nothing to add";
  EXPECT_EQ(Findex("DOCS_ADD_1"), (Stored{2, 2, 2003}));
  EXPECT_EQ(Run(u"UPDATE FINDEX docs REBUILD").number, 0);
  EXPECT_EQ(Findex("DOCS"), (Stored{0, 0, 0}));
  EXPECT_THAT(folder_.Files(), ElementsAre("DOCS.fst", "DOCS.sdx"));
  std::filesystem::remove(folder_.Path("DOCS.fst"));
  std::filesystem::remove(folder_.Path("DOCS.sdx"));
  // A new order finds its type from the first row: none, no order.
  EXPECT_EQ(Run(u"CREATE ORDER byn ON docs n KEY id").number, 0);
  EXPECT_EQ(Run(u"CREATE ORDER bytitle ON docs title KEY id").number, 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Indexes() + "../Orders"));

  EXPECT_NE(Run(u"CREATE FINDEX gone ON nosuchtable title KEY id").number, 0);
  EXPECT_NE(Run(u"CREATE ORDER gone ON nosuchtable n KEY id").number, 0);
  EXPECT_THAT(folder_.Files(), IsEmpty());
}

// A key beyond the 32 bits that the files store fails every build with the
// key in its message, and nothing is published (no wrapped key ever lands
// on another row).
TEST_F(SaCmdExecuteTest, KeyBeyond32BitsFailsTheBuild) {
  const std::string orders = folder_.Indexes() + "../Orders";
  for (const char* key : {"3000000000", "4294967297"}) {
    SCOPED_TRACE(key);
    nvx_test::RunSql(db_, "delete from docs");
    nvx_test::RunSql(db_, std::string("insert into docs values (1, 'w1', 1), (") + key +
                              ", 'w2', 2)");
    for (const char16_t* statement :
         {kCreateDocs, u"CREATE ORDER byn ON docs n KEY id", u"CREATE ORDER bytitle ON docs title KEY id"}) {
      SCOPED_TRACE(WideToAnsi(statement));
      const Outcome outcome = Run(statement);
      EXPECT_NE(outcome.number, 0);
      EXPECT_THAT(outcome.text, testing::HasSubstr(key));
    }
    EXPECT_THAT(folder_.Files(), IsEmpty());
    EXPECT_TRUE(std::filesystem::is_empty(orders));
  }
}

// Names that would share files with another findex are refused before
// anything is built: the companion mark, characters that 1252 lacks (they
// would all become "?"), and names too long for a companion's file name;
// a deletion or a drop refuses a name too long as a build does, writing
// nothing.
struct NameCase {
  const char* name;
  std::u16string statement;
  const char* message;
};

const NameCase kNameCases[] = {
    {"CompanionMark", u"CREATE FINDEX A_ADD_1 ON docs title KEY id", "must not contain \"_ADD_\""},
    {"CompanionMarkAnyCase", u"CREATE FINDEX docs_add_2 ON docs title KEY id", "_ADD_"},
    {"CompanionMarkUpdate", u"UPDATE FINDEX docs_Add_1 REBUILD", "_ADD_"},
    {"CompanionMarkOrder", u"CREATE ORDER byn_ADD_1 ON docs n KEY id", "_ADD_"},
    {"Greek", u"CREATE FINDEX \u03a9 ON docs title KEY id", "Windows-1252"},
    {"Cyrillic", u"CREATE FINDEX \u0416 ON docs title KEY id", "Windows-1252"},
    {"CyrillicOrder", u"CREATE ORDER \u0416 ON docs n KEY id", "Windows-1252"},
    {"CyrillicDrop", u"DROP FINDEX \u0416", "Windows-1252"},
    {"CyrillicDelete", u"DELETE FROM FINDEX \u0416 1", "Windows-1252"},
    {"TooLong", u"CREATE FINDEX " + std::u16string(237, u'N') + u" ON docs title KEY id",
     "longer than 236 characters"},
    {"TooLongDelete", u"DELETE FROM FINDEX " + std::u16string(237, u'N') + u" 1",
     "longer than 236 characters"},
    {"TooLongDeleteForItsFile", u"DELETE FROM FINDEX " + std::u16string(251, u'N') + u" 1",
     "longer than 236 characters"},
    {"TooLongDrop", u"DROP FINDEX " + std::u16string(237, u'N'), "longer than 236 characters"},
    {"TooLongDropOrder", u"DROP ORDER " + std::u16string(237, u'N'), "longer than 236 characters"},
};

class BuildNameTest : public SaCmdExecuteTest, public testing::WithParamInterface<NameCase> {};

TEST_P(BuildNameTest, RefusedBeforeTheBuild) {
  AddRows(1, 3);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  const std::vector<std::string> before = folder_.Files();
  const Outcome outcome = Run(GetParam().statement);
  EXPECT_NE(outcome.number, 0);
  EXPECT_THAT(outcome.text, testing::HasSubstr(GetParam().message));
  EXPECT_EQ(folder_.Files(), before);
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Indexes() + "../Orders"));
}

INSTANTIATE_TEST_SUITE_P(Names, BuildNameTest, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaCmdExecuteTest, LongestNameBuildsAndItsCompanionFits) {
  const std::u16string name(236, u'N');
  AddRows(1, 2000);
  ASSERT_EQ(Run(u"CREATE FINDEX " + name + u" ON docs title KEY id").number, 0);
  AddRows(2001, 2002);
  ASSERT_EQ(Run(u"UPDATE FINDEX " + name).number, 0);
  EXPECT_TRUE(Findex(WideToAnsi(name) + "_ADD_1"));
}

TEST_F(SaCmdExecuteTest, MissingGroupRefusesBuildsUntilAGroupExists) {
  AddRows(1, 2);
  EXPECT_EQ(Run(u"SET GROUP nothere").number, kErrGroupNotExist);
  EXPECT_EQ(Settings().GroupValid, 0);
  EXPECT_STREQ(Settings().Group.Text(), "NOTHERE");
  EXPECT_EQ(Run(kCreateDocs).number, kErrGroupNotExist);
  EXPECT_EQ(Run(u"CREATE ORDER byn ON docs n KEY id").number, kErrGroupNotExist);
  // Database statements do not look at the flag.
  EXPECT_EQ(Run(u"CREATE INDEX ON docs (title ASC)").number, 0);
  EXPECT_EQ(nvx_test::CountRows(db_, "sqlite_master where type = 'index'"), 1);

  EXPECT_EQ(Run(u"SET GROUP public").number, 0);
  EXPECT_EQ(Settings().GroupValid, 1);
  EXPECT_EQ(Run(kCreateDocs).number, 0);
  EXPECT_TRUE(Findex("DOCS"));
}

// Every failing statement gives its statement locks back.
struct LockCase {
  const char* name;
  const char16_t* statement;
  int error;
  std::vector<std::string> locks;
};

const LockCase kLockCases[] = {
    {"ShortUpdateOfMissing", u"UPDATE FINDEX missing", kErrFindexNotExist,
     {"NORVEX_SYNCHRONIZE_CREATEMISSING"}},
    {"BuildOfMissingTable", u"CREATE FINDEX bad ON nosuchtable title KEY id", kErrGeneral,
     {"NORVEX_SYNCHRONIZE_CREATEBAD"}},
    {"DropOfMissingFindex", u"DROP FINDEX missing", kErrFindexNotExist,
     {"NORVEX_SYNCHRONIZE_DROP_FINDEX_MISSING", "NORVEX_SYNCHRONIZE_CREATEMISSING"}},
    {"DropOfCompanion", u"DROP FINDEX docs_add_1", kErrOnlyPrimaryIndexes,
     {"NORVEX_SYNCHRONIZE_DROP_FINDEX_DOCS_ADD_1"}},
    {"DropOfMissingOrder", u"DROP ORDER missing", kErrOrderNotExist,
     {"NORVEX_SYNCHRONIZE_DROP_ORDER_MISSING", "NORVEX_SYNCHRONIZE_ORDERMISSING"}},
    {"ShortUpdateOfMissingOrder", u"UPDATE ORDER missing", kErrOrderNotExist,
     {"NORVEX_SYNCHRONIZE_ORDERMISSING"}},
};

class StatementLockTest : public SaCmdExecuteTest,
                          public testing::WithParamInterface<LockCase> {};

TEST_P(StatementLockTest, FailureGivesLocksBack) {
  const LockCase& c = GetParam();
  AddRows(1, 3);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  ASSERT_EQ(Run(u"UPDATE FINDEX docs ON docs title KEY id").number, 0);  // rebuilt
  std::filesystem::copy_file(folder_.Path("DOCS.sdx"), folder_.Path("DOCS_ADD_1.sdx"));
  std::filesystem::copy_file(folder_.Path("DOCS.fst"), folder_.Path("DOCS_ADD_1.fst"));
  const Outcome outcome = Run(c.statement);
  EXPECT_EQ(outcome.number, c.error) << outcome;
  for (const std::string& lock : c.locks) EXPECT_TRUE(LockIsFree(lock)) << lock;
}

INSTANTIATE_TEST_SUITE_P(Failures, StatementLockTest, testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaCmdExecuteTest, DeleteFromFindexListsTheKey) {
  AddRows(1, 3);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  ASSERT_EQ(Run(u"DELETE FROM FINDEX docs 2; delete from findex docs 1").number, 0);
  EXPECT_THAT(CSaDelete::ReadKeys(folder_.Path("DOCS.del")), ElementsAre(1, 2));
  // A findex that does not exist gets its deleted-key file all the same.
  ASSERT_EQ(Run(u"DELETE FROM FINDEX other 7").number, 0);
  EXPECT_THAT(CSaDelete::ReadKeys(folder_.Path("OTHER.del")), ElementsAre(7));
  // A rebuild starts without deleted keys.
  ASSERT_EQ(Run(u"CREATE FINDEX docs").number, 0);
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("DOCS.del")));
}

// Every file of a findex and an order (deleted keys and column files
// included) is read and written by the owner and the group only, whatever
// the umask of the builder.
TEST_F(SaCmdExecuteTest, BuiltFilesAreSharedWithTheGroupOnly) {
  namespace fs = std::filesystem;
  AddRows(1, 3);
  const mode_t old_umask = ::umask(077);
  const Outcome outcome = Run(std::u16string(kCreateDocs) +
                              u"; DELETE FROM FINDEX docs 2; CREATE ORDER bytitle ON docs title n "
                              u"KEY id");
  ::umask(old_umask);
  ASSERT_EQ(outcome.number, 0) << outcome;
  int files = 0;
  for (const std::string& folder : {folder_.Indexes(), folder_.Indexes() + "../Orders/"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      ++files;
      EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::group_write)
          << entry.path();
    }
  }
  EXPECT_GE(files, 6) << "findex pair, deleted keys, order pair and its columns";
}

TEST_F(SaCmdExecuteTest, DropRemovesFindexWithCompanionsAndOrder) {
  AddRows(1, 2000);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  AddRows(2001, 2002);
  ASSERT_EQ(Run(u"UPDATE FINDEX docs; DELETE FROM FINDEX docs 5").number, 0);
  ASSERT_THAT(folder_.Files(), ElementsAre("DOCS.del", "DOCS.fst", "DOCS.sdx", "DOCS_ADD_1.fst",
                                           "DOCS_ADD_1.sdx"));
  EXPECT_EQ(Run(u"DROP FINDEX docs").number, 0);
  EXPECT_THAT(folder_.Files(), IsEmpty());

  const std::string orders = folder_.Indexes() + "../Orders/";
  ASSERT_EQ(Run(u"CREATE ORDER byn ON docs n KEY id").number, 0);
  ASSERT_TRUE(std::filesystem::exists(orders + "BYN.sri"));
  EXPECT_EQ(Run(u"DROP ORDER byn").number, 0);
  EXPECT_TRUE(std::filesystem::is_empty(orders));
}

// A drop waits for a running build of the same findex (its build lock) and
// removes what that build published: the build cannot bring it back.
TEST_F(SaCmdExecuteTest, DropWaitsForRunningBuild) {
  AddRows(1, 3);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  Outcome dropped{-1, ""};
  {
    CLockManager build("NORVEX_SYNCHRONIZE_CREATEDOCS");
    build.LockWriter();
    std::thread drop([&] { dropped = Run(u"DROP FINDEX docs"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Findex("DOCS")) << "dropped while the build held its lock";
    build.ReleaseWriter();
    drop.join();
  }
  EXPECT_EQ(dropped.number, 0) << dropped;
  EXPECT_THAT(folder_.Files(), IsEmpty());
}

TEST_F(SaCmdExecuteTest, OrderUpdateAddsRowsAboveKeyMax) {
  AddRows(1, 3);
  ASSERT_EQ(Run(u"CREATE ORDER byn ON docs n KEY id").number, 0);
  AddRows(4, 6);
  ASSERT_EQ(Run(u"UPDATE ORDER byn").number, 0);
  CSaOrder order(Settings());
  order.OpenOrder("BYN", 3);
  EXPECT_EQ(order.Header().KeyMax, 6);
  EXPECT_EQ(order.Header().OrderType, kOrderTypeNumeric);
}

// Builds that succeed leave the error traces empty: a new order's missing
// files are no error.
TEST_F(SaCmdExecuteTest, SuccessfulBuildsTraceNoError) {
  AddRows(1, 3);
  for (const char16_t* statement :
       {u"CREATE ORDER byn ON docs n KEY id", u"CREATE ORDER byt ON docs title KEY id", kCreateDocs,
        u"UPDATE ORDER byn REBUILD", u"UPDATE ORDER byt REBUILD", u"UPDATE FINDEX docs"}) {
    const Outcome outcome = Run(statement);
    ASSERT_EQ(outcome.number, 0) << WideToAnsi(statement) << ": " << outcome;
  }
  for (const char* word : {"ZIRORUDE_ERROR", "SALIB_ERROR"}) {
    EXPECT_EQ(nvx_test::FindexFolder::Read(folder_.TraceFile(word)), "") << word;
  }
}

// An update that finds no new rows ends well and keeps the order, for a
// numeric and a text order.
TEST_F(SaCmdExecuteTest, OrderUpdateWithoutNewRowsKeepsTheOrder) {
  AddRows(1, 3);
  for (const char16_t* create :
       {u"CREATE ORDER byn ON docs n KEY id", u"CREATE ORDER byt ON docs title KEY id"}) {
    const Outcome created = Run(create);
    ASSERT_EQ(created.number, 0) << created;
  }
  for (const char* name : {"BYN", "BYT"}) {
    const Outcome updated = Run(u"UPDATE ORDER " + AnsiToWide(name));
    EXPECT_EQ(updated.number, 0) << name << ": " << updated;
    CSaOrder order(Settings());
    order.OpenOrder(name, 3);
    EXPECT_EQ(order.Header().KeyMax, 3) << name;
  }
}

// A key that is no whole number stops the build with the row to look at:
// the key column, what it holds, the row's number and its neighbour's key.
TEST_F(SaCmdExecuteTest, KeyThatIsNoNumberNamesItsRow) {
  nvx_test::RunSql(db_, "insert into docs values (1, 'w1', 1), (2, 'w2', 2), (null, 'w3', 3), "
                        "(4, 'w4', 4)");
  const char* const null_key =
      "Unique key is not numeric: the key column ID is NULL in row 3 of the source (the row "
      "after the one with key 2) (Module:";
  const char* const text_key =
      "Unique key is not numeric: the key column TITLE holds \"w1\" in row 1 of the source "
      "(Module:";
  const struct {
    const char16_t* statement;
    const char* message;
  } cases[] = {
      {kCreateDocs, null_key},
      {u"CREATE ORDER byt ON docs title KEY id", null_key},
      {u"CREATE FINDEX byword ON docs n KEY title", text_key},
      {u"CREATE ORDER byn ON docs n KEY title", text_key},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Run(c.statement);
    EXPECT_NE(outcome.text.find(c.message), std::string::npos)
        << WideToAnsi(c.statement) << "\n" << outcome;
  }
}

struct KeyCase {
  const char* name;
  const char16_t* statement;
  int error;
};

const KeyCase kKeyCases[] = {
    {"SourceAsKeyTable", u"CREATE KEY sortno ON docs title INTO docs DATABASE SQL",
     kErrDestinationIsSource},
    {"UnknownDatabase", u"CREATE KEY sortno ON docs title INTO dkey DATABASE DB2",
     kErrSortKeyDatabase},
    // SQLite lacks the desktop database's SELECT INTO: the builder's error.
    {"AccessOnSqlite", u"CREATE KEY sortno ON docs title INTO dkey DATABASE ACCESS",
     kErrSortAliasTable},
};

class KeyStatementTest : public SaCmdExecuteTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeyStatementTest, RaisesItsError) {
  AddRows(1, 2);
  const Outcome outcome = Run(GetParam().statement);
  EXPECT_EQ(outcome.number, GetParam().error) << outcome;
  EXPECT_FALSE(nvx_test::TableExists(db_, "dkey"));
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyStatementTest, testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaCmdExecuteTest, ConnectTestsTheNewConnection) {
  EXPECT_EQ(Run(u"CONNECT nosuchsource EMPTY EMPTY").number, kErrNotConnected);
  EXPECT_EQ(Run(u"SET CONNECTIONSTRING \"" + WidenAnsi(db_.connection_string) + u"\"").number, 0);
}

// A connection statement that fails leaves no connection: every statement
// that needs the database fails with error 40, before it touches anything,
// until a connection statement succeeds. They ran on the connection that
// the failed statement was to replace.
TEST_F(SaCmdExecuteTest, FailedConnectLeavesNoConnection) {
  AddRows(1, 3);
  ASSERT_EQ(Run(kCreateDocs).number, 0);
  const std::u16string good = u"SET CONNECTIONSTRING \"" + WidenAnsi(db_.connection_string) + u"\"";
  const char16_t* const failing[] = {u"CONNECT nosuchsource EMPTY EMPTY",
                                     u"SET CONNECTIONSTRING \"DSN=nosuchsource\"", u"CONNECT"};
  const char16_t* const needing[] = {u"UPDATE FINDEX docs REBUILD", kCreateDocs,
                                     u"CREATE ORDER bytitle ON docs title KEY id",
                                     u"CREATE INDEX ON docs (title ASC)",
                                     u"CREATE KEY sortno ON docs title INTO dkey DATABASE SQL"};
  for (const char16_t* statement : failing) {
    SCOPED_TRACE(WideToAnsi(statement));
    EXPECT_NE(Run(statement).number, 0);
    for (const char16_t* later : needing) {
      EXPECT_EQ(Run(later).number, kErrNotConnected) << WideToAnsi(later);
    }
    EXPECT_FALSE(nvx_test::TableExists(db_, "dkey"));
    ASSERT_EQ(Run(good).number, 0);
    EXPECT_EQ(Run(u"UPDATE FINDEX docs REBUILD").number, 0);
  }
}

}  // namespace
