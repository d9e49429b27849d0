// Writers that lose their lock at the lock server (they hang past its hold
// silence, or hold past its maximum hold) while another writer takes it:
// the stale writer never publishes over what the other published, never
// mixes its files with the other's, and never reports success for what it
// did not publish. A writer that hangs inside its publish holds the item's
// local publish lock, which does not lapse: the other waits for it, and
// then publishes over the stale writer's whole set; the stale writer's
// publish stood until then and is reported done.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builder/SaStartPoint.h"
#include "platform/StepPoints.h"
#include "core/sharing/LockManager.h"
#include "core/wire/ECComClient.h"
#include "flexdata/DrStartPoint.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "tests/reliability/PausedChild.h"
#include "tests/reliability/ReliabilityFolder.h"
#include "tools/LockServer.h"

using nvx_test::ChildProgram;
using nvx_test::Finish;
using nvx_test::ReadText;
using nvx_test::ReliabilityFolder;
using testing::HasSubstr;

namespace {

using CPaused = nvx_test::PausedChild;

// The point where a writer waits for a publish lock that another holds.
constexpr char kPublishLockWait[] = "PublishLock.Wait";

// A lock server on loopback whose hold silence is one second; its settings
// are the test's.
class LostLockTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_.MakeTable("alpha", "ALPHA", 1, 80);
    folder_.MakeTable("beta", "BETA", 1, 90);
    StartLockServer();
  }

  void StartLockServer() {
    lock_server_.reset();
    RegistryWrite(kSettingHeldSilence, "1");
    lock_server_ = std::make_unique<ChildProgram>(NVX_LOCK_SERVER,
                                                  std::vector<std::string>{"--port", "0"},
                                                  ChildProgram::Output::kFirstLine,
                                                  ChildProgram::Ending::kStop);
    ASSERT_GT(lock_server_->Port(), 0);
    RegistryWrite(kSettingLockEnabled, "1");
    RegistryWrite(kSettingLockServer, "127.0.0.1");
    RegistryWrite(kSettingLockPort, std::to_string(lock_server_->Port()));
  }

  // Runs work (or the statements) as a child with the pause point armed.
  static CPaused RunPaused(const char* point, const std::function<void()>& work,
                           const std::string& said_path = "") {
    return nvx_test::RunPaused(point, [&] { return nvx_test::CatchThrown(work); }, said_path);
  }
  CPaused StatementsPaused(const char* point, const std::string& statements,
                           const std::string& said_path = "") const {
    return nvx_test::RunPaused(point, [&] { return folder_.Run(statements); }, said_path);
  }

  ReliabilityFolder folder_;
  std::unique_ptr<ChildProgram> lock_server_;
};

TEST_F(LostLockTest, RebuildThatLostItsLockPublishesNothing) {
  // The first rebuild hangs right before it publishes.
  ::setenv(step_points::kPauseAtVariable, "SaFIndex.Publish", 1);
  const pid_t first = folder_.RunChild("CREATE FINDEX news ON alpha title KEY id");
  ::unsetenv(step_points::kPauseAtVariable);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, WUNTRACED), first);
  ASSERT_TRUE(WIFSTOPPED(status));

  // The second waits for the statement's lock until the server ends the
  // hung holder's session, then builds and publishes.
  ASSERT_EQ(folder_.Run("CREATE FINDEX news ON beta title KEY id").number, -1);
  const std::vector<std::string> newer = folder_.Words("NEWS");
  ASSERT_FALSE(newer.empty());
  EXPECT_EQ(newer.front().rfind("BETA", 0), 0u) << newer.front();

  // The first goes on: it fails, and the newer findex stays.
  ::kill(first, SIGCONT);
  EXPECT_EQ(nvx_test::Reap(first), 1);
  EXPECT_EQ(folder_.Words("NEWS"), newer);
}

// A writer hangs inside its publish (after its check, before or between
// its renames) past the hold silence; a second writer of the same item
// takes the statement's lock meanwhile. The second waits for the publish
// lock that the first holds; the first, let go, finishes the publish it
// began and reports it done (its version stood whole until the second
// replaced it: told of a failure, its client would do it again); the second
// then publishes over the first's whole set. Before, the second published
// at once and the first replaced, mixed or removed what it had published,
// and the first then failed for the lock it lost after its publish.
struct StaleWriterCase {
  const char* name;
  const char* before;  // run first, in this process
  const char* stale;   // the writer that hangs
  const char* point;   // where it hangs
  const char* newer;   // the writer that takes its lock
  const char* kind;    // "findex" or "order": what both change
};

