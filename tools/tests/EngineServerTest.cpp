// nvxserver and nvxExecute end to end: the engine server runs as a real
// program on an ephemeral loopback port; the script runner runs on a
// script in a fresh temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builder/db.h"
#include "builder/tests/support/FindexFolder.h"
#include "platform/StepPoints.h"
#include "core/tests/support/InstallFolder.h"
#include "core/wire/tests/support/Loopback.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "system/db.h"
#include "tools/RequestServer.h"
#include "tools/tests/support/ProgressRequest.h"
#include "tools/tests/support/RunProgram.h"
#include "tools/tests/support/StatusReply.h"

namespace {

using nvx_test::ChildProgram;

// What a call gave: its status, the error description and its outputs.
struct CallResult {
  HRESULT status = S_OK;
  std::string description;
  std::string output;
  bool operator==(const CallResult&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CallResult& result) {
  return out << "{" << result.status << ", \"" << result.description << "\", \"" << result.output
             << "\"}";
}

CallResult Finish(HRESULT status, std::string output = "") {
  return CallResult{status, nvx_test::ErrorDescription(status), std::move(output)};
}

// Polls until no job of the object runs (bounded).
void WaitForJobs(Idb& object) {
  int32_t progress = 0;
  for (int poll = 0; poll < 1000; ++poll) {
    if (Failed(object.GetProgress(&progress)) || progress == 100) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A sequence of calls whose results must be the same locally and remotely.
std::vector<CallResult> Scenario(Idb& object, const std::u16string& missing_folder) {
  std::vector<CallResult> results;
  // Each call is made before its outputs are read.
  auto record = [&](HRESULT status, auto output) { results.push_back(Finish(status, output())); };
  auto none = [] { return std::string(); };
  record(object.Execute(u"BOGUS STATEMENT"), none);
  record(object.Execute(u"SET GROUP G1"), none);
  VARIANT_BOOL exists = 3;
  record(object.FindexExist(u"NOPE", u"G1", &exists), [&] { return std::to_string(exists); });
  std::u16string text;
  record(object.GetFindexInfo(u"G1", u"NOPE", idxTableName, &text), none);
  record(object.GetOrderInfo(u"G1", u"NOPE", odrTableName, &text), none);
  record(object.CreateFindex(u"../x", u"t", u"c", u"k"), none);
  record(object.SetDataPath(missing_folder), none);
  // A failing background job, read through polling.
  record(object.Execute(u"BOGUS", VARIANT_FALSE), none);
  WaitForJobs(object);
  int32_t number = -1;
  record(object.GetErrorNumber(&number), [&] { return std::to_string(number); });
  std::u16string message;
  record(object.GetErrorMsg(&message), [&] { return WideToAnsi(message); });
  record(object.GetErrorMsg(&message), [&] { return WideToAnsi(message); });
  int32_t progress = -1;
  record(object.GetProgress(&progress), [&] { return std::to_string(progress); });
  record(object.GetVersion(&text), [&] { return WideToAnsi(text); });
  return results;
}

class EngineServerTest : public testing::Test {
 protected:
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    install_.MakeGroup("G1");
    server_ = std::make_unique<ChildProgram>(NVX_ENGINE_SERVER,
                                             std::vector<std::string>{"--port", "0"},
                                             ChildProgram::Output::kFirstLine);
    ASSERT_GT(server_->Port(), 0);
    RegistryWrite(kSettingClientSaPort, std::to_string(server_->Port()));
    DllRegisterServer();
  }

  std::shared_ptr<db> Connected() {
    auto object = std::make_shared<db>();
    EXPECT_EQ(object->ConnectToServer(u"127.0.0.1"), S_OK) << Finish(E_FAIL).description;
    return object;
  }

  nvx_test::InstallFolder install_;
  std::unique_ptr<ChildProgram> server_;
};

TEST_F(EngineServerTest, RemoteCallsAnswerAsLocalOnes) {
  const std::u16string missing = AnsiToWide(install_.Data() + "missing");
  db local;
  const std::vector<CallResult> expected = Scenario(local, missing);
  ASSERT_EQ(expected[0].status, DISP_E_EXCEPTION);
  ASSERT_NE(expected[0].description.find("Unknown command"), std::string::npos);
  ASSERT_EQ(expected[8].output, "1") << testing::PrintToString(expected);

  const auto remote = Connected();
  EXPECT_EQ(Scenario(*remote, missing), expected);
  // A folder outside the server's data folder is refused there.
  EXPECT_EQ(Finish(remote->SetDataPath(u"/tmp")).description,
            "Data path is outside the server's data folder: /tmp");
  EXPECT_TRUE(remote->IsRemote());
}

TEST_F(EngineServerTest, TextFunctionsAreRefusedBeforeAnythingIsSent) {
  const auto remote = Connected();
  EXPECT_EQ(Finish(remote->AddFunction(u"body", fncIgnorreText, std::u16string(u"<"),
                                       std::u16string(u">")))
                .description,
            "AddFunction not supported in Norvex Server.");
  EXPECT_TRUE(remote->IsRemote());
  ASSERT_EQ(remote->DisconnectFromServer(), S_OK);
  EXPECT_FALSE(remote->IsRemote());
  EXPECT_EQ(remote->AddFunction(u"body", fncIgnorreText, std::u16string(u"<"),
                                std::u16string(u">")),
            S_OK);
}

// A refusal that comes back from the server holds the characters that the
// local one holds, also those beyond Windows-1252. The reply carried the
// message in Windows-1252 only: the client showed "'?' (U+03A9)".
TEST_F(EngineServerTest, RefusalsArriveWithEveryCharacterOfTheirMessage) {
  const std::u16string statement = u"CONNECT NOSUCHDSN \u03A9mega s3cret";
  const auto description = [&](db& object) {
    EXPECT_TRUE(Failed(object.Execute(statement)));
    const auto record = TakeLastErrorRecord();
    return record ? record->description : u"<no record>";
  };
  db local;
  const std::u16string expected = description(local);
  ASSERT_NE(expected.find(u"the character '\u03A9' (U+03A9) at position 1"), std::u16string::npos)
      << WideToUtf8(expected);
  const auto remote = Connected();
  EXPECT_EQ(WideToUtf8(description(*remote)), WideToUtf8(expected));
  EXPECT_TRUE(remote->IsRemote());
}

TEST_F(EngineServerTest, ServerSurvivesBadAndUnknownRequests) {
  // Garbage on one connection, and a request number nobody knows on another.
  {
    const CRawConnection raw(server_->Port());
    ASSERT_TRUE(raw.Connected());
    const char garbage[] = "\x0A\x00\x03\x00\x02\x00\x00\x00\x02\x00\xff\xff\xff\x7f junk";
    ASSERT_TRUE(raw.Send(std::string(garbage, sizeof(garbage))));
    char reply[256];
    recv(raw.Socket(), reply, sizeof(reply), 0);  // an error reply or the close
  }
  CECComClient client;
  client.ConnectToServer("127.0.0.1", server_->Port());
  client.PutSOM();
  client.PutInt(777);
  client.PutStr("ignored");
  client.PutEOM();
  client.Flush();
  EXPECT_EQ(nvx_test::ReadStatusReply(client), (nvx_test::StatusReply{1, "Unknown request 777"}));
  client.CheckEOM();
  // The same session goes on.
  EXPECT_EQ(nvx_test::AskProgress(client), (nvx_test::ProgressReply{0, 100, ""}));

  const auto remote = Connected();
  std::u16string version;
  int32_t progress = 0;
  EXPECT_EQ(remote->GetProgress(&progress), S_OK);
  EXPECT_TRUE(remote->IsRemote());
}

// Requests sent before any reply is read are answered in order, and a
// damaged one after them still finds the replies of those before it sent
// first, then its refusal, then the end of the session.
TEST_F(EngineServerTest, RequestsSentTogetherAreAnsweredInOrder) {
  CECComClient client;
  client.ConnectToServer("127.0.0.1", server_->Port());
  const auto request = [&](int32_t number, bool damaged) {
    client.PutSOM();
    client.PutInt(number);
    if (damaged) client.PutInt(5);  // GetProgress takes no item
    client.PutEOM();
  };
  request(kRequestGetProgress, false);
  request(777, false);
  request(kRequestGetProgress, false);
  request(kRequestGetProgress, true);
  while (client.OutgoingUsed() > 0) ASSERT_EQ(client.Flush(), 0);
  std::vector<nvx_test::ProgressReply> replies;
  for (int reply_no = 0; reply_no < 4; ++reply_no) {
    replies.push_back(nvx_test::ReadProgressReply(client));
  }
  EXPECT_EQ(replies[0], (nvx_test::ProgressReply{0, 100, ""}));
  EXPECT_EQ(replies[1], (nvx_test::ProgressReply{1, 0, "Unknown request 777"}));
  EXPECT_EQ(replies[2], (nvx_test::ProgressReply{0, 100, ""}));
  EXPECT_EQ(replies[3].status, 1);
  EXPECT_EQ(replies[3].message.rfind("Expected end of message. Recieved Data Type:3", 0), 0u)
      << replies[3];
  client.ResetReplySlots();
  EXPECT_THROW(client.CheckSOM(), CException);
}

TEST_F(EngineServerTest, DeadServerDisconnectsAndObjectTurnsLocal) {
  const auto remote = Connected();
  ASSERT_EQ(remote->Execute(u"SET GROUP G1"), S_OK);
  server_->Signal(SIGKILL);
  server_->Wait();
  const CallResult result = Finish(remote->Execute(u"SET GROUP G1"));
  EXPECT_EQ(result.status, DISP_E_EXCEPTION);
  EXPECT_EQ(result.description.rfind("Error communicating with Norvex server. The server is no "
                                     "longer available.",
                                     0),
            0u)
      << result.description;
  EXPECT_FALSE(remote->IsRemote());
  int32_t progress = -1;
  EXPECT_EQ(remote->GetProgress(&progress), S_OK);
  EXPECT_EQ(progress, 100);
}

TEST_F(EngineServerTest, SigtermStopsServer) {
  const auto remote = Connected();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0);
}

// One engine object for a table row: its connect, whether it is remote, and
// a call that the server answers once the object is remote.
struct EngineObject {
  std::function<HRESULT(const std::u16string&)> connect;
  std::function<bool()> remote;
  std::function<HRESULT()> call;
};

template <class Object>
EngineObject Wrap(std::function<HRESULT(Object&)> call) {
  auto object = std::make_shared<Object>();
  return EngineObject{[object](const std::u16string& server) {
                        return object->ConnectToServer(server);
                      },
                      [object] { return object->IsRemote(); },
                      [object, call] { return call(*object); }};
}

struct ReconnectCase {
  const char* name;
  const char* port_setting;
  const char* listener;  // how the server's line naming the port begins
  std::function<EngineObject()> make;
};

const ReconnectCase kReconnectCases[] = {
    {"Command", kSettingClientSaPort, "listening on ",
     [] {
       return Wrap<db>([](db& o) {
         int32_t progress = 0;
         return o.GetProgress(&progress);
       });
     }},
    {"Search", "client_giport", "search listening on ",
     [] { return Wrap<norvex::db>([](norvex::db& o) { return o.SetGroup(u"PUBLIC"); }); }},
    {"System", kestrin::kSettingClientKePort, "system listening on ",
     [] {
       return Wrap<kestrin::db>([](kestrin::db& o) {
         std::u16string path;
         return o.GetPath(patFullDataPath, &path);
       });
     }},
    {"Flex", dravel::kSettingClientDrPort, "flex listening on ",
     [] { return Wrap<dravel::db>([](dravel::db& o) { return o.SetGroup(u"PUBLIC"); }); }},
};

// A second ConnectToServer went to "localhost" instead of the server named.
TEST(EngineObjectsTest, ConnectToServerTwiceReachesTheNamedServerAgain) {
  nvx_test::InstallFolder install;
  install.MakeGroup("PUBLIC");
  for (const ReconnectCase& c : kReconnectCases) RegistryWrite(c.port_setting, "0");
  ChildProgram server(NVX_ENGINE_SERVER, {"--port", "0", "--data", install.Data()},
                      ChildProgram::Output::kListening, ChildProgram::Ending::kStop);
  for (const ReconnectCase& c : kReconnectCases) {
    ASSERT_GT(server.PortOf(c.listener), 0) << c.name;
    RegistryWrite(c.port_setting, std::to_string(server.PortOf(c.listener)));
  }
  for (const ReconnectCase& c : kReconnectCases) {
    SCOPED_TRACE(c.name);
    const EngineObject object = c.make();
    for (int round = 1; round <= 2; ++round) {
      const CallResult connected = Finish(object.connect(u"127.0.0.1"));
      EXPECT_EQ(connected, Finish(S_OK)) << "connect " << round;
      if (connected.status != S_OK) break;
      EXPECT_TRUE(object.remote());
      EXPECT_EQ(Finish(object.call()), Finish(S_OK)) << "call " << round;
      EXPECT_TRUE(object.remote());
    }
  }
}

// Every engine object shows a failure with no password of a pair in it,
// whatever made its text (here a data path that holds a pair).
TEST(EngineObjectsTest, FailureTextHoldsNoPairPassword) {
  nvx_test::InstallFolder install;
  const std::u16string path = AnsiToWide(install.Root()) + u"/PWD=s3cret";
  const std::string shown = install.Root() + "/PWD=***";
  const struct {
    const char* name;
    std::function<HRESULT()> call;
  } cases[] = {
      {"Command", [&] { return db().SetDataPath(path); }},
      {"Search", [&] { return norvex::db().SetDataPath(path); }},
      {"System", [&] { return kestrin::db().SetDataPath(path); }},
      {"Flex", [&] { return dravel::db().SetDataPath(path); }},
  };
  for (const auto& c : cases) {
    const std::string description = Finish(c.call()).description;
    EXPECT_NE(description.find(shown), std::string::npos) << c.name << ": " << description;
    EXPECT_EQ(description.find("s3cret"), std::string::npos) << c.name << ": " << description;
  }
}

// A remote client's statements that the command server cannot read: the
// error texts it gets (at once, or through the message of a statement run
// in the background), the server's traces and its standard error hold no
// password.
TEST(EngineServerMaskTest, UnreadStatementsShowNoPassword) {
  nvx_test::InstallFolder install;
  install.MakeGroup("PUBLIC");
  install.MakeGroup("G1");
  std::ofstream(install.Home() + "log/traceStat.log") << "TRACE LEVEL 2\r\n";
  const std::string log = install.Root() + "/nvxserver.err";
  for (const ReconnectCase& c : kReconnectCases) RegistryWrite(c.port_setting, "0");
  ChildProgram server("/bin/sh",
                      {"-c", "exec \"$0\" --port 0 --data \"$1\" 2>>\"$2\"", NVX_ENGINE_SERVER,
                       install.Data(), log},
                      ChildProgram::Output::kListening, ChildProgram::Ending::kStop);
  ASSERT_GT(server.PortOf("listening on "), 0);
  RegistryWrite(kSettingClientSaPort, std::to_string(server.PortOf("listening on ")));
  const struct {
    const char16_t* statement;
    const char* shown;
  } cases[] = {
      {u"CONNECT\tNOSUCHDSN\towner\ts3cret",
       "Unknown command CONNECT\tNOSUCHDSN\towner\t*** (Module:SaCmd,Method:TranslateW)"},
      {u"PWD=s3cret", "Unknown command PWD=***"},
      {u"CREATE PWD=s3cret", "Command not recognised: CREATE PWD=***"},
      {u"SET GROUP \"G1; CONNECT NOSUCHDSN owner s3cret", "Unexpected end of command"},
      {u"SET CONNECTIONSTRNG \"DSN=NOSUCHDSN;UID=owner;PWD=open s3cret\"",
       "Unexpected end of command"},
      {u"SET CONNECTIONSTRNG DSN=NOSUCHDSN;UID=owner;PWD=ab\"s3cret", "Unexpected end of command"},
      {u"SET\tCONNECTIONSTRING\tDSN=NOSUCHDSN;UID=owner;PWD={open;s3cret}",
       "Unknown command SET\tCONNECTIONSTRING\tDSN=NOSUCHDSN"},
      {u"SET\tCONNECTIONSTRING\t\"DSN=NOSUCHDSN;UID=owner;PWD={open;s3cret}\"",
       "Unknown command SET\tCONNECTIONSTRING\tDSN=NOSUCHDSN;UID=owner;PWD=***"},
  };
  db object;
  ASSERT_EQ(object.ConnectToServer(u"127.0.0.1"), S_OK) << Finish(E_FAIL).description;
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.statement));
    const std::string answer = Finish(object.Execute(c.statement)).description;
    EXPECT_NE(answer.find(c.shown), std::string::npos) << answer;
    EXPECT_EQ(answer.find("s3cret"), std::string::npos) << answer;
    ASSERT_EQ(object.Execute(c.statement, VARIANT_FALSE), S_OK);
    WaitForJobs(object);
    std::u16string message;
    ASSERT_EQ(object.GetErrorMsg(&message), S_OK);
    EXPECT_NE(WideToAnsi(message).find(c.shown), std::string::npos) << WideToAnsi(message);
    EXPECT_EQ(message.find(u"s3cret"), std::u16string::npos) << WideToAnsi(message);
  }
  // The search listener reads a CONNECT statement as a search condition:
  // its answer and its trace show the statement's password masked.
  RegistryWrite("client_giport", std::to_string(server.PortOf("search listening on ")));
  norvex::db search;
  ASSERT_EQ(search.ConnectToServer(u"127.0.0.1"), S_OK) << Finish(E_FAIL).description;
  ASSERT_EQ(search.SetGroup(u"PUBLIC"), S_OK) << Finish(E_FAIL).description;
  const std::string search_answer =
      Finish(search.Execute(u"CONNECT NOSUCHDSN owner s3cret", norvex::VARIANT_TRUE)).description;
  EXPECT_EQ(search_answer.find("s3cret"), std::string::npos) << search_answer;
  EXPECT_EQ(server.Stop(), 0);
  const std::string traces = nvx_test::InstallFolder::ReadFile(
      install.Home() + "log/trace_SALIB.nvxserver.log");
  EXPECT_NE(traces.find("Executing Statement: PWD=***"), std::string::npos) << traces;
  EXPECT_EQ(traces.find("s3cret"), std::string::npos) << traces;
  const std::string search_traces = nvx_test::InstallFolder::ReadFile(
      install.Home() + "log/trace_ZOZED.nvxserver.log");
  EXPECT_NE(search_traces.find("Executing search query: CONNECT NOSUCHDSN owner ***"),
            std::string::npos)
      << search_traces;
  EXPECT_EQ(search_traces.find("s3cret"), std::string::npos) << search_traces;
  const std::string err = nvx_test::InstallFolder::ReadFile(log);
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

