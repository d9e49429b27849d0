/*
 * Tests CSaStartPoint, which runs statements either blocking on the caller's thread or as
 * background jobs on worker threads, and answers polls of progress, error number and error
 * message. The tests start jobs with ExecuteW and hold them at named lock managers (the build lock
 * of a CREATE FINDEX, the drop lock of a DROP FINDEX), look at what a poll sees meanwhile, then
 * release the locks and wait for the jobs to end. The fixture makes an install folder with the
 * groups PUBLIC and G1 and writes findex block files with real headers, so the info calls read
 * them from disk. The static FindexInfoText and OrderInfoText are checked kind by kind on headers
 * built in memory.
 */
#include "builder/SaStartPoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "builder/Idb.h"
#include "core/storage/BFile.h"
#include "core/storage/HighStructures.h"
#include "core/sharing/LockManager.h"
#include "core/tests/support/BlockFiles.h"
#include "core/tests/support/InstallFolder.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

using nvx_test::CatchThrown;

// Whether call throws an exception whose trail holds the catalogue number
// (the start point wraps what it passes on).
bool ThrowsCatalogueError(const std::function<void()>& call, int number) {
  // Only a CException is caught; a call that returns normally gives false, and any other exception
  // passes on to the test.
  try {
    call();
  } catch (const CException& caught) {
    // The whole trail is searched, so the number still matches after the start point has wrapped
    // the error.
    return caught.ErrorCodeExists(number) != 0;
  }
  return false;
}

class SaStartPointTest : public testing::Test {
 protected:
  // PUBLIC is the group the object starts in; G1 is the group the tests switch to.
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    install_.MakeGroup("G1");
    // The object is held by pointer so that one test can destroy it on another thread with reset.
    start_ = std::make_unique<CSaStartPoint>();
  }

  int32_t Progress() {
    // -1 shows up in a failed expectation if GetProgress leaves its out parameter untouched.
    int32_t progress = -1;
    start_->GetProgress(progress);
    return progress;
  }
  int32_t ErrorNumber() {
    int32_t number = -1;
    start_->GetErrorNumber(number);
    return number;
  }
  // Reading the message consumes it: a second read right after a background failure gives an empty
  // string.
  std::string TakeMessage() {
    std::u16string message;
    start_->GetErrorMsg(message);
    return WideToAnsi(message);
  }

  // Writes a findex's block file with header and an empty data file.
  void WriteFindex(const std::string& group, const std::string& name, CIndexHeader& header) {
    const std::string folder = install_.Data() + group + "/Indexes/";
    CBFile file;
    // The arguments 1 and 64 are passed as they stand; WriteInfo then puts the header in this
    // block file.
    file.OpenFile(folder + name + ".sdx", 1, 64);
    header.WriteInfo(file);
    // The data file gets a single zero byte.
    std::ofstream(folder + name + ".fst").put('\0');
  }

  // Members are destroyed in reverse order, so start_, whose destruction waits for its workers,
  // goes before the install folder.
  nvx_test::InstallFolder install_;
  std::unique_ptr<CSaStartPoint> start_;
};

// With no job ever started, a poll reports a finished job (100) and no error.
TEST_F(SaStartPointTest, ProgressIsFullWithoutWorkerAndVersionIsFixed) {
  EXPECT_EQ(Progress(), 100);
  EXPECT_EQ(ErrorNumber(), 0);
  std::string version;
  start_->GetVersion(version);
  EXPECT_EQ(version, "5.07");
}

TEST_F(SaStartPointTest, BlockingSetGroupChangesObjectNonBlockingDoesNot) {
  // With 0 the statement runs in the background; after it ends, the object's group is still
  // PUBLIC.
  start_->ExecuteW(u"SET GROUP G1", 0);
  start_->WaitForExecute();
  EXPECT_EQ(ErrorNumber(), 0) << TakeMessage();
  EXPECT_STREQ(start_->Settings().Group.Text(), "PUBLIC");

  // With 1 the statement runs before the call returns and changes the object's own group.
  start_->ExecuteW(u"SET GROUP G1", 1);
  EXPECT_STREQ(start_->Settings().Group.Text(), "G1");
}

