// A user name and a password reach the database as they were given, on
// every road into the engine: the statements of nvxExecute -c (CONNECT,
// SET CONNECTIONSTRING, and a build that saves its connection) and the
// object calls of nvxExecute -s (ConnectToDatabase, SetDBConnectionString).
// A listener on loopback, which speaks just enough of the PostgreSQL
// protocol to be asked for a login, stands behind a data source of the
// real PostgreSQL driver and records the user and password bytes that
// arrive. A value that Windows-1252 cannot hold is refused before anything
// is sent, with a message that shows no character of a password; the
// characters of one that it can hold arrive in UTF-8, as psql sends them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/data/tests/support/TestDatabases.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

// What one client logged in with, as the bytes arrived.
struct CLogin {
  std::string user;
  std::string password;
};

// The listener: it reads a client's startup message (answering "N" to a
// request for encryption), asks for the password in clear text, records
// both and refuses the login. One connection at a time, on its own thread;
// destruction stops it.
class CLoginRecorder {
 public:
  CLoginRecorder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~CLoginRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  CLoginRecorder(const CLoginRecorder&) = delete;
  CLoginRecorder& operator=(const CLoginRecorder&) = delete;

  int Port() const { return port_; }

  // The logins recorded since the last call.
  std::vector<CLogin> Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(logins_, {});
  }

 private:
  static bool ReadExact(int socket, char* into, size_t size) {
    while (size > 0) {
      const ssize_t got = ::recv(socket, into, size, 0);
      if (got <= 0) return false;
      into += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  // A message body after its length (which counts itself).
  static bool ReadBody(int socket, std::string& body) {
    uint32_t length = 0;
    if (!ReadExact(socket, reinterpret_cast<char*>(&length), 4)) return false;
    length = ntohl(length);
    if (length < 4 || length > 65536) return false;
    body.assign(length - 4, '\0');
    return ReadExact(socket, body.data(), body.size());
  }

  static void Send(int socket, char type, const std::string& body) {
    std::string message(1, type);
    const uint32_t length = htonl(static_cast<uint32_t>(body.size() + 4));
    message.append(reinterpret_cast<const char*>(&length), 4);
    message += body;
    (void)::send(socket, message.data(), message.size(), MSG_NOSIGNAL);
  }

  void Serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // A client that stops talking ends its turn rather than the test.
      const timeval wait{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      Converse(client);
      ::close(client);
    }
  }

  void Converse(int client) {
    std::string startup;
    if (!ReadBody(client, startup)) return;
    // SSLRequest and GSSENCRequest: no encryption here.
    while (startup.size() == 4 && startup[0] == '\x04' && startup[1] == '\xd2') {
      (void)::send(client, "N", 1, MSG_NOSIGNAL);
      if (!ReadBody(client, startup)) return;
    }
    CLogin login;
    // Protocol version, then name and value pairs, each ending in a NUL.
    for (size_t at = 4; at < startup.size() && startup[at] != '\0';) {
      const std::string name(startup.c_str() + at);
      at += name.size() + 1;
      const std::string value(at < startup.size() ? startup.c_str() + at : "");
      at += value.size() + 1;
      if (name == "user") login.user = value;
    }
    Send(client, 'R', std::string("\0\0\0\3", 4));  // a password in clear text
    char type = 0;
    std::string password;
    if (ReadExact(client, &type, 1) && type == 'p' && ReadBody(client, password)) {
      login.password = password.c_str();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      logins_.push_back(login);
    }
    Send(client, 'E',
         std::string("SFATAL\0VFATAL\0C28P01\0Mpassword authentication failed\0\0", 53));
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<CLogin> logins_;
};

class LoginTextTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string postgres = nvx_test::DriverLibrary(nvx_test::DatabaseKind::kPostgres);
    PrepareDemoInstall(demo_.Layout(), FindSqliteDriver());
    // The installation's ODBC files, which nvxExecute reads.
    std::ofstream(demo_.Layout().odbcinst_ini, std::ios::app)
        << "\n[NvxPostgreSQL]\nDriver=" << postgres << "\n";
    std::ofstream sources(demo_.Layout().odbc_ini, std::ios::app);
    // PGU8 gives no login of its own; each of the others one that must
    // never be sent.
    const std::pair<const char*, std::string> entries[] = {
        {kSource, ""},
        {"PGUSERTAB", "Username=nv\tl\n"},
        {"PGPASSWORDTAB", "Username=nvx\nPassword=s3\tcr3t\n"},
        // The driver decodes the Password entry's escapes.
        {"PGPASSWORDESCAPED", "Username=nvx\nPassword=s3%09cr3t\n"},
        {"PGPASSWORDHALFESCAPE", "Username=nvx\nPassword=s3cr3t%0\n"},
        {"PGLONGUSER", "Username=" + std::string(300, 'a') + "\n"},
        {"PGOPTTAB", "pqopt=user='nv\tl'\n"},
    };
    for (const auto& [name, login] : entries) {
      sources << "\n[" << name << "]\nDriver=NvxPostgreSQL\nServername=127.0.0.1\nPort="
              << recorder_.Port() << "\nDatabase=shop\nSSLmode=disable\n"
              << login;
    }
  }

  // Runs nvxExecute on a file of statements (-c) or a script of the
  // engine objects (-s) holding text.
  nvx_test::ProgramRun Run(const std::string& option, const std::string& text) {
    const std::string path = demo_.Root() + "/login.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return nvx_test::RunProgram(NVX_EXECUTE, {option, path});
  }

  // A script of the command object that makes calls and then builds a
  // findex (which needs a connection).
  static std::string ObjectScript(const std::string& calls) {
    return "Sub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n" + calls +
           "  objCmd.Execute \"CREATE FINDEX NEWS ON NEWS BODY KEY ID\", True\r\n"
           "  Set objCmd = Nothing\r\nEnd Sub\r\n";
  }

  // A run of nvxExecute that must be refused before anything is sent.
  struct CRefusedRoad {
    const char* name;
    const char* option;
    std::string text;
    std::string expected;
  };

  // Runs each road: it fails with its expected message, neither its
  // output nor its errors show any of hidden, no login reaches the server
  // and no findex file is made.
  void ExpectRefusedBeforeAnythingIsSent(const std::vector<CRefusedRoad>& roads,
                                         const std::vector<std::string>& hidden) {
    for (const CRefusedRoad& road : roads) {
      SCOPED_TRACE(road.name);
      const nvx_test::ProgramRun run = Run(road.option, road.text);
      EXPECT_NE(run.status, 0) << run.err;
      EXPECT_NE(run.err.find(road.expected), std::string::npos) << run.err;
      for (const std::string& shown : {run.out, run.err}) {
        for (const std::string& secret : hidden) {
          EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
        }
      }
      for (const CLogin& login : recorder_.Take()) {
        ADD_FAILURE() << "a login arrived: " << login.user << " / " << login.password;
      }
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(demo_.Layout().data)) {
        EXPECT_NE(entry.path().filename().string().rfind("NEWS", 0), 0u) << entry.path();
      }
    }
  }

  static constexpr char kSource[] = "PGU8";
  CLoginRecorder recorder_;
  nvx_test::DemoFolder demo_;
};