// Waits (bounded) until process pid has stopped itself (SIGSTOP).
bool StoppedItself(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    const pid_t changed = ::waitpid(pid, &status, WUNTRACED | WNOHANG);
    if (changed == pid) return WIFSTOPPED(status);
    if (changed < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A search whose client has gone stops where it is. The search listener,
// with one session, pauses itself as a client's search lays out a prefix's
// runs by id; the client is killed meanwhile; the server, let go on, ends
// the search there, before it joins the second term (where the server
// would end itself). A second client then gets the session and is served.
// The search begins while the server's listener has just taken another
// connection, the client's being idle then.
TEST(SearchListenerTest, SearchWhoseClientWasKilledStops) {
  nvx_test::FindexFolder folder;
  std::vector<nvx_test::SortedEntry> entries;
  for (int32_t key = 1; key <= 2000; ++key) entries.push_back({"CAT", key});
  for (int word = 0; word < 20; ++word) {
    const std::string name = std::string("W") + (word < 10 ? "0" : "") + std::to_string(word);
    for (int32_t key = 1; key <= 1000; ++key) entries.push_back({name, word * 1000 + key});
  }
  CIndexHeader header = nvx_test::FindexFolder::NewHeader("NEWS");
  folder.Build(header, entries);
  RegistryWrite(kSettingMaxSessions, "1");
  RegistryWrite("client_giport", "0");
  ::setenv(step_points::kPauseAtVariable, "GiRunUnion.Union", 1);
  ::setenv(step_points::kStopAtVariable, "GiTreeRowset.Merge", 1);
  ChildProgram server(NVX_ENGINE_SERVER, {"--port", "0"}, ChildProgram::Output::kListening);
  ::unsetenv(step_points::kPauseAtVariable);
  ::unsetenv(step_points::kStopAtVariable);
  const int port = server.PortOf("search listening on");
  ASSERT_GT(port, 0);
  RegistryWrite("client_giport", std::to_string(port));

  // The client tells when its first search is done; the test, when to
  // begin the second. A client left waiting by a failure is ended.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  struct Client {
    pid_t pid = -1;
    void Kill() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    ~Client() { Kill(); }
  } client;
  client.pid = ::fork();
  if (client.pid == 0) {
    norvex::db search;
    char signal = 's';
    if (Failed(search.ConnectToServer(u"127.0.0.1")) ||
        Failed(search.Execute(u"SELECT ID FROM T WHERE [NEWS = CAT]")) ||
        ::write(ready[1], &signal, 1) != 1 || ::read(go[0], &signal, 1) != 1) {
      ::_exit(2);
    }
    search.Execute(u"SELECT ID FROM T WHERE [NEWS = 'W*' OR NEWS = CAT]");
    ::_exit(0);
  }
  char signal = 0;
  const bool first_done = ::read(ready[0], &signal, 1) == 1;
  // The listener takes another connection meanwhile.
  const CRawConnection other(port, "127.0.0.2");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool second_begun = ::write(go[1], &signal, 1) == 1;
  for (const int end : {ready[0], ready[1], go[0], go[1]}) ::close(end);
  ASSERT_TRUE(first_done && second_begun);
  ASSERT_TRUE(StoppedItself(server.Pid()));
  client.Kill();
  // Longer than a search waits between two looks at its connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Signal(SIGCONT);

  norvex::db next;
  ASSERT_EQ(next.ConnectToServer(u"127.0.0.1"), S_OK) << Finish(E_FAIL).description;
  EXPECT_EQ(Finish(next.Execute(u"SELECT ID FROM T WHERE [NEWS = CAT]")), Finish(S_OK));
  int32_t total = 0;
  EXPECT_EQ(next.GetTotal(&total), S_OK);
  EXPECT_EQ(total, 2000);
  EXPECT_TRUE(server.Alive());
}

// The log of a script run, as lines without their CR LF.
std::vector<std::string> LogLines(const std::string& path, bool* crlf) {
  const std::string bytes = nvx_test::InstallFolder::ReadFile(path);
  std::vector<std::string> lines;
  *crlf = true;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string::npos) break;
    if (end == start || bytes[end - 1] != '\r') *crlf = false;
    lines.push_back(bytes.substr(start, end - start - 1));
    start = end + 1;
  }
  return lines;
}