// A blocking failure reaches the caller as an exception, and the polled error state stays clear.
TEST_F(SaStartPointTest, BlockingFailurePassesOnAndLeavesErrorStateAlone) {
  const nvx_test::Thrown thrown = CatchThrown([&] { start_->ExecuteW(u"BOGUS STATEMENT", 1); });
  EXPECT_NE(thrown.text.find("Unknown command"), std::string::npos) << thrown.text;
  EXPECT_EQ(ErrorNumber(), 0);
  EXPECT_EQ(TakeMessage(), "");
}

// After a background failure the message can be read once, but the number stays 1 until the next
// job starts.
TEST_F(SaStartPointTest, BackgroundFailureIsReadOnceAndResetByNextJob) {
  start_->ExecuteW(u"BOGUS STATEMENT", 0);
  start_->WaitForExecute();
  EXPECT_EQ(Progress(), 100);
  EXPECT_EQ(ErrorNumber(), 1);
  const std::string message = TakeMessage();
  EXPECT_NE(message.find("Unknown command"), std::string::npos) << message;
  EXPECT_EQ(TakeMessage(), "");
  EXPECT_EQ(ErrorNumber(), 1);

  // The next job clears the number as soon as the call returns.
  start_->ExecuteW(u"SET GROUP G1", 0);
  // Checked right after the call returns and before any wait, so the reset cannot come from the
  // job's end.
  EXPECT_EQ(ErrorNumber(), 0);
  start_->WaitForExecute();
  EXPECT_EQ(ErrorNumber(), 0);
}

TEST_F(SaStartPointTest, JobIsPublishedBeforeTheCallReturnsAndItsEndWakesAWait) {
  // With the build lock held the job cannot finish: until it does, the
  // published copy answers, it starts at 0 and a wait runs out; once the
  // lock goes, the wait ends with the job.
  EXPECT_TRUE(start_->WaitForJobEnd(std::chrono::milliseconds(0)));
  // The lock files go under the test's install root, so the lock taken here is the one the job
  // waits for.
  RegistryWrite("lock_folder", install_.Root() + "/locks");
  // The lock name is NORVEX_SYNCHRONIZE_CREATE followed by the upper-cased findex name, as with
  // CREATEDOCS further down.
  CLockManager build("NORVEX_SYNCHRONIZE_CREATENEWS");
  build.LockWriter();
  start_->ExecuteW(u"CREATE FINDEX news ON docs title KEY id", 0);
  EXPECT_EQ(Progress(), 0);
  EXPECT_FALSE(start_->WaitForJobEnd(std::chrono::milliseconds(100)));
  EXPECT_EQ(Progress(), 0);
  build.ReleaseWriter();
  EXPECT_TRUE(start_->WaitForJobEnd(std::chrono::minutes(2)));
  EXPECT_EQ(Progress(), 100);
}

