// The driver manager receives only a connection string that the program
// wrote itself from the pairs it read and checked. A recording driver
// (registered under a name whose library the rules take for the SQLite
// driver's) writes down the exact string it receives, and a marker
// library shows whether anything else was loaded. Generated strings
// (braces, "}}", blanks, keys straight after a brace, repeated keys, DSN
// and DRIVER in both orders, FILEDSN, SAVEFILE, case, NUL, runs of ";",
// long strings) go through the real driver manager by the two roads of a
// program that is not a server: a saved connection (checked as a string
// from the data folder, then connected with) and a string that a person
// typed. Each is refused, or the driver receives exactly the pairs that a
// plain reading of the original gives, and nothing else loads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/connection/ConnectionRules.h"
#include "core/GlobalDefs.h"
#include "core/data/VadudDatabase.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/SharedLibrary.h"
#include "tools/tests/support/PatchedLibrary.h"

namespace {

using testing::HasSubstr;
namespace fs = std::filesystem;

constexpr char kRecordingDriver[] = "NvxRecordingSQLite";
constexpr char kRecordingSource[] = "RecordingSource";

// ---- The reference reading -----------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Stripped(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The documented reading, written independently of the program's (and
// slowly: strings here are short): nullopt where it finds no well-formed
// list of pairs.
std::optional<Pairs> ReferenceReading(const std::string& text) {
  Pairs pairs;
  std::string rest = text;
  while (true) {
    const std::string stripped = Stripped(rest);
    if (stripped.empty()) return pairs;
    if (stripped.front() == ';') {
      rest = stripped.substr(1);
      continue;
    }
    const size_t equals = stripped.find('=');
    const size_t semicolon = stripped.find(';');
    if (equals == std::string::npos || (semicolon != std::string::npos && semicolon < equals)) {
      return std::nullopt;
    }
    const std::string key = Stripped(stripped.substr(0, equals));
    if (key.empty() || key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789_") != std::string::npos) {
      return std::nullopt;
    }
    std::string value_part = stripped.substr(equals + 1);
    const std::string value_start = Stripped(value_part);
    if (!value_start.empty() && value_start.front() == '{') {
      std::string value;
      size_t at = 1;
      for (;; ++at) {
        if (at >= value_start.size()) return std::nullopt;
        if (value_start[at] != '}') {
          value += value_start[at];
        } else if (at + 1 < value_start.size() && value_start[at + 1] == '}') {
          value += '}';
          ++at;
        } else {
          break;
        }
      }
      const std::string after = Stripped(value_start.substr(at + 1));
      if (!after.empty() && after.front() != ';') return std::nullopt;
      pairs.emplace_back(key, value);
      rest = after;
    } else {
      const size_t end = value_part.find(';');
      pairs.emplace_back(key, Stripped(value_part.substr(0, end)));
      if (end == std::string::npos) return pairs;
      rest = value_part.substr(end + 1);
    }
  }
}

// How the SQLite driver reads a string: pieces at every ";", a key up to
// the first "=", the value as written.
Pairs PlainReading(const std::string& text) {
  Pairs pairs;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(at, end - at);
    if (!piece.empty()) {
      const size_t equals = piece.find('=');
      pairs.emplace_back(piece.substr(0, equals),
                         equals == std::string::npos ? "<no =>" : piece.substr(equals + 1));
    }
    at = end + 1;
  }
  return pairs;
}

std::optional<std::string> ValueOf(const Pairs& pairs, const char* key) {
  for (const auto& [name, value] : pairs) {
    if (Upper(name) == key) return value;
  }
  return std::nullopt;
}

// ---- The generator ---------------------------------------------------------

// Strings built from keys, values and separators that the readers of a
// connection string have read differently; deterministic for a seed.
class CConnectionGenerator {
 public:
  CConnectionGenerator(uint32_t seed, std::string library, std::string database)
      : random_(seed), library_(std::move(library)), database_(std::move(database)) {}

  std::string Next() {
    std::string text;
    if (Pick(4) != 0) {
      text += From({"DRIVER=" + std::string(kRecordingDriver) + ";",
                    "Driver = {" + std::string(kRecordingDriver) + "};",
                    "DSN=" + std::string(kRecordingSource) + ";", "dsn={" +
                    std::string(kRecordingSource) + "} ;"});
    }
    const size_t parts = Pick(5);
    for (size_t part = 0; part < parts; ++part) {
      if (Pick(8) == 0) {
        text += Noise();
      } else {
        text += Key() + Blanks() + "=" + Blanks() + Value() + Separator();
      }
    }
    if (Pick(40) == 0) text.insert(Pick(text.size() + 1), 1, '\0');
    if (Pick(60) == 0) text = std::string(1000 + Pick(3000), ';') + text;
    if (Pick(200) == 0) text += "UID=" + std::string(kMaxConnectionStringBytes, 'u');
    return text;
  }

 private:
  size_t Pick(size_t count) { return count == 0 ? 0 : random_() % count; }
  const std::string& From(const std::vector<std::string>& choices) {
    return choices[Pick(choices.size())];
  }

  std::string Blanks() { return From({"", "", "", " ", "\t", "  "}); }

  std::string Key() {
    if (Pick(5) != 0) return From({"UID", "uid", "PWD", "Pwd", "WideText", "Database", "Timeout"});
    return From({"DRIVER", "driver", "DrIvEr", "DSN", "dsn", "FILEDSN", "SaveFile", "DATABASE",
                 "StepAPI", "LoadExt", "TraceFile", "Setup", "{DRIVER}", "U ID", "", "Dsn"});
  }

  std::string Value() {
    if (Pick(3) != 0) {
      return From({"x", "{x}", "{x}}}", "{a=b}", "a=b", " a ", "{ a}}b }", "", "{}", "a}b",
                   "a{b", "%41+b", database_, "{" + database_ + "}",
                   "file:" + database_ + "?mode=ro", "2000", "Yes"});
    }
    const std::string driver = kRecordingDriver;
    return From({driver, "{" + driver + "}", "{" + driver + "}}}", kRecordingSource,
                 "{" + std::string(kRecordingSource) + "}", library_, "{" + library_ + "}",
                 "{x}}", "{a;b}", "{", "}", "}}", "{ a }"});
  }