class ExecuteTest : public testing::Test {
 protected:
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    install_.MakeGroup("G1");
  }
  // Runs nvxExecute on a script of text; its standard error is kept in
  // err_.
  int Run(const std::string& option, const std::string& script, const std::string& text) {
    const std::string path = install_.Root() + "/" + script;
    std::ofstream(path, std::ios::binary) << text;
    const nvx_test::ProgramRun run = nvx_test::RunProgram(NVX_EXECUTE, {option, path});
    err_ = run.err;
    return run.status;
  }
  nvx_test::InstallFolder install_;
  std::string err_;
};

TEST_F(ExecuteTest, FailingStatementMarksLogAndExitStatus) {
  EXPECT_EQ(Run("-c", "job.txt", "SET GROUP G1\r\nBOGUS STATEMENT;CONNECT MYDSN ann s3cret\n"),
            1);
  bool crlf = false;
  const auto lines = LogLines(install_.Root() + "/job.txt.log", &crlf);
  EXPECT_TRUE(crlf);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].size(), 19u) << lines[0];
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[1], "ERROR");
  EXPECT_EQ(lines[2], "1: SET GROUP G1");
  EXPECT_EQ(lines[3], "1: COMPLETED");
  EXPECT_EQ(lines[4], "2: BOGUS STATEMENT");
  EXPECT_EQ(lines[5].rfind("2: ERROR Unknown command", 0), 0u) << lines[5];
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(ExecuteTest, ScriptOfGoodStatementsCompletes) {
  EXPECT_EQ(Run("-c", "good.txt", "SET GROUP G1; SET GROUP PUBLIC\n\n"), 0);
  bool crlf = false;
  const auto lines = LogLines(install_.Root() + "/good.txt.log", &crlf);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "COMPLETED");
  EXPECT_EQ(lines[5], "2: COMPLETED");
}