// Two jobs side by side, each held at its statement lock: the build of
// NEWS (which fails, there is no database) and the drop of OLD (which
// succeeds). Whichever ends first, a poll sees the object busy until both
// have ended, and the failure stays to be read.
class SideBySideJobsTest : public SaStartPointTest {
 protected:
  // Both locks are taken before either statement starts, so neither job can get past its lock
  // until a test releases it.
  void StartBoth() {
    RegistryWrite("lock_folder", install_.Root() + "/locks");
    CIndexHeader header;
    header.TableName = "Docs";
    header.IndexType = 2;
    header.Version = "5.07";
    header.IntVersion = 507;
    // OLD must exist on disk for the drop to have something to remove.
    WriteFindex("PUBLIC", "OLD", header);
    build_.LockWriter();
    drop_.LockWriter();
    start_->ExecuteW(u"CREATE FINDEX news ON docs title KEY id", 0);
    start_->ExecuteW(u"DROP FINDEX old", 0);
  }
  // Polls every 5 ms for up to two minutes; on timeout it returns with the number still 0, and the
  // caller's assertion reports it.
  void WaitForErrorNumber() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (ErrorNumber() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool OldDropped() const {
    // The drop counts as done once the block file is gone.
    return !std::filesystem::exists(install_.Data() + "PUBLIC/Indexes/OLD.sdx");
  }

  CLockManager build_{"NORVEX_SYNCHRONIZE_CREATENEWS"};
  // The drop lock's name is DROP_FINDEX_ after the common prefix, followed by the upper-cased
  // findex name.
  CLockManager drop_{"NORVEX_SYNCHRONIZE_DROP_FINDEX_OLD"};
};

TEST_F(SideBySideJobsTest, LaterJobEndingFirstLeavesTheObjectBusy) {
  StartBoth();
  drop_.ReleaseWriter();
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!OldDropped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(OldDropped());
  // The drop has ended but the build is still held, so the object still reports busy: no end,
  // progress 0, no error yet.
  EXPECT_FALSE(start_->WaitForJobEnd(std::chrono::milliseconds(200)));
  EXPECT_EQ(Progress(), 0);
  EXPECT_EQ(ErrorNumber(), 0);

  build_.ReleaseWriter();
  EXPECT_TRUE(start_->WaitForJobEnd(std::chrono::minutes(2)));
  EXPECT_EQ(Progress(), 100);
  // The build fails for want of a database, so its failure shows once both jobs have ended.
  EXPECT_EQ(ErrorNumber(), 1);
  EXPECT_NE(TakeMessage(), "");
}

TEST_F(SideBySideJobsTest, SuccessAfterAFailureKeepsTheFailure) {
  StartBoth();
  build_.ReleaseWriter();
  WaitForErrorNumber();
  ASSERT_EQ(ErrorNumber(), 1);
  // The failed build has ended, but the held drop keeps progress below 100.
  EXPECT_LT(Progress(), 100);

  drop_.ReleaseWriter();
  EXPECT_TRUE(start_->WaitForJobEnd(std::chrono::minutes(2)));
  EXPECT_TRUE(OldDropped());
  // The drop's success does not clear the failure of the earlier job.
  EXPECT_EQ(ErrorNumber(), 1);
  EXPECT_NE(TakeMessage(), "");
  // The failure is on record in the error trace, whoever polls.
  const std::string trace = nvx_test::InstallFolder::ReadFile(install_.TraceFile("SALIB_ERROR"));
  EXPECT_NE(trace.find("ThreadFunc - Statement \"CREATE FINDEX news ON docs title KEY id\" "
                       "failed: "),
            std::string::npos)
      << trace;
}

TEST_F(SaStartPointTest, NonBlockingArgumentBuildFailureReachesErrorState) {
  // A findex name that would leave its folder fails in the worker.
  start_->CreateFindex("../bad", "t", "c", "k", 0, 1, 0, u"", 1, 0, 0);
  start_->CreateOrder("../bad", "t", "c", "k", 0, 0);
  start_->WaitForExecute();
  EXPECT_EQ(ErrorNumber(), 1);
  EXPECT_NE(TakeMessage(), "");
}

// A worker that waits for the statement lock of its build keeps the
// destruction waiting until it ends.
TEST_F(SaStartPointTest, DestructionWaitsForEveryWorker) {
  // Twelve jobs, alternating a failing statement and two SET GROUP statements in one text, so
  // ended workers pile up before the held build.
  for (int job = 0; job < 12; ++job) {
    start_->ExecuteW(job % 2 == 0 ? u"BOGUS" : u"SET GROUP G1; SET GROUP PUBLIC", 0);
  }
  CLockManager build("NORVEX_SYNCHRONIZE_CREATEDOCS");
  build.LockWriter();
  start_->ExecuteW(u"CREATE FINDEX docs ON docs title KEY id", 0);
  std::atomic<bool> destroyed{false};
  // The destruction runs on its own thread because it blocks until the held build ends.
  std::thread destroyer([&] {
    start_.reset();
    destroyed = true;
  });
  // 300 ms gives the destroyer time to finish if it did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(destroyed) << "destroyed while its worker waited for the lock";
  // Releasing the lock lets the build end, and with it the destruction, so the join returns.
  build.ReleaseWriter();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

// The mapped memory of the process in kB (every thread that was not
// joined keeps its stack mapped).
long MappedKb() {
  // Reads the Linux process status file; the VmSize line holds the figure in kB.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 tests for the prefix; stol skips the blanks and stops at the unit.
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// Thousands of non-blocking statements on one object: each ended worker
// is joined at the next start or poll, so the memory stays flat.
TEST_F(SaStartPointTest, EndedWorkersAreJoinedSoMemoryStaysFlat) {
  const auto run = [&](int jobs) {
    for (int job = 0; job < jobs; ++job) {
      // Each job must be accepted (0) and is waited for by polling, so only one worker is alive at
      // a time.
      ASSERT_EQ(start_->ExecuteW(u"SET GROUP PUBLIC", 0), 0);
      while (Progress() != 100) std::this_thread::yield();
    }
  };
  // Fifty jobs first, so allocations made once are in the baseline.
  run(50);
  const long before = MappedKb();
  run(3000);
  // Unjoined, the 3000 stacks alone would map some 24 GB.
  EXPECT_LT(MappedKb() - before, 1024L * 1024) << "kB mapped after 3000 jobs";
}

TEST_F(SaStartPointTest, SetDataPathRefusesMissingFolder) {
  const std::string missing = install_.Root() + "/nowhere";
  // A missing folder is refused with a message that names the path.
  const nvx_test::Thrown thrown = CatchThrown([&] { start_->SetDataPath(missing.c_str()); });
  EXPECT_NE(thrown.text.find("Data path does not exist: " + missing), std::string::npos)
      << thrown.text;
  // DataPath may hold no text at all, so a null is read as an empty string.
  EXPECT_STREQ(start_->Settings().DataPath.Text() ? start_->Settings().DataPath.Text() : "", "");

  start_->SetDataPath(install_.Data().c_str());
  EXPECT_EQ(std::string(start_->Settings().DataPath.Text()), install_.Data());
}

TEST_F(SaStartPointTest, MissingFindexFailsAndKeepsGroupChange) {
  std::string text;
  // The lookup in G1 fails, yet it leaves the object switched to G1.
  EXPECT_TRUE(ThrowsCatalogueError(
      [&] { start_->GetFindexInfo("G1", "NOPE", idxTableName, text); }, kErrFindexNotExist));
  EXPECT_STREQ(start_->Settings().Group.Text(), "G1");

  start_->SetGroup("PUBLIC");
  int32_t exists = -1;
  // FindexExist answers 0 for a missing findex without throwing, and it also switches the group to
  // G1.
  start_->FindexExist("NOPE", "G1", exists);
  EXPECT_EQ(exists, 0);
  EXPECT_STREQ(start_->Settings().Group.Text(), "G1");

  EXPECT_TRUE(ThrowsCatalogueError(
      [&] { start_->GetOrderInfo("G1", "NOPE", odrTableName, text); }, kErrOrderNotExist));
}

TEST_F(SaStartPointTest, FindexOnDiskAnswersAndCountsCompanionsUpToGap) {
  CIndexHeader header;
  header.TableName = "Docs";
  header.IndexType = 2;
  header.Count = 42;
  header.Version = "5.07";
  header.IntVersion = 507;
  // Names differ in case only: lookups ignore case. Companions _ADD_1 to _ADD_3 are counted;
  // _ADD_4 is missing, so _ADD_5 is not counted and the level is 3.
  for (const char* name : {"Books", "books_ADD_1", "BOOKS_ADD_2", "Books_ADD_3", "Books_ADD_5"}) {
    WriteFindex("G1", name, header);
  }
  std::string text;
  start_->GetFindexInfo("G1", "BOOKS", idxFracmentationLevel, text);
  EXPECT_EQ(text, "3");
  start_->GetFindexInfo("G1", "Books", idxTableName, text);
  EXPECT_EQ(text, "docs");
  start_->GetFindexInfo("G1", "Books", idxWordCount, text);
  EXPECT_EQ(text, "42");
  int32_t exists = 0;
  start_->FindexExist("books", "G1", exists);
  EXPECT_EQ(exists, 1);

  // A companion is asked about as a findex of its own and has no companions of its own.
  start_->GetFindexInfo("G1", "Books_ADD_3", idxFracmentationLevel, text);
  EXPECT_EQ(text, "0");
}

struct InfoCase {
  const char* name;
  int32_t kind;
  const char* expected;
};

// A header whose fields are each answered by one case below; the build minute, 5, comes back as
// "5", not "05".
CIndexHeader SampleFindexHeader() {
  CIndexHeader header;
  header.TableName = "Documents";
  header.KeyName = "DocId";
  header.IndexType = 4;
  header.Count = 1234;
  header.KeyCount = 56;
  header.DistinctWords = 78;
  header.Separators = u" ,\n";
  header.SupportWeight = 1;
  header.SupportPhrases = 0;
  header.SupportStemming = 1;
  header.Version = "5.07";
  header.SQL = "SELECT * FROM Documents";
  header.UseSQLAsTable = 0;
  header.HasConnectionString = 1;
  header.DBConnectionString = "DSN=Docs;UID=ann;PWD=secret;";
  header.DBDisplayName = "Docs DB";
  header.BuildTime.year = 2024;
  header.BuildTime.month = 3;
  header.BuildTime.day = 7;
  header.BuildTime.hour = 9;
  header.BuildTime.minute = 5;
  header.BuildTime.second = 0;
  header.UpdateKeyName = "Changed";
  return header;
}

// Table, key, SQL and display name come back lower-cased, the update key as stored; space and new
// line are spelled out, a comma stays as it is; the password value becomes ***; kind 76 has no
// named constant, and a kind that matches no case gives "".
const InfoCase kFindexInfoCases[] = {
    {"TableLowerCased", idxTableName, "documents"},
    {"KeyLowerCased", idxKeyName, "docid"},
    {"TypeName", idxTypeName, "Text (Unicode)"},
    {"TypeNumber", idxType, "4"},
    {"WordCount", idxWordCount, "1234"},
    {"KeyCount", idxKeyCount, "56"},
    {"DistinctWords", idxDistinctWordCount, "78"},
    {"SeparatorsSpelledOut", idxSeparators, "<SPACE>,<NEW_LINE>"},
    {"ScoreYes", idxScoreSupport, "Yes"},
    {"PhrasesNo", idxPhasesSupport, "No"},
    {"StemmingYes", idxStemmingSupport, "Yes"},
    {"SqlAsTableNo", idxSQLUsedAsTable, "No"},
    {"Version", idxVersion, "5.07"},
    {"SqlLowerCased", idxSQLSelect, "select * from documents"},
    {"DisplayNameLowerCased", idxDBDisplayName, "docs db"},
    {"ConnectionPasswordMasked", idxDBConnectionString, "DSN=Docs;UID=ann;PWD=***;"},
    {"BuildTimeWithoutLeadingZeros", idxBuildTime, "2024-3-7 9:5:0"},
    {"HasConnection", idxHasConnectionString, "Yes"},
    {"UpdateKeyAsStored", 76, "Changed"},
    {"CompanionCount", idxFracmentationLevel, "2"},
    {"UnknownKindIsEmpty", 999, ""},
};

class FindexInfoTextTest : public testing::TestWithParam<InfoCase> {};

TEST_P(FindexInfoTextTest, AnswersKind) {
  const CIndexHeader header = SampleFindexHeader();
  // The 2 passed in is the companion count that the CompanionCount case reads back.
  EXPECT_EQ(CSaStartPoint::FindexInfoText(header, GetParam().kind, 2), GetParam().expected);
}

// The case name becomes the test's name, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Kinds, FindexInfoTextTest, testing::ValuesIn(kFindexInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Order info answers in lower case, even yes and no, and the braced password value does not appear
// in the connection string.
TEST(OrderInfoTextTest, AnswersAreLowerCasedAndMasked) {
  COrderInfo header;
  header.TableName = "Docs";
  header.OrderType = 2;
  header.UseSQLAsTable = 1;
  header.DBConnectionString = "Driver=X;Password={Top;Secret};";
  EXPECT_EQ(CSaStartPoint::OrderInfoText(header, odrTableName), "docs");
  EXPECT_EQ(CSaStartPoint::OrderInfoText(header, odrTypeName), "text");
  EXPECT_EQ(CSaStartPoint::OrderInfoText(header, odrType), "2");
  EXPECT_EQ(CSaStartPoint::OrderInfoText(header, odrSQLUsedAsTable), "yes");
  EXPECT_EQ(CSaStartPoint::OrderInfoText(header, odrHasConnectionString), "no");
  EXPECT_EQ(CSaStartPoint::OrderInfoText(header, odrDBConnectionString).find("secret"),
            std::string::npos);
  // Kind 5 matches no kind that is answered and gives an empty string.
  EXPECT_EQ(CSaStartPoint::OrderInfoText(header, 5), "");
}

TEST_F(SaStartPointTest, RemoveFunctionMatchesUpperCasedScopeOnly) {
  CTextFunctions::Parameters parameters;
  parameters[0].SetStrW(u"<");
  parameters[1].SetStrW(u">");
  // The function is added under the lower-case scope "body", with "<" and ">" as its parameters.
  start_->AddFunction("body", 3, parameters);
  EXPECT_EQ(start_->Settings().TextFunctionsPresent, 1);
  // Removing by the same lower-case text leaves the function in place; only the upper-cased scope
  // removes it and clears the flag.
  start_->RemoveFunction("body");
  EXPECT_EQ(start_->Settings().TextFunctionsPresent, 1);
  start_->RemoveFunction("BODY");
  EXPECT_EQ(start_->Settings().TextFunctionsPresent, 0);
}

}  // namespace