  std::string Separator() { return From({";", ";", ";", ";;", " ; ", "", " ", "}", "};"}); }

  std::string Noise() {
    return From({"}DRIVER=" + library_, "{x}DRIVER=" + library_ + ";", ";;;;", "=",
                 "DRIVER={" + library_ + "}", "FILEDSN=" + database_ + ";",
                 "SAVEFILE=" + database_ + ";", "UID={x}DSN=" + std::string(kRecordingSource),
                 "PWD={x} DRIVER=" + library_, "DRIVER=" + std::string(kRecordingDriver) + ";",
                 "DSN=" + std::string(kRecordingSource) + ";"});
  }

  std::mt19937 random_;
  std::string library_;
  std::string database_;
};

// ---- The fixture -------------------------------------------------------------

class ConnectionStringTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    nvx_test::UseOwnOdbcConfiguration();
    nvx_test::RegisterDriver(kRecordingDriver, NVX_RECORDING_DRIVER);
    nvx_test::RegisterDataSource(kRecordingSource, kRecordingDriver);
  }

  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("nvx-connection-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    record_ = (folder_ / "record").string();
    marker_ = (folder_ / "loaded").string();
    ::setenv("NVX_TEST_RECORD", record_.c_str(), 1);
    ::setenv("NVX_TEST_MARKER", marker_.c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("NVX_TEST_RECORD");
    ::unsetenv("NVX_TEST_MARKER");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The strings the recording driver received since the last call, less
  // the pair that the library adds to every string that reaches the SQLite
  // or the PostgreSQL driver (which keeps its connections out of a
  // program's pool).
  std::vector<std::string> Received() {
    std::vector<std::string> received;
    std::ifstream in(record_, std::ios::binary);
    std::string length;
    while (std::getline(in, length, ':')) {
      std::string text(std::stoul(length), '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      in.get();
      static const std::regex kLibraryPair("LibraryConnection=[0-9a-f]{32};$");
      received.push_back(std::regex_replace(text, kLibraryPair, ""));
    }
    in.close();
    fs::remove(record_);
    return received;
  }

  // Connects as the engine does with the settings' connection string;
  // the refusal, or nullopt when the connection was made or failed for
  // another reason (failure then holds it).
  static std::optional<std::string> EngineConnect(const std::string& text, std::string* failure) {
    CGlobalDefs settings;
    settings.SetDBConnectionString(text.c_str(), "");
    CVadudDatabase database(&settings);
    try {
      database.Connect();
      database.Disconnect();
    } catch (CException& raised) {
      const std::string message = WideToUtf8(raised.GetErrorString(200));
      if (message.find("Connection refused: ") != std::string::npos) return message;
      if (failure != nullptr) *failure = message;
    }
    return std::nullopt;
  }

  fs::path folder_;
  std::string record_;
  std::string marker_;
};

// What the recording driver received must be text's pairs, each once,
// written so that the plainest reader reads them, and nothing more.
void ExpectExactlyThePairs(const std::string& text, const std::vector<std::string>& received,
                           const char* road) {
  const std::optional<Pairs> expected = ReferenceReading(text);
  ASSERT_TRUE(expected.has_value()) << road << ": accepted what reads as no list of pairs: "
                                    << testing::PrintToString(text);
  ASSERT_EQ(received.size(), 1u) << road << ": " << testing::PrintToString(text);
  EXPECT_EQ(PlainReading(received.front()), *expected)
      << road << ": " << testing::PrintToString(text) << " reached the driver as "
      << testing::PrintToString(received.front());
  EXPECT_FALSE(ValueOf(*expected, "FILEDSN") || ValueOf(*expected, "SAVEFILE")) << road;
  const bool driver = ValueOf(*expected, "DRIVER").has_value();
  const bool source = ValueOf(*expected, "DSN").has_value();
  EXPECT_FALSE(driver && source) << road << ": " << testing::PrintToString(text);
}

TEST_F(ConnectionStringTest, GeneratedStringsReachTheDriverManagerOnlyAsTheCheckedPairs) {
  // The database file that strings name exists: the SQLite driver is not
  // let make one.
  const std::string database = (folder_ / "data.db").string();
  std::ofstream(database).close();
  CConnectionGenerator generator(20261216, NVX_MARKER_LIBRARY, database);
  // Nothing that a string names is written where the program runs.
  const fs::path working = folder_ / "working";
  fs::create_directories(working);
  const fs::path held_folder = fs::current_path();
  fs::current_path(working);
  int saved_connected = 0;
  int local_accepted = 0;
  int refused = 0;
  for (int round = 0; round < 2500; ++round) {
    const std::string text = generator.Next();
    // A saved connection: checked as a string from the data folder, and
    // the string written from it connected with.
    const CheckedConnection saved = CheckConnectionString(text, ConnectionOrigin::kDataFolder);
    if (saved.refusal) {
      ++refused;
    } else {
      std::string failure;
      const std::optional<std::string> refusal = EngineConnect(saved.written, &failure);
      const std::vector<std::string> received = Received();
      if (refusal) {
        // Only a database file that does not exist stops a checked string
        // there, before the driver is called.
        EXPECT_THAT(*refusal, HasSubstr("does not exist (the SQLite driver would make an empty"))
            << testing::PrintToString(text);
        EXPECT_EQ(received, std::vector<std::string>()) << testing::PrintToString(text);
      } else if (failure.empty()) {
        ++saved_connected;
        ExpectExactlyThePairs(text, received, "saved");
      } else {
        // A data source that the configuration lacks connects to nothing.
        EXPECT_EQ(received, std::vector<std::string>()) << testing::PrintToString(text);
      }
      // The written string reads back as itself.
      EXPECT_EQ(CheckConnectionString(saved.written, ConnectionOrigin::kDataFolder).written,
                saved.written);
    }
    EXPECT_FALSE(fs::exists(marker_)) << "saved: " << testing::PrintToString(text);
    // The same string typed by a person: any key of the driver, any
    // driver the person names, but still written afresh.
    // The engine's settings hold a text up to its first NUL.
    const std::string typed = text.substr(0, text.find('\0'));
    std::string failure;
    const std::optional<std::string> local = EngineConnect(typed, &failure);
    const std::vector<std::string> received = Received();
    const std::optional<Pairs> reading = ReferenceReading(typed);
    if (!local && failure.empty() && !received.empty()) {
      ++local_accepted;
      ExpectExactlyThePairs(typed, received, "typed");
    }
    if (fs::exists(marker_)) {
      // Only a person who names the library as the driver loads it.
      EXPECT_TRUE(reading && ValueOf(*reading, "DRIVER") == std::string(NVX_MARKER_LIBRARY))
          << "typed: " << testing::PrintToString(text);
      fs::remove(marker_);
    }
    if (HasFailure()) break;
  }
  fs::current_path(held_folder);
  EXPECT_TRUE(fs::is_empty(working));
  // The generator reaches both sides of the rules.
  EXPECT_GT(saved_connected, 100);
  EXPECT_GT(local_accepted, 100);
  EXPECT_GT(refused, 800);
}

struct RuleCase {
  const char* name;
  std::string_view text;  // "<lib>" stands for the marker library
  const char* refusal;  // nullptr: accepted
  const char* written;  // what the driver manager receives when accepted
};

// The driver manager's own keys, a second driver, and what follows a
// closing brace, as in both origins; and the writing of accepted values.
const RuleCase kRuleCases[] = {
    {"KeywordRightAfterABrace", "UID={x}DRIVER=<lib>", "text follows the closing brace", nullptr},
    {"KeywordAfterABraceAndABlank", "UID={x} DRIVER=<lib>", "text follows the closing brace",
     nullptr},
    {"KeywordAfterADoubledBrace", "UID={x}}}DRIVER=<lib>", "text follows the closing brace",
     nullptr},
    {"SecondDriver", "DRIVER=NvxRecordingSQLite;DRIVER=<lib>", "the key DRIVER is given more than once",
     nullptr},
    {"SecondDriverOtherCase", "DRIVER=NvxRecordingSQLite;DrIvEr=NvxRecordingSQLite",
     "the key DRIVER is given more than once", nullptr},
    {"DataSourceAndDriver", "DRIVER=NvxRecordingSQLite;DSN=RecordingSource",
     "names both a data source (DSN) and a driver (DRIVER)", nullptr},
    {"RepeatedKey", "DSN=RecordingSource;UID=a;uid=b", "the key UID is given more than once",
     nullptr},
    {"OneKeyUnderTwoNames", "DSN=RecordingSource;UID=a;Username=b",
     "the keys UID and USERNAME name the same thing", nullptr},
    {"FileDsn", "FILEDSN=/tmp/x.dsn", "the key FILEDSN is not accepted", nullptr},
    {"SaveFile", "DSN=RecordingSource;SAVEFILE=/tmp/x", "the key SAVEFILE is not accepted",
     nullptr},
    {"Nul", std::string_view("DSN=RecordingSource\0;DRIVER=x", 30),
     "holds a control character", nullptr},
    {"UnclosedBrace", "DSN=RecordingSource;PWD={a", "has no closing brace", nullptr},
    {"PieceWithoutEquals", "DSN=RecordingSource;junk", "holds no \"=\"", nullptr},
    {"KeyThatIsNoName", "DSN=RecordingSource;{UID}=a", "a key is a name of letters", nullptr},
    {"SemicolonForTheSqliteDriver", "DSN=RecordingSource;PWD={a;b}",
     "would read as further attributes", nullptr},
    {"LeadingBraceForTheSqliteDriver", "DSN=RecordingSource;PWD={{a}", "would read as further",
     nullptr},
    {"BlanksAndBracesTakenOff", "  dsn = {RecordingSource} ;;; UID = a b ;PWD={x}}y};",
     nullptr, "dsn=RecordingSource;UID=a b;PWD=x}y;"},
    {"EqualsInAValue", "DSN=RecordingSource;PWD=a=b", nullptr, "DSN=RecordingSource;PWD=a=b;"},
    {"NoDataSourceNamed", ";;", nullptr, ""},
    {"EmptyDataSourceName", "DSN=;UID=a", "names no data source", nullptr},
    {"EmptyDriverName", "DRIVER= {};UID=a", "names no driver", nullptr},
};

TEST_F(ConnectionStringTest, RulesHoldForStringsFromTheDataFolderAndTypedAlike) {
  for (const RuleCase& c : kRuleCases) {
    std::string text(c.text);
    for (size_t at; (at = text.find("<lib>")) != std::string::npos;) {
      text.replace(at, 5, NVX_MARKER_LIBRARY);
    }
    for (const ConnectionOrigin origin : {ConnectionOrigin::kDataFolder, ConnectionOrigin::kLocal}) {
      const CheckedConnection checked = CheckConnectionString(text, origin);
      if (c.refusal == nullptr) {
        EXPECT_EQ(checked.refusal, std::nullopt) << c.name;
        EXPECT_EQ(checked.written, c.written) << c.name;
        continue;
      }
      ASSERT_TRUE(checked.refusal.has_value()) << c.name;
      EXPECT_THAT(*checked.refusal, HasSubstr(c.refusal)) << c.name;
    }
    // The engine's settings hold a text up to its first NUL.
    if (text.find('\0') != std::string::npos) continue;
    EXPECT_EQ(EngineConnect(text, nullptr).has_value(), c.refusal != nullptr) << c.name;
    const std::vector<std::string> received = Received();
    if (c.refusal == nullptr && *c.written != '\0') {
      EXPECT_EQ(received, std::vector<std::string>{c.written}) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(marker_));
}

struct PlaceCase {
  const char* name;
  const char* text;
  const char* refusal;  // for a string from the data folder; nullptr: accepted
};

// A string from the data folder names every place it reaches: no driver
// picks a local socket or a database file itself. A data source reaches
// what the configuration defines.
const PlaceCase kPlaceCases[] = {
    {"PostgresWithoutServer", "DRIVER={NvxPostgreSQL};Port=5432;Database=x;UID=u",
     "the connection string names no server (SERVER)"},
    {"PostgresEmptyServer", "DRIVER={NvxPostgreSQL};Server=;Database=x",
     "the server (SERVER) is empty"},
    {"PostgresEmptyBracedServername", "DRIVER={NvxPostgreSQL};Servername={};Database=x",
     "the server (SERVERNAME) is empty"},
    {"PostgresSocketFolder", "DRIVER={NvxPostgreSQL};Server=/var/run/postgresql;Database=x",
     "is given as a path"},
    {"PostgresAbstractSocket", "DRIVER={NvxPostgreSQL};Server=@nvx;Database=x",
     "the server @nvx is not one host name or address"},
    {"PostgresHostListEndingEmpty", "DRIVER={NvxPostgreSQL};Server=127.0.0.1,;Database=x",
     "the server 127.0.0.1, is not one host name or address"},
    {"PostgresPortNotANumber", "DRIVER={NvxPostgreSQL};Server=127.0.0.1;Port=abc",
     "the port \"abc\" is not a number from 1 to 65535"},
    {"PostgresPortList", "DRIVER={NvxPostgreSQL};Server=127.0.0.1;Port=5432,5433",
     "is not a number from 1 to 65535"},
    {"PostgresPortZero", "DRIVER={NvxPostgreSQL};Server=127.0.0.1;Port=0",
     "is not a number from 1 to 65535"},
    {"SqliteWithoutDatabase", "DRIVER={NvxSQLite3};Timeout=100",
     "the connection string names no database (DATABASE)"},
    {"PostgresHostName",
     "DRIVER={NvxPostgreSQL};Server=db.example.com;Port=5432;Database=x;UID=u", nullptr},
    {"PostgresLocalhost", "DRIVER={NvxPostgreSQL};Servername=localhost;Port=65535;UID=u",
     nullptr},
    {"PostgresIpv6Address", "DRIVER={NvxPostgreSQL};Server=::1;Database=x;UID=u", nullptr},
    {"PostgresDataSourceAsConfigured", "DSN=NvxPostgresSource;UID=u;PWD=p", nullptr},
};

TEST_F(ConnectionStringTest, StringsFromTheDataFolderNameEveryPlaceTheyReach) {
  nvx_test::RegisterDataSource("NvxPostgresSource", "NvxPostgreSQL");
  for (const PlaceCase& c : kPlaceCases) {
    const CheckedConnection saved = CheckConnectionString(c.text, ConnectionOrigin::kDataFolder);
    if (c.refusal == nullptr) {
      EXPECT_EQ(saved.refusal, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(saved.refusal.has_value()) << c.name;
      EXPECT_THAT(*saved.refusal, HasSubstr(c.refusal)) << c.name;
    }
    // A person of this machine keeps the rights of the account.
    EXPECT_EQ(CheckConnectionString(c.text, ConnectionOrigin::kLocal).refusal, std::nullopt)
        << c.name;
  }
}

// The pair that a string read back from the data folder reaches the
// PostgreSQL driver with: the client library's files of the account
// pointed at nothing and the settings that it would take from the
// account's environment fixed, for that one connection.
constexpr char kNoAccountPair[] =
    "pqopt=passfile=/dev/null/none sslcert=/dev/null/none sslkey=/dev/null/none "
    "sslrootcert=/dev/null/none sslcrl=/dev/null/none sslcrldir=/dev/null/none "
    "gssencmode=disable krbsrvname=postgres channel_binding=prefer sslcompression=0 "
    "ssl_min_protocol_version=TLSv1.2 ssl_max_protocol_version=TLSv1.3 "
    "target_session_attrs=any connect_timeout=0 client_encoding=UTF8 application_name=norvex "
    "options=' ';";
// The pair that every string reaching the PostgreSQL driver ends with: the
// client encoding told to the driver, so that no locale decides it.
constexpr char kUtf8Statements[] = "ConnSettings={SET client_encoding TO 'UTF8'};";

struct AccountCase {
  const char* name;
  std::string text;
  ConnectionOrigin origin;
  const char* written;  // nullptr: refused
};

// A string from the data folder is written with that pair, and a string
// that holds it is read as one from the data folder wherever it went (a
// script, a program's settings): the pair is written anew, never taken from
// the text, so nothing rides along with it. The owner's own strings keep
// what they say.
TEST_F(ConnectionStringTest, StringsFromTheDataFolderReachTheDriverWithoutTheAccountsFiles) {
  nvx_test::RegisterDataSource("NvxPostgresOptions", "NvxPostgreSQL",
                               "Servername=127.0.0.1\npqopt=sslrootcert=/etc/shop/root.crt\n");
  const std::string ours(kNoAccountPair, sizeof kNoAccountPair - 2);  // no ";"
  const std::string options = ours.substr(ours.find('=') + 1);
  const std::string pg = "DRIVER=NvxPostgreSQL;Server=127.0.0.1;Port=5432;Database=x;UID=u;";
  const AccountCase cases[] = {
      {"SavedString", pg, ConnectionOrigin::kDataFolder, kNoAccountPair},
      {"WrittenStringReadAgain", pg + ours, ConnectionOrigin::kLocal, kNoAccountPair},
      {"WrittenStringFromTheDataFolderAgain", pg + ours, ConnectionOrigin::kDataFolder,
       kNoAccountPair},
      {"MarkInAnyCaseBraced", pg + "PQOPT={" + options + "}", ConnectionOrigin::kLocal,
       kNoAccountPair},
      {"WhatFollowsTheMarkIsDropped", pg + ours + " passfile=/home/owner/.pgpass",
       ConnectionOrigin::kLocal, kNoAccountPair},
      {"MarkedStringFollowsTheLists", pg + ours + ";Debug=1", ConnectionOrigin::kLocal, nullptr},
      {"SecondPassThroughBesideTheMark", pg + ours + ";pqopt=passfile=/home/owner/.pgpass",
       ConnectionOrigin::kLocal, nullptr},
      {"PassThroughOfItsOwn", pg + "pqopt=passfile=/dev/null/none", ConnectionOrigin::kDataFolder,
       nullptr},
      {"TypedPassThroughKept", pg + "pqopt=sslmode=require", ConnectionOrigin::kLocal, ""},
      {"TypedStringKept", pg, ConnectionOrigin::kLocal, ""},
  };
  for (const AccountCase& c : cases) {
    const CheckedConnection checked = CheckConnectionString(c.text, c.origin);
    if (c.written == nullptr) {
      EXPECT_TRUE(checked.refusal.has_value()) << c.name;
      continue;
    }
    ASSERT_EQ(checked.refusal, std::nullopt) << c.name;
    const std::string own = c.text.substr(pg.size());
    EXPECT_EQ(checked.written, (*c.written == '\0' ? pg + (own.empty() ? "" : own + ";")
                                                   : pg + c.written) +
                                   kUtf8Statements)
        << c.name;
    EXPECT_EQ(checked.account_kept_out, *c.written != '\0') << c.name;
    EXPECT_EQ(PairValue(checked.pairs, "PQOPT").has_value(), c.name == std::string("TypedPassThroughKept"))
        << c.name;
  }
  // A data source's own options follow, so that its settings stay; the
  // string brings none of its own. A port that neither the string nor its
  // data source gives is the driver's default, never the environment's.
  nvx_test::RegisterDataSource("NvxPostgresPort", "NvxPostgreSQL",
                               "Servername=127.0.0.1\nPort=5433\n");
  const struct {
    std::string text;
    std::string written;
  } sources[] = {
      {"DSN=NvxPostgresOptions;UID=u",
       "DSN=NvxPostgresOptions;UID=u;pqopt=" + options +
           " port=5432 sslrootcert=/etc/shop/root.crt;" + kUtf8Statements},
      {"DSN=NvxPostgresOptions;UID=u;pqopt=" + options + " sslrootcert=/home/owner/root.crt",
       "DSN=NvxPostgresOptions;UID=u;pqopt=" + options +
           " port=5432 sslrootcert=/etc/shop/root.crt;" + kUtf8Statements},
      {"DSN=NvxPostgresPort;UID=u",
       "DSN=NvxPostgresPort;UID=u;pqopt=" + options + ";" + kUtf8Statements},
      {"DRIVER=NvxPostgreSQL;Server=127.0.0.1;UID=u",
       "DRIVER=NvxPostgreSQL;Server=127.0.0.1;UID=u;pqopt=" + options + " port=5432;" +
           kUtf8Statements},
  };
  for (const auto& [text, written] : sources) {
    const CheckedConnection checked = CheckConnectionString(text, ConnectionOrigin::kDataFolder);
    ASSERT_EQ(checked.refusal, std::nullopt) << text;
    EXPECT_EQ(checked.written, written) << text;
    // Read again, it is written the same.
    EXPECT_EQ(CheckConnectionString(checked.written, ConnectionOrigin::kLocal).written, written)
        << text;
  }
  // Other drivers have none of it.
  const CheckedConnection sqlite = CheckConnectionString(
      "DRIVER=NvxRecordingSQLite;Database=/tmp/x.db", ConnectionOrigin::kDataFolder);
  EXPECT_EQ(sqlite.written, "DRIVER=NvxRecordingSQLite;Database=/tmp/x.db;");
  EXPECT_FALSE(sqlite.account_kept_out);
}

// Where a registered driver's library lies: the real drivers and a
// library of no driver's kind, and the test's folder for links and copies.
struct KindPlaces {
  std::string postgres;
  std::string sqlite;
  std::string other;
  fs::path folder;
};

struct KindCase {
  const char* name;
  // The driver's entries in odbcinst.ini (after "Driver="), made from the
  // places; files it needs are made in places.folder.
  std::string (*registration)(const KindPlaces&);
  // What a string from the data folder that names the driver is told;
  // nullptr: it is read as the PostgreSQL driver's.
  const char* refusal;
};

std::string LinkTo(const std::string& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  return link.string();
}

constexpr char kUnknownKind[] = "is of a kind this system does not know";

// A driver was known by its library's file name, and then by the name the
// library gives itself: the PostgreSQL driver under another name (the
// owner's own build, a link or a copy) got none of its rules, and any
// library named psqlodbc* got them.
const KindCase kKindCases[] = {
    {"PostgresNamingItselfOtherwise",
     [](const KindPlaces& p) {
       return nvx_test::PatchedLibraryCopy(p.postgres, p.folder / "pgdriverw.so", "psqlodbcw.so",
                                           "pgdriverw.so");
     },
     nullptr},
    {"PostgresNameWithoutTheClientLibrary",
     [](const KindPlaces& p) {
       return nvx_test::PatchedLibraryCopy(p.postgres, p.folder / "psqlnopq.so", "libpq.so.5",
                                           "libpx.so.5");
     },
     kUnknownKind},
    // A library that needs the SQLite library may be another database's
    // driver: only the SQLite driver's own name tells it is that driver.
    {"SqliteNamingItselfOtherwise",
     [](const KindPlaces& p) {
       const std::string soname = ReadLibraryIdentity(p.sqlite).identity.value().soname;
       std::string other = soname;
       other.replace(0, 14, "libnvxdbcache_");
       return nvx_test::PatchedLibraryCopy(p.sqlite, p.folder / other, soname, other);
     },
     kUnknownKind},
    {"PostgresLinkedUnderAnotherName",
     [](const KindPlaces& p) { return LinkTo(p.postgres, p.folder / "pg-local-build.so"); },
     nullptr},
    {"PostgresLinkToALink",
     [](const KindPlaces& p) {
       return LinkTo(LinkTo(p.postgres, p.folder / "a/first.so"), p.folder / "b/second.so");
     },
     nullptr},
    {"PostgresCopiedUnderAnotherName",
     [](const KindPlaces& p) {
       fs::copy_file(p.postgres, p.folder / "libpgcopy.so");
       return (p.folder / "libpgcopy.so").string();
     },
     nullptr},
    {"PostgresByItsBareName",
     [](const KindPlaces& p) { return fs::path(p.postgres).filename().string(); }, nullptr},
    {"PostgresAs64BitDriver",
     [](const KindPlaces& p) { return p.sqlite + "\nDriver64=" + p.postgres; }, nullptr},
    {"SqliteUnderThePostgresName",
     [](const KindPlaces& p) { return LinkTo(p.sqlite, p.folder / "sqlite/psqlodbcw.so"); },
     "the key SERVER is not accepted"},
    {"SqliteAs64BitDriverBesidePostgres",
     [](const KindPlaces& p) { return p.postgres + "\nDriver64=" + p.sqlite; },
     "the key SERVER is not accepted"},
    {"OtherLibraryUnderThePostgresName",
     [](const KindPlaces& p) { return LinkTo(p.other, p.folder / "other/psqlodbcw.so"); },
     kUnknownKind},
    {"TextUnderThePostgresName",
     [](const KindPlaces& p) {
       std::ofstream(p.folder / "psqlodbcw.so") << "libpq.so.5 psqlodbcw.so\n";
       return (p.folder / "psqlodbcw.so").string();
     },
     kUnknownKind},
    {"PostgresCutShort",
     [](const KindPlaces& p) {
       fs::copy_file(p.postgres, p.folder / "pgcut.so");
       fs::resize_file(p.folder / "pgcut.so", fs::file_size(p.folder / "pgcut.so") / 2);
       return (p.folder / "pgcut.so").string();
     },
     kUnknownKind},
    {"MissingLibrary", [](const KindPlaces& p) { return (p.folder / "gone.so").string(); },
     kUnknownKind},
    {"LibraryBelowAFile",
     [](const KindPlaces& p) {
       std::ofstream(p.folder / "plain") << "a file, no folder";
       return (p.folder / "plain/driver.so").string();
     },
     kUnknownKind},
    {"RelativePath",
     [](const KindPlaces& p) { return "odbc/" + fs::path(p.postgres).filename().string(); },
     kUnknownKind},
    // The driver manager loads a relative path from the working folder and
    // a bare name along the loader's path, where the kind is read too.
    {"PostgresByARelativePath",
     [](const KindPlaces& p) {
       fs::create_directories(p.folder / "drv");
       fs::copy_file(p.postgres, p.folder / "drv/x9_libfoo.so");
       return fs::relative(p.folder / "drv/x9_libfoo.so").string();
     },
     nullptr},
    {"PostgresByABareNameOnTheLoadersPath",
     [](const KindPlaces& p) {
       fs::create_directories(p.folder / "loader");
       fs::copy_file(p.postgres, p.folder / "loader/libnvxpgbare.so");
       return std::string("libnvxpgbare.so");
     },
     nullptr},
    {"BareNameOutsideTheDriversFolder",
     [](const KindPlaces&) { return std::string("libnvx_no_such_driver.so"); }, kUnknownKind},
};

TEST_F(ConnectionStringTest, DriversAreKnownByTheirLibrariesNotTheirNames) {
  const KindPlaces places{nvx_test::DriverLibrary(nvx_test::DatabaseKind::kPostgres),
                          nvx_test::DriverLibrary(nvx_test::DatabaseKind::kSqlite),
                          NVX_MARKER_LIBRARY, folder_ / "drivers"};
  fs::create_directories(places.folder);
  const char* held = ::getenv("LD_LIBRARY_PATH");
  const std::string loader_path = held != nullptr ? held : "";
  ::setenv("LD_LIBRARY_PATH", (places.folder / "loader").c_str(), 1);
  for (const KindCase& c : kKindCases) {
    nvx_test::RegisterDriver(c.name, c.registration(places));
    const std::string text = std::string("DRIVER={") + c.name +
                             "};Server=127.0.0.1;Port=5432;Database=x;UID=u";
    const CheckedConnection saved = CheckConnectionString(text, ConnectionOrigin::kDataFolder);
    if (c.refusal == nullptr) {
      ASSERT_EQ(saved.refusal, std::nullopt) << c.name;
      EXPECT_EQ(saved.written, std::string("DRIVER=") + c.name +
                                   ";Server=127.0.0.1;Port=5432;Database=x;UID=u;" +
                                   kNoAccountPair + kUtf8Statements)
          << c.name;
      EXPECT_TRUE(saved.account_kept_out) << c.name;
    } else {
      ASSERT_TRUE(saved.refusal.has_value()) << c.name;
      EXPECT_THAT(*saved.refusal, HasSubstr(c.refusal)) << c.name;
    }
    // The owner's own string keeps any driver and its keys.
    EXPECT_EQ(CheckConnectionString(text, ConnectionOrigin::kLocal).refusal, std::nullopt)
        << c.name;
  }
  // The refusal names the driver and the road that serves it; a data
  // source of such a driver is the administrator's, and serves it.
  const CheckedConnection other = CheckConnectionString(
      "DRIVER={OtherLibraryUnderThePostgresName};Server=127.0.0.1", ConnectionOrigin::kDataFolder);
  ASSERT_TRUE(other.refusal.has_value());
  EXPECT_THAT(*other.refusal, HasSubstr("driver OtherLibraryUnderThePostgresName is of a kind"));
  EXPECT_THAT(*other.refusal, HasSubstr("a data source that an administrator defines"));
  nvx_test::RegisterDataSource("NvxOtherKindSource", "OtherLibraryUnderThePostgresName");
  const CheckedConnection source =
      CheckConnectionString("DSN=NvxOtherKindSource;UID=u;PWD=p", ConnectionOrigin::kDataFolder);
  EXPECT_EQ(source.refusal, std::nullopt);
  EXPECT_EQ(source.written, "DSN=NvxOtherKindSource;UID=u;PWD=p;");
  // A data source of a driver found where the driver manager finds it gets
  // its kind's rules. One whose library cannot be read there tells no
  // kind, so no rule would keep the account out: a string from the data
  // folder through it is refused, naming the path and why it cannot be
  // read (with what to register where that helps);
  // the owner's own string is the driver manager's to answer.
  struct SourceCase {
    const char* driver;
    const char* refusal;  // nullptr: the PostgreSQL rules apply
  };
  const SourceCase sources[] = {
      {"PostgresByARelativePath", nullptr},
      {"PostgresByABareNameOnTheLoadersPath", nullptr},
      {"PostgresNamingItselfOtherwise", nullptr},
      {"MissingLibrary", "does not exist (No such file or directory); register the driver with "
                         "the full path of its library"},
      {"RelativePath", "does not exist (No such file or directory); register the driver with "
                       "the full path of its library"},
      {"TextUnderThePostgresName", "is not a shared library that this program could load"},
      {"PostgresCutShort", "is not a shared library that this program could load, or is damaged"},
      {"LibraryBelowAFile", "cannot be opened (Not a directory)"},
      {"BareNameOutsideTheDriversFolder",
       "libnvx_no_such_driver.so of driver BareNameOutsideTheDriversFolder is found nowhere the "
       "driver manager looks for it (its folder of drivers, LTDL_LIBRARY_PATH, LD_LIBRARY_PATH "
       "and the loader's cache); register the driver with the full path of its library"},
  };
  for (const SourceCase& c : sources) {
    const std::string name = std::string("NvxSourceOf") + c.driver;
    nvx_test::RegisterDataSource(name, c.driver);
    const std::string text = "DSN=" + name + ";UID=u";
    const CheckedConnection saved = CheckConnectionString(text, ConnectionOrigin::kDataFolder);
    if (c.refusal == nullptr) {
      ASSERT_EQ(saved.refusal, std::nullopt) << c.driver;
      const std::string ours(kNoAccountPair, sizeof kNoAccountPair - 2);  // no ";"
      EXPECT_EQ(saved.written, text + ";" + ours + " port=5432;" + kUtf8Statements) << c.driver;
      EXPECT_TRUE(saved.account_kept_out) << c.driver;
    } else {
      ASSERT_TRUE(saved.refusal.has_value()) << c.driver;
      EXPECT_THAT(*saved.refusal, HasSubstr("data source " + name + " cannot serve a connection "
                                            "read back from the data folder"));
      EXPECT_THAT(*saved.refusal, HasSubstr(c.refusal));
    }
    EXPECT_EQ(CheckConnectionString(text, ConnectionOrigin::kLocal).refusal, std::nullopt)
        << c.driver;
  }
  const CheckedConnection missing = CheckConnectionString(
      "DRIVER={MissingLibrary};Server=127.0.0.1", ConnectionOrigin::kDataFolder);
  ASSERT_TRUE(missing.refusal.has_value());
  EXPECT_THAT(*missing.refusal,
              HasSubstr("driver MissingLibrary is of a kind this system does not know: the "
                        "library of driver MissingLibrary at " +
                        (places.folder / "gone.so").string() +
                        ", where the driver manager loads it, does not exist (No such file or "
                        "directory); register the driver with the full path of its library"));
  if (held != nullptr) {
    ::setenv("LD_LIBRARY_PATH", loader_path.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
}

// Every PostgreSQL string tells the driver the client encoding UTF8, after
// the statements that the string itself, or else its data source, has the
// driver run at connect; written again, it reads the same. The pair stays
// a key that a string following the lists may not hold, but for the one
// the writer made.
struct StatementsCase {
  const char* name;
  std::string text;
  ConnectionOrigin origin;
  const char* statements;  // the ConnSettings written; nullptr: refused
};

TEST_F(ConnectionStringTest, PostgresStringsTellTheDriverTheClientEncoding) {
  nvx_test::RegisterDataSource(
      "NvxPostgresStatements", "NvxPostgreSQL",
      "Servername=127.0.0.1\nConnSettings=set+search_path+to+%22shop%22\n");
  const std::string pg = "DRIVER=NvxPostgreSQL;Server=127.0.0.1;Database=x;UID=u;";
  const std::string source = "DSN=NvxPostgresStatements;UID=u;";
  const StatementsCase cases[] = {
      {"OwnStatementsFirst", pg + "ConnSettings={SET search_path TO shop}",
       ConnectionOrigin::kLocal, "SET search_path TO shop;SET client_encoding TO 'UTF8'"},
      {"ShortName", pg + "A6=SET search_path TO shop", ConnectionOrigin::kLocal,
       "SET search_path TO shop;SET client_encoding TO 'UTF8'"},
      {"BothNames", pg + "A6=SET a TO 1;ConnSettings=SET b TO 2", ConnectionOrigin::kLocal,
       nullptr},
      {"SourceStatementsDecoded", source, ConnectionOrigin::kLocal,
       "set search_path to \"shop\";SET client_encoding TO 'UTF8'"},
      {"StringReplacesTheSources", source + "ConnSettings=SET b TO 2", ConnectionOrigin::kLocal,
       "SET b TO 2;SET client_encoding TO 'UTF8'"},
      {"WrittenPairFromTheDataFolder", pg + kUtf8Statements, ConnectionOrigin::kDataFolder,
       "SET client_encoding TO 'UTF8'"},
      {"StatementsFromTheDataFolder", pg + "ConnSettings={SET role TO admin}",
       ConnectionOrigin::kDataFolder, nullptr},
      {"StatementsBeforeTheWrittenOne",
       pg + "ConnSettings={SET role TO admin;SET client_encoding TO 'UTF8'}",
       ConnectionOrigin::kDataFolder, nullptr},
  };
  for (const StatementsCase& c : cases) {
    const CheckedConnection checked = CheckConnectionString(c.text, c.origin);
    if (c.statements == nullptr) {
      EXPECT_TRUE(checked.refusal.has_value()) << c.name;
      continue;
    }
    ASSERT_EQ(checked.refusal, std::nullopt) << c.name;
    const std::string pair = std::string("ConnSettings={") + c.statements + "};";
    EXPECT_TRUE(checked.written.ends_with(pair)) << c.name << ": " << checked.written;
    EXPECT_EQ(checked.written.find("ConnSettings="), checked.written.size() - pair.size())
        << c.name;
    EXPECT_EQ(checked.written.find("A6="), std::string::npos) << c.name;
    EXPECT_EQ(CheckConnectionString(checked.written, c.origin).written, checked.written)
        << c.name;
  }
  // A string of the data folder through that data source, read again
  // there, is written the same.
  const CheckedConnection saved = CheckConnectionString(source, ConnectionOrigin::kDataFolder);
  ASSERT_EQ(saved.refusal, std::nullopt);
  EXPECT_EQ(CheckConnectionString(saved.written, ConnectionOrigin::kDataFolder).written,
            saved.written);
  // Other drivers get none.
  EXPECT_EQ(CheckConnectionString("DRIVER=NvxRecordingSQLite;Database=/tmp/x.db",
                                  ConnectionOrigin::kLocal)
                .written,
            "DRIVER=NvxRecordingSQLite;Database=/tmp/x.db;");
}

TEST_F(ConnectionStringTest, PasswordsReachThePostgresDriverBraced) {
  const CheckedConnection checked = CheckConnectionString(
      "DRIVER={NvxPostgreSQL};Server=127.0.0.1;Port=5432;Database=x;Username=u;Password= {a;b}}c} ",
      ConnectionOrigin::kDataFolder);
  EXPECT_EQ(checked.refusal, std::nullopt);
  EXPECT_EQ(checked.written,
            "DRIVER=NvxPostgreSQL;Server=127.0.0.1;Port=5432;Database=x;Username=u;Password={a;"
            "b}}c};" + std::string(kNoAccountPair) + kUtf8Statements);
  // Other values of the PostgreSQL driver are read as written: no ";".
  const CheckedConnection database = CheckConnectionString(
      "DRIVER={NvxPostgreSQL};Server=127.0.0.1;Database={a;b}", ConnectionOrigin::kDataFolder);
  ASSERT_TRUE(database.refusal.has_value());
  EXPECT_THAT(*database.refusal, HasSubstr("the value of DATABASE holds \";\""));
}

// The PostgreSQL driver hands its values on to the server byte for byte:
// it receives them in UTF-8, as the client encoding it sets says, while
// the names it and the driver manager look up in the configuration stay
// as the rules read them. Every other driver receives the string as
// written (the SQLite driver opens the file the rules checked).
TEST_F(ConnectionStringTest, ThePostgresDriverReceivesItsValuesInUtf8) {
  const std::string utf8(kUtf8Statements);
  const struct {
    const char* name;
    std::string text;
    std::string sent;  // "" for the string as written
  } cases[] = {
      {"PostgresValues",
       "DRIVER={NvxPostgreSQL};Server=127.0.0.1;Database=caf\xe9;UID=nvx\xe9;PWD={p\xe4}}s}",
       "DRIVER=NvxPostgreSQL;Server=127.0.0.1;Database=caf\xc3\xa9;UID=nvx\xc3\xa9;"
       "PWD={p\xc3\xa4}}s};" + utf8},
      // Two letters of 1252 that look like the UTF-8 of one stay two.
      {"PostgresTwoLetters", "DRIVER=NvxPostgreSQL;Server=127.0.0.1;UID=nvx\xc3\xa9",
       "DRIVER=NvxPostgreSQL;Server=127.0.0.1;UID=nvx\xc3\x83\xc2\xa9;" + utf8},
      {"PostgresOwnStatements",
       "DRIVER=NvxPostgreSQL;Server=127.0.0.1;UID=u;ConnSettings={SET a TO '\xe9'}",
       "DRIVER=NvxPostgreSQL;Server=127.0.0.1;UID=u;ConnSettings={SET a TO '\xc3\xa9';SET "
       "client_encoding TO 'UTF8'};"},
      {"Sqlite", std::string("DRIVER=") + kRecordingDriver + ";Database=/tmp/caf\xe9\x8c.db", ""},
  };
  for (const auto& c : cases) {
    const CheckedConnection checked = CheckConnectionString(c.text, ConnectionOrigin::kLocal);
    ASSERT_EQ(checked.refusal, std::nullopt) << c.name;
    EXPECT_EQ(checked.sent, c.sent.empty() ? checked.written : c.sent) << c.name;
  }
}

TEST_F(ConnectionStringTest, LongStringsAreRefusedAtOnceAndShortOnesReadInLinearTime) {
  const auto started = std::chrono::steady_clock::now();
  const CheckedConnection huge = CheckConnectionString(
      std::string(1600 * 1024, ';') + "DSN=SHOP", ConnectionOrigin::kDataFolder);
  ASSERT_TRUE(huge.refusal.has_value());
  EXPECT_THAT(*huge.refusal, HasSubstr("at most 65536 are accepted"));
  // Just within the bound, a string of empty pieces and of pieces without
  // a value's end is read in one pass.
  const CheckedConnection semicolons = CheckConnectionString(
      std::string(kMaxConnectionStringBytes - 32, ';') + "DSN=RecordingSource",
      ConnectionOrigin::kDataFolder);
  EXPECT_EQ(semicolons.written, "DSN=RecordingSource;");
  std::string equals = "DSN=RecordingSource;PWD=";
  equals += std::string(kMaxConnectionStringBytes - equals.size(), '=');
  EXPECT_EQ(CheckConnectionString(equals, ConnectionOrigin::kDataFolder).refusal, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