TEST_F(ExecuteTest, VbScriptIsCheckedWholeBeforeAnyLineRuns) {
  EXPECT_EQ(Run("-s", "task.vbs",
                "Sub Main\r\n  Set o = CreateObject(\"Sarnic.db\")\r\n  o.SetGroup \"G1\"\r\n"
                "  o.Format \"x\"\r\nEnd Sub\r\n"),
            1);
  bool crlf = false;
  const auto lines = LogLines(install_.Root() + "/task.vbs.log", &crlf);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ERROR");
  EXPECT_EQ(lines[2], "4: o.Format \"x\"");
  EXPECT_EQ(lines[3].rfind("4: ERROR Line 4: ", 0), 0u) << lines[3];
}

TEST_F(ExecuteTest, VbScriptRunsItsCallsInOrderWithPasswordsMasked) {
  EXPECT_EQ(Run("-s", "good.vbs",
                "' made by hand\nSub Main\n  Set o = CreateObject(\"SARNIC.DB\")\n"
                "  o.SetDBConnectionString \"DSN=x;PWD=s3cret;\", \"x\"\n  o.SetGroup(\"G1\")\n"
                "  Set o = Nothing\nEnd Sub\n"),
            0);
  bool crlf = false;
  const auto lines = LogLines(install_.Root() + "/good.vbs.log", &crlf);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "COMPLETED");
  EXPECT_EQ(lines[2], "3: Set o = CreateObject(\"SARNIC.DB\")");
  EXPECT_EQ(lines[6], "5: o.SetGroup(\"G1\")");
  EXPECT_EQ(lines[9], "6: COMPLETED");
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Every form of a script that carries a password reaches the log with the
// password masked by the argument that takes it, as the script reader
// reads the line; a line the reader refuses repeats no password either.
struct ScriptPasswordCase {
  const char* name;
  const char* line;   // line 3 of Main
  const char* shown;  // how the log shows it
};

