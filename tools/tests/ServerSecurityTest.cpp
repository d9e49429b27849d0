// The engine server as a stranger on the same machine would try it: every
// connection must prove the installation's key, no request stores a file,
// connections go only to the ODBC configuration's drivers and data sources,
// and neither idle nor slow nor greedy clients keep a normal one from being
// served. The server runs as a real program on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builder/db.h"
#include "core/wire/ECComClient.h"
#include "flexdata/db.h"
#include "system/db.h"
#include "core/wire/ServerAuth.h"
#include "core/tests/support/InstallFolder.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "tools/RequestServer.h"
#include "tools/tests/support/ProgressRequest.h"
#include "tools/tests/support/StatusReply.h"

namespace {

using nvx_test::ChildProgram;
using nvx_test::ProcStatus;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

// CPU seconds the process has used (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int field_no = 3; field_no <= 15 && fields >> field; ++field_no) {
    if (field_no == 14 || field_no == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes of a message start, an integer item and a text item's header.
std::string Le32(int32_t value) {
  std::string bytes(4, '\0');
  for (int byte_no = 0; byte_no < 4; ++byte_no) {
    bytes[byte_no] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * byte_no)) & 0xFF);
  }
  return bytes;
}
const std::string kSom("\x0A\x00", 2);
std::string IntItem(int32_t value) { return std::string("\x03\x00", 2) + Le32(value); }

class EngineSecurityTest : public testing::Test {
 protected:
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    db_ = nvx_test::FreshSqliteDatabase();
    DllRegisterServer();
  }

  void Start(const std::vector<std::pair<std::string, std::string>>& settings = {},
             const std::string& address = "127.0.0.1") {
    for (const auto& [name, value] : settings) RegistryWrite(name, value);
    server_ = std::make_unique<ChildProgram>(
        NVX_ENGINE_SERVER, std::vector<std::string>{"--address", address, "--port", "0"},
        ChildProgram::Output::kFirstLine);
    ASSERT_GT(server_->Port(), 0);
    RegistryWrite(kSettingClientSaPort, std::to_string(server_->Port()));
  }

  std::shared_ptr<db> Remote() {
    auto object = std::make_shared<db>();
    const HRESULT status = object->ConnectToServer(u"127.0.0.1");
    EXPECT_EQ(status, S_OK) << nvx_test::ErrorDescription(status);
    return object;
  }

  // The status and text of the reply to one request (on a connection of
  // its own) whose items are written by write.
  std::pair<int, std::string> Ask(const std::function<void(CECComClient&)>& write) {
    CECComClient client;
    client.ConnectToServer("127.0.0.1", server_->Port());
    client.PutSOM();
    write(client);
    client.PutEOM();
    client.Flush();
    const nvx_test::StatusReply reply = nvx_test::ReadStatusReply(client);
    return {reply.status, reply.message};
  }

  nvx_test::InstallFolder install_;
  nvx_test::TestDatabase db_;
  std::unique_ptr<ChildProgram> server_;
};