const StaleWriterCase kStaleWriterCases[] = {
    {"FindexBeforeItsRenames", "CREATE FINDEX news ON alpha title KEY id",
     "CREATE FINDEX news ON alpha title KEY id", "PairReplace.Step.1",
     "CREATE FINDEX news ON beta title KEY id", "findex"},
    {"FindexBetweenItsRenames", "CREATE FINDEX news ON alpha title KEY id",
     "CREATE FINDEX news ON alpha title KEY id", "PairReplace.Step.2",
     "CREATE FINDEX news ON beta title KEY id", "findex"},
    {"OrderBetweenItsRenames", "CREATE ORDER news ON alpha title KEY id",
     "CREATE ORDER news ON alpha title KEY id", "OrderReplace.Step.2",
     "CREATE ORDER news ON beta title KEY id", "order"},
    {"DropBetweenItsRemovals", "CREATE FINDEX news ON alpha title KEY id", "DROP FINDEX news",
     "FindexSet.Step.2", "CREATE FINDEX news ON beta title KEY id", "findex"},
};

class StaleWriterTest : public LostLockTest,
                        public testing::WithParamInterface<StaleWriterCase> {
 protected:
  // What a reader finds of NEWS: its words and keys, or its order's key
  // and column files.
  std::string Found(const std::string& name) const {
    if (std::string(GetParam().kind) == "findex") {
      nvx_test::Thrown error;
      std::string words;
      for (const std::string& word : folder_.Words(name, &error)) words += word + "\n";
      return error.number == -1 ? words : "error: " + error.text;
    }
    nvx_test::Thrown error;
    const std::string keys = folder_.OrderKeys(name, &error);
    if (error.number != -1) return "error: " + error.text;
    std::string columns;
    for (const std::string& file : ReliabilityFolder::FilesIn(folder_.Orders())) {
      if (AnsiUpper(file) == name + "_TITLE.COL") columns += ReadText(folder_.Orders() + file);
    }
    return keys + "|" + columns;
  }
};