const ScriptPasswordCase kScriptPasswords[] = {
    {"ConnectToDatabase", "o.ConnectToDatabase \"OWNPG\", \"owner\", \"s3cret\"",
     "o.ConnectToDatabase \"OWNPG\", \"owner\", \"***\""},
    {"ConnectionString", "o.SetDBConnectionString \"DSN=x;UID=u;Password={s3cret};\", \"x\"",
     "o.SetDBConnectionString \"DSN=x;UID=u;Password=***;\", \"x\""},
    {"ExecuteConnect", "o.Execute \"CONNECT NOSUCHDSN owner s3cret\"",
     "o.Execute \"CONNECT NOSUCHDSN owner ***\""},
    {"ExecuteConnectionString",
     "o.Execute(\"SET GROUP G1\" & vbCrLf & \"SET CONNECTIONSTRING PWD = s3cret\")",
     "o.Execute(\"SET GROUP G1\" & vbCrLf & \"SET CONNECTIONSTRING PWD = ***"},
    {"RefusedLine", "o.ConnectToDatabase \"OWNPG\", \"owner\", s3cret",
     "o.ConnectToDatabase ***"},
    // Statements that the command server cannot read.
    {"ExecuteConnectWithTabs", "o.Execute \"CONNECT\tNOSUCHDSN\towner\ts3cret\"",
     "o.Execute \"CONNECT\tNOSUCHDSN\towner\t***\""},
    {"ExecuteConnectionStringNotQuoted",
     "o.Execute \"SET CONNECTIONSTRING DSN=NOSUCHDSN;UID=owner;PWD=s3cret\"",
     "o.Execute \"SET CONNECTIONSTRING DSN=NOSUCHDSN;UID=owner;PWD=***"},
    {"ExecutePieceOfAConnectionString", "o.Execute \"PWD=s3cret\"", "o.Execute \"PWD=***"},
    {"ExecuteUnclosedQuote", "o.Execute \"CONNECT NOSUCHDSN owner \"\"s3cret\"",
     "o.Execute \"CONNECT NOSUCHDSN owner ***\""},
    // A line the script reader cannot read: the password runs to the line's
    // end, its blanks and the closing quote with it.
    {"UnknownMethodBlankInThePassword", "x.Frobnicate \"DSN=x;UID=u;PWD=my s3cret pass\"",
     "x.Frobnicate \"DSN=x;UID=u;PWD=***"},
    {"UnknownMethodBracedPassword", "x.Frobnicate \"DSN=x;PWD={my;s3cret}}}\", 1",
     "x.Frobnicate \"DSN=x;PWD=***"},
    // The statements of an Execute are read before anything is masked; a
    // statement may begin after every ";" of the line, so what its last
    // word would take (the closing quote and the rest) is masked too.
    {"ExecuteTwoPasswordStatements",
     "o.Execute \"CONNECT NOSUCHDSN sa \"\"PWD=s3cret\"\";CONNECT NOSUCHDSN sa \"\"open "
     "s3cret1X\"\"\", True",
     "o.Execute \"CONNECT NOSUCHDSN sa ***;CONNECT NOSUCHDSN sa ***"},
    {"ExecuteConnectionStringThenConnect",
     "o.Execute \"SET CONNECTIONSTRING \"\"DSN=x;PWD=s3cret\"\";CONNECT NOSUCHDSN sa "
     "\"\"s3cret;pw\"\"\"",
     "o.Execute \"SET CONNECTIONSTRING \"\"DSN=x;PWD=***;CONNECT NOSUCHDSN sa ***"},
    {"ExecuteQuoteInsideABracedPassword",
     "o.Execute \"SET CONNECTIONSTRING DSN=NOSUCHDSN;PWD={ab\"\"s3cret};CONNECT NOSUCHDSN sa "
     "\"\"Quo;s3cret1\"\"\"",
     "o.Execute \"SET CONNECTIONSTRING DSN=NOSUCHDSN;PWD=***;CONNECT NOSUCHDSN sa ***"},
    {"ExecuteBracketInsideASqlLiteral",
     "o.Execute \"SELECT ID FROM T WHERE [T = 'vim'] AND NAME <> 'a[b'; CONNECT NOSUCHDSN sa "
     "s3cret\"",
     "o.Execute \"SELECT ID FROM T WHERE [T = 'vim'] AND NAME <> 'a[b'; CONNECT NOSUCHDSN sa "
     "***"},
    {"ExecuteConnectionStringBlankInThePassword",
     "o.Execute \"SET CONNECTIONSTRNG DSN=NOSUCHDSN;PWD=open s3cret\"",
     "o.Execute \"SET CONNECTIONSTRNG DSN=NOSUCHDSN;PWD=***"},
};