// Text (UTF-8 here) beyond Windows-1252 on every road: the run fails with a
// message naming the value and where it was given, shows no character of
// a password, and nothing reaches the server: neither the value with "?"
// in its place nor an earlier connection. A build that would save the
// connection finds none and saves nothing.
TEST_F(LoginTextTest, ValuesBeyondTheCodePageAreRefusedBeforeAnythingIsSent) {
  const std::string user = "nvx\xC5\x81";      // nvxŁ
  const std::string password = "p\xC4\x81ss";  // pāss
  const std::vector<CRefusedRoad> roads = {
      {"ConnectUser", "-c", "CONNECT PGU8 " + user + " secret\n",
       "The user name given to CONNECT holds the character '\xC5\x81' (U+0141) at position 4"},
      {"ConnectPassword", "-c", "CONNECT PGU8 nvx " + password + "\n",
       "The password given to CONNECT holds a character that Windows-1252 cannot hold at "
       "position 2 (the character is not shown)"},
      {"SetConnectionString", "-c",
       "SET CONNECTIONSTRING \"DSN=PGU8;UID=" + user + ";PWD=" + password + "\"\n",
       "The connection string given to SET CONNECTIONSTRING holds a character that "
       "Windows-1252 cannot hold at position 17, in the value of UID"},
      {"SetConnectionStringPassword", "-c",
       "SET CONNECTIONSTRING \"DSN=PGU8;UID=nvx;PWD={" + password + "}\"\n",
       "at position 24, in the value of PWD (the character is not shown)"},
      {"SaveConnection", "-c",
       "CONNECT PGU8 nvx " + password +
           "\nCREATE FINDEX NEWS ON NEWS BODY KEY ID REBUILD SAVE CONNECTION\n",
       "The password given to CONNECT holds a character"},
      {"ObjectConnectUser", "-s",
       ObjectScript("  objCmd.ConnectToDatabase \"PGU8\", \"" + user + "\", \"secret\"\r\n"),
       "The user name given to ConnectToDatabase holds the character '\xC5\x81' (U+0141)"},
      {"ObjectConnectPassword", "-s",
       ObjectScript("  objCmd.ConnectToDatabase \"PGU8\", \"nvx\", \"" + password + "\"\r\n"),
       "The password given to ConnectToDatabase holds a character that Windows-1252 cannot "
       "hold at position 2"},
      {"ObjectConnectionString", "-s",
       ObjectScript("  objCmd.SetDBConnectionString \"DSN=PGU8;UID=nvx;PWD=" + password +
                    "\", \"\"\r\n"),
       "The connection string given to SetDBConnectionString holds a character that "
       "Windows-1252 cannot hold at position 23, in the value of PWD"},
  };
  // ā, by itself or by its code.
  ExpectRefusedBeforeAnythingIsSent(roads, {"\xC4\x81", "U+0101"});
}