TEST_P(StaleWriterTest, NewerWriterPublishesOverTheWholeStaleSet) {
  const StaleWriterCase& c = GetParam();
  // What the newer writer's statement makes, built under another name.
  std::string reference = c.newer;
  reference.replace(reference.find(" news "), 6, " ref ");
  ASSERT_EQ(folder_.Run(reference).number, -1);
  const std::string expected = Found("REF");
  ASSERT_THAT(expected, testing::Not(HasSubstr("error")));
  ASSERT_EQ(folder_.Run(c.before).number, -1);

  const std::string said = folder_.Root() + "/stale.txt";
  const CPaused stale = StatementsPaused(c.point, c.stale, said);
  ASSERT_TRUE(stale.stopped) << "not paused at " << c.point;
  // The newer writer gets the statement's lock once the server has ended
  // the stale writer's session; it waits for the publish lock.
  const CPaused newer = StatementsPaused(kPublishLockWait, c.newer);
  // Both go on; the order in which they are let go changes nothing.
  const int stale_status = Finish(stale);
  const int newer_status = Finish(newer);

  EXPECT_EQ(stale_status, 0) << ReadText(said);
  EXPECT_EQ(newer_status, 0);
  // Whole texts and files are compared; a difference says which it is.
  const std::string found = Found("NEWS");
  EXPECT_TRUE(found == expected) << "not the newer writer's " << c.kind << ": "
                                 << found.substr(0, 200);
  for (const std::string& file : ReliabilityFolder::FilesIn(folder_.Indexes())) {
    EXPECT_FALSE(file.ends_with(".old") || file.ends_with(".pub")) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, StaleWriterTest, testing::ValuesIn(kStaleWriterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A build by nvxExecute that hangs inside its publish past the hold
// silence, while a second writer takes its statement's lock: its publish
// completes and stands (the second publishes over it later), so the script
// exits with 0, and the lock it lost is said on standard error and in the
// script's log as a warning of the statement. It was said only in the
// trace, which is off by default.
TEST_F(LostLockTest, AScriptWhosePublishStoodSaysItsLostLock) {
  ASSERT_EQ(folder_.Run("CREATE FINDEX news ON alpha title KEY id").number, -1);
  const std::string script = folder_.Root() + "/rebuild";
  std::ofstream(script) << "SET CONNECTIONSTRING \"" << folder_.Database().connection_string
                        << "\"\nSET GROUP PUBLIC\nCREATE FINDEX news ON alpha title KEY id\n";
  const std::string said = folder_.Root() + "/said.txt";
  const CPaused stale = nvx_test::RunPaused("PairReplace.Step.1", [&] {
    const int output = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(output, STDERR_FILENO);
    ::execl(NVX_EXECUTE, NVX_EXECUTE, "-c", script.c_str(), static_cast<char*>(nullptr));
    return nvx_test::Thrown{1, "cannot run nvxExecute"};
  });
  ASSERT_TRUE(stale.stopped) << ReadText(said);
  const CPaused newer = StatementsPaused(kPublishLockWait, "CREATE FINDEX news ON beta title KEY id");
  EXPECT_EQ(Finish(stale), 0) << ReadText(said);
  EXPECT_EQ(Finish(newer), 0);

  // Once for each session it lost: the statement's lock, which the newer
  // writer took, and the findex's, when the server ended that too.
  const std::string statement = "3: CREATE FINDEX news ON alpha title KEY id";
  const std::string warning =
      "3: WARNING The lock NORVEX_SYNCHRONIZE_CREATENEWS was lost after a publish under it "
      "completed, which stands: The lock server's session of lock NORVEX_SYNCHRONIZE_CREATENEWS "
      "is lost: ";
  // The lines of text (each ending in end), a warning's cut after its
  // "is lost: ", where the cause that the connection gives follows.
  const auto said_as = [](const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    for (size_t from = 0, to = 0; (to = text.find(end, from)) != std::string::npos;
         from = to + end.size()) {
      const std::string line = text.substr(from, to - from);
      const size_t lost = line.find(" is lost: ");
      lines.push_back(lost == std::string::npos ? line : line.substr(0, lost + 10));
    }
    return lines;
  };
  const std::vector<std::string> error = said_as(ReadText(said), "\n");
  ASSERT_GE(error.size(), 2u);
  EXPECT_EQ(error.front(), statement);
  EXPECT_THAT(error, testing::Contains(warning));
  for (size_t line = 1; line < error.size(); ++line) {
    EXPECT_EQ(error[line].rfind("3: WARNING The lock ", 0), 0u) << error[line];
  }
  // The log: the run completed, and the statement's lines are those of
  // standard error, then its end.
  std::vector<std::string> logged = said_as(ReadText(script + ".log"), "\r\n");
  ASSERT_GE(logged.size(), error.size() + 2);
  EXPECT_EQ(logged[1], "COMPLETED");
  EXPECT_EQ(logged.back(), "3: COMPLETED");
  logged.pop_back();
  logged.erase(logged.begin(), logged.end() - static_cast<long>(error.size()));
  EXPECT_EQ(logged, error);
}

// An engine object runs a blocking build whose publish stood though it
// lost its lock, then a blocking statement with nothing to say, and its
// caller takes the message only then: it is empty, while the build's
// warning was the message after the build. Before, the warning stayed and
// was read as the next statement's.
TEST_F(LostLockTest, AWarningBelongsToItsBlockingStatement) {
  ASSERT_EQ(folder_.Run("CREATE FINDEX news ON alpha title KEY id").number, -1);
  const std::string after_build = folder_.Root() + "/after_build.txt";
  const std::string after_next = folder_.Root() + "/after_next.txt";
  const CPaused stale = RunPaused("PairReplace.Step.1", [&] {
    CSaStartPoint engine;
    engine.SetDBConnectionString(folder_.Database().connection_string.c_str(), "");
    engine.ExecuteW(u"SET GROUP PUBLIC", 1);
    engine.ExecuteW(u"CREATE FINDEX news ON alpha title KEY id", 1);
    CWStr kept;
    engine.Settings().GetErrorMsg(kept);
    std::ofstream(after_build) << WideToAnsi(kept.Text() ? kept.Text() : u"");
    engine.ExecuteW(u"SET GROUP PUBLIC", 1);
    std::u16string message;
    engine.GetErrorMsg(message);
    std::ofstream(after_next) << WideToAnsi(message);
  });
  ASSERT_TRUE(stale.stopped);
  const CPaused newer = StatementsPaused(kPublishLockWait, "CREATE FINDEX news ON beta title KEY id");
  EXPECT_EQ(Finish(stale), 0);
  EXPECT_EQ(Finish(newer), 0);

  EXPECT_THAT(ReadText(after_build),
              HasSubstr("The lock NORVEX_SYNCHRONIZE_CREATENEWS was lost after a publish under "
                        "it completed, which stands: "));
  EXPECT_EQ(ReadText(after_next), "");
}

// The synchronization server hangs between the renames of a set it
// publishes for a replica, past the hold silence of its statement's lock; a
// DROP of the replica here takes that lock. The drop waits for the publish
// lock, then removes the whole set the server published; the server's
// request, whose set stood whole until the drop, is done. Before, the drop
// undid the server's publish and removed the old files, and the server then
// renamed the rest of its set into place.
TEST_F(LostLockTest, ReplicationThatLostItsLockLeavesTheNewerDrop) {
  // Two builds of NEWS as a builder would send them.
  const std::string builder = folder_.Root() + "/builder/";
  const std::string sent = builder + "PUBLIC/Indexes/";
  std::filesystem::create_directories(sent);
  std::vector<std::string> versions[2];
  for (const char* table : {"alpha", "beta"}) {
    ASSERT_EQ(folder_.Run(std::string("CREATE FINDEX news ON ") + table + " title KEY id").number,
              -1);
    std::vector<std::string>& files = versions[table[0] == 'a' ? 0 : 1];
    for (const char* file : {"NEWS.sdx", "NEWS.fst"}) {
      files.push_back(sent + table + "/" + file);
      std::filesystem::create_directories(sent + table);
      std::filesystem::copy_file(folder_.Indexes() + file, files.back());
    }
  }
  ASSERT_EQ(folder_.Run("DROP FINDEX news").number, -1);
  CGlobalDefs settings;
  settings.SetDataPath(builder.c_str());
  // The set's files as the builder names them, each from its version.
  const auto send = [&](int version) {
    CECComClient client;
    return nvx_test::CatchThrown([&] {
             client.SynchronizeReplaceSet(settings, kSyncSetFindex, "NEWS",
                                          {sent + "NEWS.sdx", sent + "NEWS.fst"}, {},
                                          versions[version]);
           }).text;
  };
  const auto start_server = [&](const char* pause_at) {
    if (pause_at != nullptr) ::setenv(step_points::kPauseAtVariable, pause_at, 1);
    auto server = std::make_unique<ChildProgram>(
        NVX_SYNC_SERVER, std::vector<std::string>{"--port", "0", "--data", folder_.Data()},
        ChildProgram::Output::kFirstLine, ChildProgram::Ending::kStop);
    ::unsetenv(step_points::kPauseAtVariable);
    RegistryWrite(kSettingSyncServer, "127.0.0.1");
    RegistryWrite(kSettingSyncPort, std::to_string(server->Port()));
    return server;
  };

  // The first version makes NEWS a replica here.
  RegistryWrite(kSettingSyncEnabled, "1");
  {
    const auto server = start_server(nullptr);
    ASSERT_EQ(send(0), "");
  }
  ASSERT_FALSE(folder_.Words("NEWS").empty());

  // The second hangs between its renames.
  const auto server = start_server("FindexSet.Step.2");
  std::string replicated;
  std::thread sender([&] { replicated = send(1); });
  int status = 0;
  ASSERT_EQ(::waitpid(server->Pid(), &status, WUNTRACED), server->Pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  // The drop does not replicate: this installation is the replica.
  RegistryWrite(kSettingSyncEnabled, "0");
  const CPaused drop = StatementsPaused(kPublishLockWait, "DROP FINDEX news");
  server->Signal(SIGCONT);
  const int drop_status = Finish(drop);
  sender.join();

  EXPECT_EQ(drop_status, 0);
  EXPECT_EQ(replicated, "");
  std::vector<std::string> left;
  for (const std::string& file : ReliabilityFolder::FilesIn(folder_.Indexes())) {
    if (AnsiUpper(file).starts_with("NEWS")) left.push_back(file);
  }
  EXPECT_THAT(left, testing::IsEmpty());
}

// A flex-data part: the table FLEX of the test's database and a session on
// it.
class FlexLostLockTest : public LostLockTest {
 protected:
  void SetUp() override {
    LostLockTest::SetUp();
    RunSql(folder_.Database(), "create table FLEX (body varchar(2000), Repository_ID integer, "
                               "repository_chunk_id integer, added varchar(40))");
    // A part of one text, its key chunk of 10000 keys.
    auto session = Session();
    session->OpenFindex("FLEX", -1, 0, 0, 0, 0, u"", 1, 0, 1, 1, -1);
    Insert(*session, "first");
    session->CloseFindex(1);
  }

  std::unique_ptr<CDrStartPoint> Session() const {
    auto session = std::make_unique<CDrStartPoint>();
    session->ConnectToDatabase(folder_.Database().connection_string.c_str(), "test");
    return session;
  }
  static void Insert(CDrStartPoint& session, const std::string& word) {
    session.InsertIntoFindexW(AnsiToWide("'" + word + "'").c_str(),
                              AnsiToWide("common " + word).c_str());
  }
  // The words of the part FLEX, without their keys.
  std::vector<std::string> Words() const {
    std::vector<std::string> words;
    for (const std::string& entry : folder_.Words("FLEX")) {
      words.push_back(entry.substr(0, entry.find(' ')));
    }
    return words;
  }
  // An update of the part with one text, closed.
  void Update(const std::string& word) const {
    auto session = Session();
    session->OpenFindexForUpdate("FLEX", -1);
    Insert(*session, word);
    session->CloseFindex(1);
  }
};

// A flex-data update hangs inside the close that publishes its part, past
// the hold silence; a second update takes the part's lock. The second waits
// for the publish lock, then goes on from the part the first published;
// the first's close is done: its text stays, and a client told of a failure
// would store it twice. Before, the second undid the first's publish, and
// the first then put its part over the second's; later the first's close
// failed for the lock it lost after its publish.
TEST_F(FlexLostLockTest, CloseThatLostItsLockLeavesTheNewerPart) {
  const std::string said = folder_.Root() + "/stale.txt";
  const CPaused stale = RunPaused("FindexSet.Step.1", [&] { Update("second"); }, said);
  ASSERT_TRUE(stale.stopped);
  const CPaused newer = RunPaused(kPublishLockWait, [&] { Update("third"); });
  const int stale_status = Finish(stale);
  const int newer_status = Finish(newer);

  EXPECT_EQ(stale_status, 0) << ReadText(said);
  EXPECT_EQ(newer_status, 0);
  // A client stores its text again only when it is told that its close
  // failed: the text is stored once.
  if (stale_status != 0) Update("second");
  EXPECT_EQ(Words(), (std::vector<std::string>{"COMMON", "FIRST", "SECOND", "THIRD"}));
  EXPECT_EQ(SortedInts(folder_.Database(), "select count(*) from FLEX where body like '%second'"),
            std::vector<int32_t>{1});
}

// A session takes the part's writer lock on one thread and closes on
// another (as a server's session does, request by request). Its hold at the
// lock server ends at the server's maximum hold and another writer takes
// the lock: the close confirms the session's lock, whichever thread took
// it, and publishes nothing.
TEST_F(FlexLostLockTest, CloseOnAnotherThreadConfirmsTheSessionsLock) {
  RegistryWrite(kSettingLockMaxHold, "3");
  StartLockServer();
  auto session = Session();
  std::thread opener([&] {
    session->OpenFindexForUpdate("FLEX", -1);
    Insert(*session, "lost");
  });
  opener.join();
  {
    // Granted once the server has ended the session's hold.
    CLockManager other;
    other.SetLockName("PUBLIC", "FLEX", 2, 0);
    ASSERT_EQ(nvx_test::CatchThrown([&] { other.LockWriter(); }).text, "");
    other.ReleaseWriter();
  }
  const std::string said = nvx_test::CatchThrown([&] { session->CloseFindex(1); }).text;
  EXPECT_THAT(said, HasSubstr("The lock server's session of lock NORVEX_2_PUBLIC_FLEX is lost"));
  // Refused at its check: it waited for nothing.
  EXPECT_THAT(said, testing::Not(HasSubstr("Time out"))) << said;
  EXPECT_EQ(Words(), (std::vector<std::string>{"COMMON", "FIRST"}));
}

}  // namespace