class ExecutePasswordTest : public ExecuteTest,
                            public testing::WithParamInterface<ScriptPasswordCase> {};

TEST_P(ExecutePasswordTest, ScriptLogMasksThePassword) {
  Run("-s", "task.vbs",
      std::string("Sub Main\r\n  Set o = CreateObject(\"Sarnic.db\")\r\n  ") + GetParam().line +
          "\r\nEnd Sub\r\n");
  bool crlf = false;
  const auto lines = LogLines(install_.Root() + "/task.vbs.log", &crlf);
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("3: ") + GetParam().shown),
            lines.end())
      << testing::PrintToString(lines);
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(err_.find("s3cret"), std::string::npos) << err_;
}

INSTANTIATE_TEST_SUITE_P(Forms, ExecutePasswordTest, testing::ValuesIn(kScriptPasswords),
                         [](const auto& info) { return std::string(info.param.name); });

// Statements that the command server cannot read (typed with tabs, a
// connection string cut at its ";", an unknown command, a double quote
// never closed or left open at a line end) reach the log and standard
// error, their failures too, with no password; every other word stays.
struct UnreadStatementCase {
  const char* name;
  const char* script;
  std::vector<std::string> shown;  // lines of the log, in this order, with others between
};

// Why a piece of a password that a ";" cut off is not run.
const std::string kPasswordPiece =
    "Not run: this text stands inside a password of a statement before it on its line, which "
    "a \";\" or a lone carriage return cut, so it is a piece of that password, not a statement "
    "(close the quote or the brace before it, put the connection string in double quotes, or "
    "end the line with a line feed)";