// A tab or another control character in a user name or a password, and a
// user name longer than a PostgreSQL server keeps (63 bytes of UTF-8: it
// would log in as the role of the first 63), are refused on every road
// before anything is sent: the message names where the value was given, and
// no character of the password shows, although a tab typed between
// CONNECT's user and password makes them one word. So are the user and
// password of a string's Pqopt, which the driver sends over its UID and
// PWD, and those that a data source gives in odbc.ini.
TEST_F(LoginTextTest, ControlCharactersAndOverLongNamesAreRefusedBeforeAnythingIsSent) {
  const std::string long_user(64, 'a');
  const std::string longer_user(300, 'a');
  std::string wide_user;  // 32 times "é": 64 bytes of UTF-8
  for (int letter = 0; letter < 32; ++letter) wide_user += "\xC3\xA9";
  const std::vector<CRefusedRoad> roads = {
      {"TabBetweenUserAndPassword", "-c", "CONNECT PGU8 nvx\ts3cr3t\n",
       "The user name given to CONNECT holds a tab at position 4 (the value is not shown): no "
       "login is tried with a user name that holds a control character; CONNECT's words are "
       "separated by blanks, never by tabs"},
      {"TabBeforePassword", "-c", "CONNECT PGU8 nvx \ts3cr3t\n",
       "The password given to CONNECT holds a tab at position 1 (the value is not shown)"},
      {"TabAfterDataSource", "-c", "CONNECT PGU8\tnvx s3cr3t\n",
       "The data source name given to CONNECT holds a tab at position 5"},
      {"StringUserTab", "-c", "SET CONNECTIONSTRING \"DSN=PGU8;UID=nvx\tx;PWD=s3cr3t\"\n",
       "The connection string given to SET CONNECTIONSTRING holds a tab at position 17, in the "
       "value of UID (the value is not shown): no login is tried with a user name or a "
       "password that holds a control character"},
      {"ObjectPasswordTab", "-s",
       ObjectScript("  objCmd.ConnectToDatabase \"PGU8\", \"nvx\", \"s3\tcr3t\"\r\n"),
       "The password given to ConnectToDatabase holds a tab at position 3"},
      {"ObjectStringPasswordTab", "-s",
       ObjectScript("  objCmd.SetDBConnectionString \"DSN=PGU8;UID=nvx;PWD=s3\tcr3t\", \"\"\r\n"),
       "The connection string given to SetDBConnectionString holds a tab at position 24, in "
       "the value of PWD"},
      {"ConnectLongUser", "-c", "CONNECT PGU8 " + long_user + " s3cr3t\n",
       "The user name given to CONNECT is refused: the user name (UID) is 64 bytes long as the "
       "server receives it; a PostgreSQL server keeps at most 63 bytes of a user name and "
       "would cut it"},
      {"StringLongUser", "-c",
       "SET CONNECTIONSTRING \"DSN=PGU8;Username=" + wide_user + ";PWD=s3cr3t\"\n",
       "the user name (USERNAME) is 64 bytes long as the server receives it"},
      {"ObjectLongUser", "-s",
       ObjectScript("  objCmd.ConnectToDatabase \"PGU8\", \"" + longer_user +
                    "\", \"s3cr3t\"\r\n"),
       "The user name given to ConnectToDatabase is refused: the user name (UID) is 300 bytes "
       "long as the server receives it; a PostgreSQL server keeps at most 63"},
      // The driver's pass-through options, read as the client library reads
      // them, which the driver sends over UID and PWD.
      {"PqoptTabs", "-c",
       "SET CONNECTIONSTRING \"DSN=PGU8;Pqopt={user='nv\tl' password='s3\tcr3t'}\"\n",
       "Connection refused: the user name (user in PQOPT) holds a tab at position 3 (the value "
       "is not shown)"},
      {"PqoptPasswordTab", "-c",
       "SET CONNECTIONSTRING \"DSN=PGU8;UID=nvx;Pqopt={password=s3\\\tcr3t}\"\n",
       "Connection refused: the password (password in PQOPT) holds a tab at position 3"},
      {"PqoptLongUser", "-c",
       "SET CONNECTIONSTRING \"DSN=PGU8;Pqopt={user=" + longer_user + "}\"\n",
       "the user name (user in PQOPT) is 300 bytes long"},
      {"PqoptUnread", "-c",
       "SET CONNECTIONSTRING \"DSN=PGU8;UID=nvx;Pqopt={password='s3cr3t}\"\n",
       "Connection refused: the pass-through options of the PostgreSQL client library (PQOPT) "
       "cannot be read: the quoted value of password is never closed"},
      {"ObjectPqoptTab", "-s",
       ObjectScript("  objCmd.SetDBConnectionString \"DSN=PGU8;Pqopt={user='nv\tl'}\", "
                    "\"\"\r\n"),
       "the user name (user in PQOPT) holds a tab at position 3"},
      // What a data source gives in odbc.ini where the connection gives
      // none.
      {"SourceUserTab", "-c", "CONNECT PGUSERTAB\n",
       "The data source given to CONNECT is refused: the user name (Username of data source "
       "PGUSERTAB in the ODBC configuration) holds a tab at position 3 (the value is not "
       "shown)"},
      {"SourcePasswordTab", "-s",
       ObjectScript("  objCmd.ConnectToDatabase \"PGPASSWORDTAB\", \"\", \"\"\r\n"),
       "The data source given to ConnectToDatabase is refused: the password (Password of data "
       "source PGPASSWORDTAB in the ODBC configuration) holds a tab at position 3"},
      {"SourcePasswordEscapedTab", "-c", "CONNECT PGPASSWORDESCAPED\n",
       "The data source given to CONNECT is refused: the password (Password of data source "
       "PGPASSWORDESCAPED in the ODBC configuration) holds a tab at position 3"},
      {"SourcePasswordHalfEscape", "-c", "SET CONNECTIONSTRING \"DSN=PGPASSWORDHALFESCAPE\"\n",
       "Connection refused: the password (Password of data source PGPASSWORDHALFESCAPE in the "
       "ODBC configuration) holds a \"%\" that the driver would not read as an escape"},
      {"SourceLongUser", "-c", "SET CONNECTIONSTRING \"DSN=PGLONGUSER;PWD=s3cr3t\"\n",
       "Connection refused: the user name (Username of data source PGLONGUSER in the ODBC "
       "configuration) is 300 bytes long"},
      {"SourcePqoptTab", "-c", "CONNECT PGOPTTAB\n",
       "the user name (user in pqopt of data source PGOPTTAB in the ODBC configuration) holds a "
       "tab at position 3"},
  };
  ExpectRefusedBeforeAnythingIsSent(roads, {"cr3t"});
}