TEST_F(EngineSecurityTest, ConnectionWithoutTheKeyGetsNothing) {
  Start();
  // A request in the message format, as every client could send it before.
  CRawConnection stranger(server_->Port());
  ASSERT_TRUE(stranger.Send(kSom + IntItem(kRequestSetDBConnectionString) +
                            std::string("\x01\x00", 2) + Le32(20) + "DRIVER=/tmp/evil.so;" +
                            std::string(40, '\0')));
  EXPECT_EQ(stranger.ReadUntilClosed(std::chrono::seconds(30)), std::string());

  // A client of another installation: the server's proof does not match.
  CRawConnection other(server_->Port());
  CServerKey wrong = LoadServerKey(false);
  wrong[0] ^= 0x55;
  other.SetTimeouts(std::chrono::seconds(10));
  try {
    ClientHandshake(other.Socket(), wrong);
    ADD_FAILURE() << "a wrong key passed";
  } catch (CException& failure) {
    EXPECT_THAT(WideToUtf8(failure.GetErrorString(200)), HasSubstr("authentication failed"));
  }
  // Our own clients pass.
  int32_t progress = 0;
  EXPECT_EQ(Remote()->GetProgress(&progress), S_OK);
  // A client whose key file holds another key says why it cannot connect.
  std::ofstream(ServerKeyPath(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  db refused;
  const HRESULT status = refused.ConnectToServer(u"127.0.0.1");
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  const std::string description = nvx_test::ErrorDescription(status);
  EXPECT_THAT(description,
              HasSubstr("authentication failed: the server does not hold this installation's key"));
  // The server runs: the message says so first, and names the key file.
  EXPECT_THAT(description, testing::StartsWith("The Norvex server at 127.0.0.1 is running but did "
                                               "not accept this installation: both need the same "
                                               "server key. Copy the key file of the server's "
                                               "installation to " +
                                               ServerKeyPath()));
  EXPECT_THAT(description, Not(HasSubstr("Make sure that the Norvex service is running")));
  EXPECT_FALSE(refused.IsRemote());
}

TEST_F(EngineSecurityTest, SessionsAreSealedWhenTheServerListensBeyondLoopback) {
  Start({}, "0.0.0.0");
  CECComClient client;
  client.ConnectToServer("127.0.0.1", server_->Port());
  EXPECT_TRUE(client.Sealed());
  const auto remote = Remote();
  ASSERT_EQ(remote->Execute(u"SET CONNECTIONSTRING \"DSN=" + AnsiToWide(db_.dsn) + u";PWD=s3cret\""),
            S_OK);
  VARIANT_BOOL works = VARIANT_FALSE;
  EXPECT_EQ(remote->TestDBConnection(&works), S_OK);
  EXPECT_EQ(works, VARIANT_TRUE);
  // The server's own hello asks for sealing.
  CServerKey key = LoadServerKey(false);
  CRawConnection plain_check(server_->Port());
  plain_check.SetTimeouts(std::chrono::seconds(10));
  EXPECT_NE(ClientHandshake(plain_check.Socket(), key).cipher, nullptr);
}

TEST_F(EngineSecurityTest, FileItemIsRefusedBeforeAByteIsStored) {
  const std::string temp = install_.Root() + "/tmp";
  fs::create_directories(temp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  setenv("TMPDIR", temp.c_str(), 1);
  Start();
  old_tmpdir != nullptr ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
  const std::string library = install_.Root() + "/lib.so";
  std::ofstream(library, std::ios::binary) << std::string(200000, 'L');
  for (int32_t number : {kRequestSetDBConnectionString, 777}) {
    const auto [status, text] = Ask([&](CECComClient& out) {
      out.PutInt(number);
      CSimpleFile record;
      record.LocalPath = CStr(library.c_str());
      record.TransferName = CStr("lib.so");
      out.Put(record);
    });
    EXPECT_EQ(status, 1) << number;
    EXPECT_THAT(text, HasSubstr("File items are not accepted here")) << number;
  }
  EXPECT_TRUE(fs::is_empty(temp));
}

// Where a connection string of the table may point.
struct Places {
  std::string root;    // the test's folder, outside the data folder
  std::string data;    // the server's data folder, ending in "/"
  std::string dsn;     // a registered SQLite data source
  std::string driver;  // the registered SQLite driver's name
};

struct ConnectionCase {
  const char* name;
  std::string (*connection)(const Places&);
  const char* refusal;  // nullptr: the connection is made
};

const ConnectionCase kConnectionCases[] = {
    {"DriverByPath", [](const Places& p) { return "DRIVER=" + p.root + "/lib.so;"; },
     "the driver is given as a path"},
    {"BracedDriverPath",
     [](const Places& p) { return "Driver = {" + p.root + "/lib.so};Database=x"; },
     "the driver is given as a path"},
    {"UnregisteredDriver",
     [](const Places&) { return std::string("DRIVER={libsqlite3odbc.so};"); },
     "is not registered"},
    {"UnknownDataSource", [](const Places&) { return std::string("DSN=nosuch;"); },
     "is not one of the server's ODBC configuration"},
    {"SetupLibrary",
     [](const Places& p) { return "DSN=" + p.dsn + ";SETUP=" + p.root + "/lib.so;"; },
     "the key SETUP is not accepted"},
    {"SqliteExtension",
     [](const Places& p) { return "DSN=" + p.dsn + ";LoadExt=" + p.root + "/lib.so;"; },
     "the key LOADEXT is not accepted"},
    {"FileDatabaseOutsideData",
     [](const Places& p) { return "DRIVER={" + p.driver + "};Database=" + p.root + "/outside.db;"; },
     "lies outside the server's data folder"},
    {"FileDatabaseLeavingDataByDots",
     [](const Places& p) {
       return "DRIVER={" + p.driver + "};Database=" + p.data + "PUBLIC/../../outside.db";
     },
     "lies outside the server's data folder"},
    // A driver that knows no braces reads what the driver manager takes for
    // one braced value as further attributes.
    {"ExtensionHiddenInBraces",
     [](const Places& p) { return "DSN=" + p.dsn + ";PWD={;LoadExt=" + p.root + "/lib.so;}"; },
     "would read as further attributes"},
    {"DatabaseHiddenInBraces",
     [](const Places& p) {
       return "DRIVER={" + p.driver + "};Database=" + p.data + "PUBLIC/inside.db;PWD={;Database=" +
              p.root + "/outside.db;}";
     },
     "would read as further attributes"},
    {"BracedSemicolonForTheSqliteDriver",
     [](const Places& p) { return "DSN=" + p.dsn + ";PWD={a;b}"; },
     "would read as further attributes"},
    {"BracedEqualsForTheSqliteDriver",
     [](const Places& p) {
       return "DRIVER={" + p.driver + "};Database=" + p.data + "PUBLIC/inside.db;UID={a=b}";
     },
     nullptr},
    // Braces come off before the driver sees the value.
    {"BracedDatabaseForTheSqliteDriver",
     [](const Places& p) { return "DRIVER={" + p.driver + "};Database={" + p.data + "x.db}"; },
     nullptr},
    {"KeywordRightAfterAClosingBrace",
     [](const Places& p) { return "UID={x}DRIVER=" + p.root + "/lib.so"; },
     "text follows the closing brace of the value of UID"},
    {"SecondDriver",
     [](const Places& p) { return "DRIVER={" + p.driver + "};DRIVER=" + p.root + "/lib.so"; },
     "the key DRIVER is given more than once"},
    {"DriverManagersOwnFile",
     [](const Places& p) { return "DSN=" + p.dsn + ";SAVEFILE=" + p.root + "/saved"; },
     "the key SAVEFILE is not accepted"},
    {"FileDatabaseInTheReceiveFolder",
     [](const Places& p) {
       return "DRIVER={" + p.driver + "};Database=" + p.data + ".Receive/x.db";
     },
     "lies in the folder .Receive, which is reserved for the server's own use"},
    {"RegisteredDataSource", [](const Places& p) { return "DSN=" + p.dsn + ";"; }, nullptr},
    {"FileDatabaseInsideData",
     [](const Places& p) {
       return "DRIVER={" + p.driver + "};Database=" + p.data + "PUBLIC/inside.db;";
     },
     nullptr},
};

class ConnectionRulesTest : public EngineSecurityTest,
                            public testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionRulesTest, OnlyRegisteredDriversAndSourcesAndFilesInsideData) {
  const ConnectionCase& c = GetParam();
  Start();
  const std::string root = install_.Root();
  std::ofstream(root + "/lib.so", std::ios::binary) << "not a library";
  // The database files that strings inside the data folder name.
  for (const char* file : {"PUBLIC/inside.db", "x.db"}) std::ofstream(install_.Data() + file).close();
  const std::string connection =
      c.connection(Places{root, install_.Data(), db_.dsn, nvx_test::kSqliteDriverName});
  // By request, and by statement.
  const auto remote = Remote();
  ASSERT_EQ(remote->SetDBConnectionString(AnsiToWide(connection)), S_OK);
  VARIANT_BOOL works = VARIANT_FALSE;
  const HRESULT tested = remote->TestDBConnection(&works);
  const std::string tested_text = nvx_test::ErrorDescription(tested);
  const HRESULT executed =
      remote->Execute(u"SET CONNECTIONSTRING \"" + AnsiToWide(connection) + u"\"");
  const std::string executed_text = nvx_test::ErrorDescription(executed);
  if (c.refusal == nullptr) {
    EXPECT_EQ(tested, S_OK) << tested_text;
    EXPECT_EQ(works, VARIANT_TRUE);
    EXPECT_EQ(executed, S_OK) << executed_text;
    return;
  }
  EXPECT_EQ(tested, DISP_E_EXCEPTION);
  EXPECT_THAT(tested_text, HasSubstr(c.refusal));
  EXPECT_EQ(executed, DISP_E_EXCEPTION);
  EXPECT_THAT(executed_text, HasSubstr(c.refusal));
  EXPECT_FALSE(fs::exists(root + "/outside.db"));
  // A local object run by its own user keeps its rights: the driver
  // manager, not the rule, answers it.
  if (std::string(c.name) != "DriverByPath") return;
  db local;
  ASSERT_EQ(local.SetDBConnectionString(AnsiToWide(connection)), S_OK);
  EXPECT_EQ(local.TestDBConnection(&works), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionRulesTest, testing::ValuesIn(kConnectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The other side of the brace rule: PostgreSQL's driver reads braces, so a
// braced password holding ";" reaches it (and fails only to connect here).
TEST_F(EngineSecurityTest, BracedValuesReachADriverThatReadsBraces) {
  Start();
  const auto remote = Remote();
  ASSERT_EQ(remote->SetDBConnectionString(
                u"DRIVER={NvxPostgreSQL};Server=127.0.0.1;Port=1;UID=u;PWD={a;b=c}"),
            S_OK);
  VARIANT_BOOL works = VARIANT_TRUE;
  const HRESULT tested = remote->TestDBConnection(&works);
  EXPECT_EQ(tested, S_OK) << nvx_test::ErrorDescription(tested);
  EXPECT_EQ(works, VARIANT_FALSE);
}

TEST_F(EngineSecurityTest, IdleSlowAndGreedyClientsLeaveRoomForANormalOne) {
  Start({{kSettingRequestTimeout, "3"}, {kSettingIdleTimeout, "4"}});
  const pid_t server = server_->Pid();
  const long memory_before = ProcStatus(server, "VmRSS");
  // 500 connections that never prove the key.
  std::vector<std::unique_ptr<CRawConnection>> idle;
  for (int connection_no = 0; connection_no < 500; ++connection_no) {
    idle.push_back(std::make_unique<CRawConnection>(server_->Port()));
  }
  // 40 clients that announce a 1 M-character statement and send no more.
  std::vector<std::unique_ptr<CECComClient>> greedy;
  for (int client_no = 0; client_no < 40; ++client_no) {
    auto client = std::make_unique<CECComClient>();
    client->ConnectToServer("127.0.0.1", server_->Port());
    client->PutSOM();
    client->PutInt(kRequestExecute);
    client->PutInt(1);
    client->PutShort(kTagWStr);
    client->PutInt(1 << 20);
    client->Flush();
    greedy.push_back(std::move(client));
  }
  // A client that sends its request one byte at a time.
  CRawConnection slow(server_->Port());
  const CServerKey key = LoadServerKey(false);
  slow.SetTimeouts(std::chrono::seconds(10));
  ASSERT_TRUE(ClientHandshake(slow.Socket(), key).cipher == nullptr);
  std::thread drip([&] {
    const std::string request = kSom + IntItem(kRequestGetProgress) + std::string(200, '\0');
    for (char byte : request) {
      if (!slow.Send(std::string(1, byte))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });

  // A normal client is served meanwhile.
  int32_t progress = 0;
  EXPECT_EQ(Remote()->GetProgress(&progress), S_OK);
  EXPECT_EQ(progress, 100);
  // The dripping request is cut off at its time limit (3 s), not served.
  const std::optional<std::string> cut = slow.ReadUntilClosed(std::chrono::seconds(40));
  drip.join();
  ASSERT_TRUE(cut.has_value()) << "the slow request still holds its session";
  // Memory grows with what arrived, not with what was announced (40 x 2 MB
  // would be 80 MB), and threads stay within the session cap.
  EXPECT_LT(ProcStatus(server, "VmRSS") - memory_before, 40 * 1024) << "kB";
  EXPECT_LE(ProcStatus(server, "Threads"), 64 + 4);
  // An idle session ends after the idle limit.
  CECComClient quiet;
  quiet.ConnectToServer("127.0.0.1", server_->Port());
  pollfd closed{quiet.GetSocket(), POLLIN, 0};
  EXPECT_EQ(poll(&closed, 1, 40000), 1);
  char byte;
  EXPECT_EQ(recv(quiet.GetSocket(), &byte, 1, 0), 0);
}

TEST_F(EngineSecurityTest, SessionsBeyondTheCapWaitWithoutAThread) {
  Start({{kSettingMaxSessions, "2"}, {kSettingMaxStatement, "1000"}});
  const pid_t server = server_->Pid();
  const long threads_before = ProcStatus(server, "Threads");
  std::vector<std::shared_ptr<db>> holders;
  for (int client_no = 0; client_no < 2; ++client_no) {
    holders.push_back(Remote());
    int32_t progress = 0;
    ASSERT_EQ(holders.back()->GetProgress(&progress), S_OK);
  }
  // Ten more clients prove the key and send a request; none gets a thread.
  std::vector<std::unique_ptr<CECComClient>> waiting;
  for (int client_no = 0; client_no < 10; ++client_no) {
    auto client = std::make_unique<CECComClient>();
    client->ConnectToServer("127.0.0.1", server_->Port());
    nvx_test::SendProgressRequest(*client);
    waiting.push_back(std::move(client));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(ProcStatus(server, "Threads") - threads_before, 2);
  // A session that ends lets the next one in, and it is answered.
  holders.clear();
  for (auto& client : waiting) {
    EXPECT_EQ(nvx_test::ReadProgressReply(*client), (nvx_test::ProgressReply{0, 100, ""}));
    client->Disconnect();
  }
  // A statement longer than the limit (1000 bytes: 500 UTF-16 characters).
  const auto remote = Remote();
  const HRESULT status = remote->Execute(std::u16string(600, u'x'));
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr("Accepted: 0 to 500"));
}

TEST_F(EngineSecurityTest, ProvenIdleConnectionsGiveWayToAWaitingClient) {
  Start({{kSettingMaxSessions, "2"}, {kSettingSocketTimeout, "10"}, {kSettingIdleGrace, "1"}});
  // Loopback holds both sessions with idle clients, and waits for more.
  std::vector<std::shared_ptr<db>> idle;
  for (int client_no = 0; client_no < 2; ++client_no) {
    idle.push_back(Remote());
    int32_t progress = 0;
    ASSERT_EQ(idle.back()->GetProgress(&progress), S_OK);
  }
  std::vector<std::unique_ptr<CECComClient>> waiting;
  for (int client_no = 0; client_no < 3; ++client_no) {
    waiting.push_back(std::make_unique<CECComClient>());
    waiting.back()->ConnectToServer("127.0.0.1", server_->Port());
  }
  // A client from another loopback address (the same machine, so the
  // same address) is served after the grace, not after the idle limit.
  CECComClient other;
  ASSERT_TRUE(ConnectFrom(other, "127.0.0.2", server_->Port()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(nvx_test::AskProgress(other), (nvx_test::ProgressReply{0, 100, ""}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(EngineSecurityTest, RefusalOfAnOversizedStatementReachesTheClient) {
  Start();
  // One character more than the 4 MiB limit holds (two bytes each): the
  // server refuses the text at its length and reads the rest away, so the
  // client, still sending, then reads the refusal instead of a reset.
  const auto remote = Remote();
  const HRESULT status = remote->Execute(std::u16string(2 * 1024 * 1024 + 1, u'x'));
  EXPECT_EQ(status, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr("Accepted: 0 to 2097152"));
}

TEST_F(EngineSecurityTest, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
  Start();
  const pid_t server = server_->Pid();
  rlimit few{32, 32};
  ASSERT_EQ(prlimit(server, RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<CRawConnection>> idle;
  for (int connection_no = 0; connection_no < 100; ++connection_no) {
    idle.push_back(std::make_unique<CRawConnection>(server_->Port()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = CpuSeconds(server);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // A spinning accept loop would use about 3 s of the 3 s.
  EXPECT_LT(CpuSeconds(server) - before, 1.5);
  int32_t progress = 0;
  EXPECT_EQ(Remote()->GetProgress(&progress), S_OK);
}

// Every listener of the engine server and the synchronization server's,
// each held by clients that do not work: slow senders, and idle sessions
// from 64 loopback addresses (all of which are this machine, one address).
// A client from 127.0.0.1 is served within seconds all the same.
struct ListenerCase {
  const char* name;
  const char* port_setting;  // nullptr: the synchronization server
  const char* listener;      // how the server's line naming the port begins
};

const ListenerCase kListenerCases[] = {
    {"Command", kSettingClientSaPort, "listening on "},
    {"Search", "client_giport", "search listening on "},
    {"System", kestrin::kSettingClientKePort, "system listening on "},
    {"Flex", dravel::kSettingClientDrPort, "flex listening on "},
    {"Sync", nullptr, nullptr},
};

enum class Hold { kSlowSenders, kIdleAddresses };

class ListenerHoldTest : public testing::TestWithParam<std::tuple<ListenerCase, Hold>> {
 protected:
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    // Small bounds: a request arrives within a second, an idle session
    // gives way to a waiting client after a second.
    RegistryWrite(kSettingRequestArrival, "1");
    RegistryWrite(kSettingIdleGrace, "1");
    RegistryWrite(kSettingSocketTimeout, "15");
    const ListenerCase& listener = std::get<0>(GetParam());
    if (listener.port_setting == nullptr) {
      server_ = std::make_unique<ChildProgram>(
          NVX_SYNC_SERVER, std::vector<std::string>{"--port", "0", "--data", install_.Data()},
          ChildProgram::Output::kFirstLine, ChildProgram::Ending::kStop);
      port_ = server_->Port();
      return;
    }
    for (const ListenerCase& c : kListenerCases) {
      if (c.port_setting != nullptr) RegistryWrite(c.port_setting, "0");
    }
    server_ = std::make_unique<ChildProgram>(
        NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0", "--data", install_.Data()},
        ChildProgram::Output::kListening, ChildProgram::Ending::kStop);
    port_ = server_->PortOf(listener.listener);
  }

  // Sends a request that no listener knows and reads its reply: the
  // listener's refusal of the number, or its busy reply.
  static std::string AskUnknown(CECComClient& client) {
    client.PutSOM();
    client.PutInt(9999);
    client.PutEOM();
    client.Flush();
    const nvx_test::StatusReply reply = nvx_test::ReadStatusReply(client);
    client.CheckEOM();
    return reply.message;
  }

  nvx_test::InstallFolder install_;
  std::unique_ptr<ChildProgram> server_;
  int port_ = -1;
};

TEST_P(ListenerHoldTest, AnotherClientIsServedWithinSeconds) {
  ASSERT_GT(port_, 0);
  std::vector<std::unique_ptr<CECComClient>> holders;
  if (std::get<1>(GetParam()) == Hold::kSlowSenders) {
    // 70 clients, more than the 64 sessions, each send the first bytes of
    // a request and stall.
    for (int client_no = 0; client_no < 70; ++client_no) {
      auto client = std::make_unique<CECComClient>();
      client->ConnectToServer("127.0.0.1", port_);
      client->PutSOM();
      client->PutInt(kRequestGetProgress);
      client->Flush();
      holders.push_back(std::move(client));
    }
  } else {
    // 64 sessions, one from each of 127.0.0.2 to 127.0.0.65, idle after a
    // request each (the synchronization server's send none).
    const bool sync = std::get<0>(GetParam()).port_setting == nullptr;
    for (int client_no = 0; client_no < 64; ++client_no) {
      const std::string from = "127.0.0." + std::to_string(2 + client_no);
      auto client = std::make_unique<CECComClient>();
      ASSERT_TRUE(ConnectFrom(*client, from.c_str(), port_)) << from;
      if (!sync) {
        EXPECT_THAT(AskUnknown(*client), HasSubstr("Unknown request 9999")) << from;
      }
      holders.push_back(std::move(client));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  CECComClient other;
  ASSERT_TRUE(ConnectFrom(other, "127.0.0.1", port_));
  EXPECT_THAT(AskUnknown(other), HasSubstr("Unknown request 9999"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerHoldTest,
    testing::Combine(testing::ValuesIn(kListenerCases),
                     testing::Values(Hold::kSlowSenders, Hold::kIdleAddresses)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Hold::kSlowSenders ? "SlowSenders" : "IdleAddresses");
    });

}  // namespace