const UnreadStatementCase kUnreadStatements[] = {
    {"ConnectWithTabs", "CONNECT\tNOSUCHDSN\towner\ts3cret\r\n",
     {"1: CONNECT\tNOSUCHDSN\towner\t***",
      "1: ERROR Unknown command CONNECT\tNOSUCHDSN\towner\t*** (Module:SaCmd,Method:TranslateW)"}},
    {"ConnectionStringNotQuoted", "SET CONNECTIONSTRING DSN=NOSUCHDSN;UID=owner;PWD=s3cret\r\n",
     {"1: SET CONNECTIONSTRING DSN=NOSUCHDSN", "2: UID=owner", "3: PWD=***",
      "3: ERROR Unknown command PWD=***"}},
    {"UnknownCommandHoldingAPair", "FOO PWD=s3cret\r\n",
     {"1: FOO PWD=***", "1: ERROR Unknown command FOO (Module:SaCmd,Method:TranslateW)"}},
    // Run on a worker: its failure comes back through the object's message.
    {"UnrecognisedFormHoldingAPair", "CREATE PWD=s3cret\r\n",
     {"1: CREATE PWD=***", "1: ERROR Command not recognised: CREATE PWD=***"}},
    // A password is masked to its end as the driver manager reads it:
    // blanks, tabs and quotes belong to it up to the next ";" or the line's
    // end, a braced one runs to its closing brace.
    {"BlankInThePassword", "SET CONNECTIONSTRNG \"DSN=NOSUCHDSN;UID=owner;PWD=open s3cret\"\r\n",
     {"1: SET CONNECTIONSTRNG \"DSN=NOSUCHDSN;UID=owner;PWD=***"}},
    {"TabAndQuoteInThePassword", "SET GROUP PWD=a\"b\ts3cret;SET GROUP X PWD='my s3cret'\r\n",
     {"1: SET GROUP PWD=***;SET GROUP X PWD=***"}},
    {"BracedPasswordWithTabs",
     "SET\tCONNECTIONSTRING\t\"DSN=NOSUCHDSN;UID=owner;PWD={open;s3cret}}x}\"\r\n",
     {"1: SET\tCONNECTIONSTRING\t\"DSN=NOSUCHDSN;UID=owner;PWD=***"}},
    // Not quoted, the statement is cut inside the braces: the pieces after
    // the first are the password's and do not run.
    {"BracedPasswordNotQuoted",
     "SET\tCONNECTIONSTRING\tDSN=NOSUCHDSN;UID=owner;PWD={open;s3cret;more}\r\n",
     {"1: SET\tCONNECTIONSTRING\tDSN=NOSUCHDSN", "2: UID=owner", "3: PWD=***", "4: ***",
      "4: ERROR " + kPasswordPiece,
      "5: ***"}},
    // A brace never closed ends at its line: only the pieces of its own
    // line that a ";" outside double quotes cut off are withheld, and the
    // lines after it run as they stand.
    {"UnclosedBraceEndsAtItsLine",
     "SET CONNECTIONSTRING \"DSN=NOSUCHDSN;PWD={s3cret\"\r\nFOO x\r\n",
     {"1: SET CONNECTIONSTRING \"DSN=NOSUCHDSN;PWD=***", "2: FOO x",
      "2: ERROR Unknown command FOO (Module:SaCmd,Method:TranslateW)"}},
    {"UnclosedBraceInASearchCondition",
     "SELECT ID FROM T WHERE [T = 'pwd={s3cret']\r\nFOO y\r\n",
     {"1: SELECT ID FROM T WHERE [T = 'pwd=***", "2: FOO y",
      "2: ERROR Unknown command FOO (Module:SaCmd,Method:TranslateW)"}},
    {"UnclosedBraceCutOnItsLine",
     "SET CONNECTIONSTRING \"PWD={s3cret\";FOO z s3cret\r\nFOO w\r\n",
     {"1: SET CONNECTIONSTRING \"PWD=***", "2: ***", "2: ERROR " + kPasswordPiece,
      "3: FOO w", "3: ERROR Unknown command FOO (Module:SaCmd,Method:TranslateW)"}},
    // Statements are read before anything is masked: a pair's value that
    // takes a quote with it changes no statement after it.
    {"TwoPasswordStatementsOnALine",
     "CONNECT NOSUCHDSN sa \"PWD=s3cret\";CONNECT NOSUCHDSN sa \"open s3cret1X\"\r\n",
     {"1: CONNECT NOSUCHDSN sa ***", "2: CONNECT NOSUCHDSN sa ***"}},
    {"ConnectionStringThenConnect",
     "SET CONNECTIONSTRING \"DSN=NOSUCHDSN;PWD=s3cret\";CONNECT NOSUCHDSN sa \"s3cret;pw\"\r\n",
     {"1: SET CONNECTIONSTRING \"DSN=NOSUCHDSN;PWD=***", "2: CONNECT NOSUCHDSN sa ***"}},
    // A quote inside a braced password is a character of it, and a bracket
    // inside a search's SQL literal opens nothing: the statement after it
    // is cut where it is written. A quote left open hides no password.
    {"QuoteInsideABracedPassword",
     "SET CONNECTIONSTRING DSN=NOSUCHDSN;PWD={ab\"s3cret};CONNECT NOSUCHDSN sa \"Quo;s3cret1\"\r\n",
     {"1: SET CONNECTIONSTRING DSN=NOSUCHDSN", "2: PWD=***", "3: CONNECT NOSUCHDSN sa ***"}},
    {"BracketInsideASqlLiteral",
     "SELECT ID FROM T WHERE [T = 'vim'] AND NAME <> 'a[b'; CONNECT NOSUCHDSN sa s3cret\r\n",
     {"1: SELECT ID FROM T WHERE [T = 'vim'] AND NAME <> 'a[b'", "2: CONNECT NOSUCHDSN sa ***"}},
    {"StrayQuoteInACondition", "SELECT ID FROM T WHERE [T = 'x] ; CONNECT NOSUCHDSN sa s3cret\r\n",
     {"1: SELECT ID FROM T WHERE [T = 'x] ; CONNECT NOSUCHDSN sa ***"}},
    {"QuotedPasswordCutAfterAnOpenQuote",
     "SET GROUP G1 x \"; CONNECT NOSUCHDSN sa \"Quo;s3cret\"\r\n",
     {"2: ***", "2: ERROR " + kPasswordPiece}},
    {"UnclosedQuote", "CONNECT NOSUCHDSN owner \"s3cret\r\n",
     {"1: CONNECT NOSUCHDSN owner ***",
      "1: ERROR Unexpected end of command or missing keyword (Module:SaCmd, Method:Execute)"}},
    {"QuoteOpenAcrossLineEnds", "SET GROUP \"G1\r\nCONNECT NOSUCHDSN owner s3cret\r\nX\"\r\n",
     {"1: SET GROUP \"G1", "2: CONNECT NOSUCHDSN owner ***", "3: X\""}},
};

