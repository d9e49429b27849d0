// Build statements run through the command server object, blocking and on
// workers, locally and through the engine server program on loopback, and
// through the script runner.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builder/db.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"

namespace {

using nvx_test::ChildProgram;
using testing::HasSubstr;

// Polls until the object's job has finished; the progress seen last.
int32_t WaitForJob(Idb& object) {
  int32_t progress = 0;
  // Polls every 10 ms up to 3000 times, so the wait is bounded at about 30 seconds; it stops early
  // when GetProgress fails or reports 100, so a result below 100 means a timeout or a failed
  // query.
  for (int poll = 0; poll < 3000; ++poll) {
    if (Failed(object.GetProgress(&progress)) || progress == 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return progress;
}

// The parameter picks the mode: false drives a local db object, true drives one connected over
// loopback to a freshly started engine server program.
class SaCmdServerTest : public testing::TestWithParam<bool> {
 protected:
  SaCmdServerTest() : db_(nvx_test::FreshSqliteDatabase()) {
    // Each fixture gets its own install folder with the group PUBLIC, which the FindexExist and
    // GetFindexInfo calls below name, and a lock folder inside it, so statement locks never reach
    // another test's files.
    install_.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install_.Root() + "/locks");
    nvx_test::RunSql(db_, "create table docs (id integer, title varchar(200))");
    nvx_test::RunSql(db_, "insert into docs values (1, 'red fox'), (2, 'lazy dog')");
  }

  // A local object, or one connected to a fresh engine server.
  std::shared_ptr<db> Object() {
    auto object = std::make_shared<db>();
    if (GetParam()) {
      // Port 0 lets the server choose a free port, which it reports on its first output line; it
      // is kept in server_ so it runs until the fixture is destroyed.
      server_ = std::make_unique<ChildProgram>(NVX_ENGINE_SERVER,
                                               std::vector<std::string>{"--port", "0"},
                                               ChildProgram::Output::kFirstLine);
      EXPECT_GT(server_->Port(), 0);
      // The client reads this setting to learn the port, so it must be written before
      // ConnectToServer.
      RegistryWrite(kSettingClientSaPort, std::to_string(server_->Port()));
      const HRESULT status = object->ConnectToServer(u"127.0.0.1");
      EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    }
    return object;
  }

  // The engine server connects only to its ODBC configuration's data
  // sources (and file databases inside its data folder).
  std::u16string Connect() const {
    const std::string connection =
        GetParam() ? "DSN=" + db_.dsn + ";" : db_.connection_string;
    return u"SET CONNECTIONSTRING \"" + AnsiToWide(connection) + u"\"";
  }

  nvx_test::InstallFolder install_;
  nvx_test::TestDatabase db_;
  std::unique_ptr<ChildProgram> server_;
};

TEST_P(SaCmdServerTest, BlockingBuildAndFailure) {
  const auto object = Object();
  // The connection and the build run as two statements of one Execute call.
  HRESULT status = object->Execute(Connect() + u"; CREATE FINDEX docs ON docs title KEY id");
  ASSERT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
  VARIANT_BOOL exists = VARIANT_FALSE;
  ASSERT_EQ(object->FindexExist(u"docs", u"PUBLIC", &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_TRUE);
  std::u16string text;
  ASSERT_EQ(object->GetFindexInfo(u"PUBLIC", u"DOCS", idxKeyCount, &text), S_OK);
  // Two rows were inserted in the constructor, one key each, so the key count is 2.
  EXPECT_EQ(text, u"2");

  // The statement's connection holds for the object's later calls.
  status = object->Execute(u"UPDATE FINDEX docs ON docs title KEY id SCORE");
  // A failing blocking statement surfaces as DISP_E_EXCEPTION, with the builder's message in the
  // error description, and the stored findex stays.
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr("FIndex types do not match"));
  ASSERT_EQ(object->FindexExist(u"DOCS", u"PUBLIC", &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_TRUE);
}

TEST_P(SaCmdServerTest, BackgroundBuildReportsProgressAndErrors) {
  const auto object = Object();
  ASSERT_EQ(object->Execute(Connect()), S_OK);
  // VARIANT_FALSE runs the statement on a worker: Execute returns S_OK at once, and the outcome is
  // read only after WaitForJob through GetErrorNumber.
  ASSERT_EQ(object->Execute(u"CREATE FINDEX docs ON docs title KEY id", VARIANT_FALSE), S_OK);
  EXPECT_EQ(WaitForJob(*object), 100);
  int32_t number = -1;
  ASSERT_EQ(object->GetErrorNumber(&number), S_OK);
  EXPECT_EQ(number, 0);
  VARIANT_BOOL exists = VARIANT_FALSE;
  ASSERT_EQ(object->FindexExist(u"DOCS", u"PUBLIC", &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_TRUE);

  ASSERT_EQ(object->Execute(u"UPDATE FINDEX docs ON docs title KEY id PHRASES", VARIANT_FALSE),
            S_OK);
  WaitForJob(*object);
  ASSERT_EQ(object->GetErrorNumber(&number), S_OK);
  // A failed background job reports 1 here rather than the statement's own error number; the text
  // comes from GetErrorMsg.
  EXPECT_EQ(number, 1) << "a failed background job";
  std::u16string message;
  ASSERT_EQ(object->GetErrorMsg(&message), S_OK);
  EXPECT_THAT(WideToAnsi(message), HasSubstr("FIndex types do not match"));

  // The drop also runs on a worker, so existence is checked only after its job has finished.
  ASSERT_EQ(object->Execute(u"DROP FINDEX docs", VARIANT_FALSE), S_OK);
  WaitForJob(*object);
  ASSERT_EQ(object->FindexExist(u"DOCS", u"PUBLIC", &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
}

INSTANTIATE_TEST_SUITE_P(Modes, SaCmdServerTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

// The script runner: the statements before the failing one ran, the log
// says ERROR and the exit status is 1.
TEST(SaCmdScriptTest, FailingStatementMarksLogAndExitStatus) {
  const nvx_test::TestDatabase database = nvx_test::FreshSqliteDatabase();
  nvx_test::InstallFolder install;
  install.MakeGroup("PUBLIC");
  RegistryWrite("lock_folder", install.Root() + "/locks");
  nvx_test::RunSql(database, "create table docs (id integer, title varchar(200))");
  nvx_test::RunSql(database, "insert into docs values (1, 'red fox')");
  const std::string script = install.Root() + "/build.txt";
  // Script lines end in CRLF; only the third statement fails, on the SCORE option that the stored
  // findex lacks.
  std::ofstream(script, std::ios::binary)
      << "CONNECT " << database.dsn << "\r\n"
      << "CREATE FINDEX docs ON docs title KEY id\r\n"
      << "UPDATE FINDEX docs ON docs title KEY id SCORE\r\n";
  ChildProgram runner(NVX_EXECUTE, {"-c", script}, ChildProgram::Output::kNone);
  // The runner's exit status of 1 marks the failure; its log is written beside the script with
  // ".log" appended.
  EXPECT_EQ(runner.Wait(), 1);
  const std::string log = nvx_test::InstallFolder::ReadFile(script + ".log");
  EXPECT_THAT(log, HasSubstr("\r\nERROR\r\n"));
  EXPECT_THAT(log, HasSubstr("FIndex types do not match"));
  // The findex file from the second statement is still there, so the statements before the failing
  // one did run and were kept.
  EXPECT_TRUE(std::ifstream(install.Data() + "PUBLIC/Indexes/DOCS.sdx").good());
}

}  // namespace