// Text of Windows-1252 reaches the server in UTF-8, through a data source
// (CONNECT, ConnectToDatabase) and through a string naming the driver; a
// user typed as the two letters "Ã©" stays those two letters.
TEST_F(LoginTextTest, ValuesArriveAsTheCharactersGiven) {
  const std::string driver_string = "DRIVER=NvxPostgreSQL;Server=127.0.0.1;Port=" +
                                    std::to_string(recorder_.Port()) +
                                    ";Database=shop;SSLmode=disable;";
  const struct {
    const char* name;
    const char* option;
    std::string text;
    std::string user;
    std::string password;
  } roads[] = {
      {"Connect", "-c", "CONNECT PGU8 nvx\xC3\xA9 p\xC3\xA4ss\n", "nvx\xC3\xA9",
       "p\xC3\xA4ss"},
      {"ConnectTwoLetters", "-c", "CONNECT PGU8 nvx\xC3\x83\xC2\xA9 x\n",
       "nvx\xC3\x83\xC2\xA9", "x"},
      {"SetConnectionString", "-c",
       "SET CONNECTIONSTRING \"" + driver_string + "UID=nvx\xC3\xA9;PWD={p\xC3\xA4;ss}\"\n",
       "nvx\xC3\xA9", "p\xC3\xA4;ss"},
      // The longest user name a server keeps, 63 bytes of UTF-8, and a
      // long password arrive whole.
      {"LongestUser", "-c",
       "CONNECT PGU8 " + std::string(61, 'a') + "\xC3\xA9 " + std::string(10000, 'p') + "\n",
       std::string(61, 'a') + "\xC3\xA9", std::string(10000, 'p')},
      // Pqopt's user and password, read with their quotes and escapes as
      // the client library reads them, are the ones sent.
      {"Pqopt", "-c",
       "SET CONNECTIONSTRING \"DSN=PGU8;Pqopt={user=nv\\'q password='p w'}\"\n",
       "nv'q", "p w"},
      // A data source's own user name counts only where none is given.
      {"SourceUserGiven", "-c", "CONNECT PGUSERTAB nvx s3cr3t\n", "nvx", "s3cr3t"},
      {"ObjectConnect", "-s",
       ObjectScript("  objCmd.ConnectToDatabase \"PGU8\", \"nvx\xC3\xA9\", \"\xE2\x82\xAC\"\r\n"),
       "nvx\xC3\xA9", "\xE2\x82\xAC"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const nvx_test::ProgramRun run = Run(road.option, road.text);
    EXPECT_NE(run.status, 0) << run.err;  // the listener refuses every login
    const std::vector<CLogin> logins = recorder_.Take();
    EXPECT_FALSE(logins.empty()) << run.err;
    for (const CLogin& login : logins) {
      EXPECT_EQ(login.user, road.user);
      EXPECT_EQ(login.password, road.password);
    }
  }
}

}  // namespace