class ExecuteUnreadStatementTest : public ExecuteTest,
                                   public testing::WithParamInterface<UnreadStatementCase> {};

TEST_P(ExecuteUnreadStatementTest, LogAndStandardErrorShowNoPassword) {
  EXPECT_EQ(Run("-c", "job.txt", GetParam().script), 1);
  bool crlf = false;
  const auto lines = LogLines(install_.Root() + "/job.txt.log", &crlf);
  auto next = lines.begin();
  for (const std::string& shown : GetParam().shown) {
    next = std::find(next, lines.end(), shown);
    ASSERT_NE(next, lines.end()) << "missing: " << shown << " in "
                                 << testing::PrintToString(lines);
    // Each of these statements failed, so standard error repeats it.
    EXPECT_NE(err_.find(shown + "\n"), std::string::npos) << err_;
  }
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(err_.find("s3cret"), std::string::npos) << err_;
}

INSTANTIATE_TEST_SUITE_P(Statements, ExecuteUnreadStatementTest,
                         testing::ValuesIn(kUnreadStatements),
                         [](const auto& info) { return std::string(info.param.name); });

// A doubled double quote inside a text stands for one: the statement that
// runs is SET GROUP "G1", which completes (SET GROUP ""G1"" would not).
TEST_F(ExecuteTest, VbScriptDoubledQuoteIsOneQuote) {
  EXPECT_EQ(Run("-s", "quote.vbs",
                "Sub Main\r\n  Set o = CreateObject(\"Sarnic.db\")\r\n"
                "  o.Execute \"SET GROUP \"\"G1\"\"\"\r\nEnd Sub\r\n"),
            0);
  bool crlf = false;
  const auto lines = LogLines(install_.Root() + "/quote.vbs.log", &crlf);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "3: o.Execute \"SET GROUP \"\"G1\"\"\"");
  EXPECT_EQ(lines[5], "3: COMPLETED");
}

}  // namespace
