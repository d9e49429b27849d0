// What the build benchmarks share: generated rows of text (a fixed
// vocabulary with a Zipf-like distribution and a fixed seed, so that every
// benchmark sees the same rows), a SQLite source table of them, an
// installation, the resident memory of a measured step, and the engine
// server as a child process. Header-only; one thread.
#pragma once

#include <malloc.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "builder/db.h"
#include "core/data/VadudDatabase.h"
#include "core/tests/support/InstallFolder.h"
#include "core/data/tests/support/TestDatabases.h"
#include "platform/CodePage.h"
#include "platform/ComStatus.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"

namespace nvx_bench {

constexpr uint32_t kSeed = 20240607;
constexpr int kVocabularySize = 30000;
// Row text lengths are drawn uniformly from this range (bytes).
constexpr int kMinRowBytes = 400;
constexpr int kMaxRowBytes = 800;
constexpr int kRowsPerCommit = 5000;

// A fixed vocabulary of pronounceable words of 2 to 12 letters.
inline std::vector<std::string> MakeVocabulary() {
  static const char kConsonants[] = "BCDFGHJKLMNPRSTVWZ";
  static const char kVowels[] = "AEIOU";
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> syllables(1, 6);
  std::uniform_int_distribution<size_t> consonant(0, sizeof(kConsonants) - 2);
  std::uniform_int_distribution<size_t> vowel(0, sizeof(kVowels) - 2);
  std::vector<std::string> words;
  words.reserve(kVocabularySize);
  for (int word_no = 0; word_no < kVocabularySize; ++word_no) {
    std::string word;
    for (int count = syllables(random); count > 0; --count) {
      word += kConsonants[consonant(random)];
      word += kVowels[vowel(random)];
    }
    words.push_back(word);
  }
  return words;
}

// Rows of text whose words follow a Zipf-like law (weight 1/rank).
class CTextSource {
 public:
  CTextSource() : vocabulary_(MakeVocabulary()), random_(kSeed), length_(kMinRowBytes, kMaxRowBytes) {
    std::vector<double> weights(vocabulary_.size());
    for (size_t rank = 0; rank < weights.size(); ++rank) weights[rank] = 1.0 / double(rank + 1);
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  std::string NextRow() {
    const int target = length_(random_);
    std::string text;
    while (static_cast<int>(text.size()) < target) {
      if (!text.empty()) text += ' ';
      text += vocabulary_[pick_(random_)];
    }
    return text;
  }

 private:
  std::vector<std::string> vocabulary_;
  std::mt19937 random_;
  std::uniform_int_distribution<int> length_;
  std::discrete_distribution<size_t> pick_;
};

[[noreturn]] inline void Fail(const std::string& what) { throw std::runtime_error(what); }

// An installation with the group PUBLIC for one benchmark.
struct CInstallation {
  CInstallation() {
    install.MakeGroup("PUBLIC");
    RegistryWrite("lock_folder", install.Root() + "/locks");
  }
  nvx_test::InstallFolder install;
};

inline void Check(SQLRETURN result, const char* what) {
  if (!SQL_SUCCEEDED(result)) Fail(std::string("ODBC call failed: ") + what);
}

// A SQLite database with table docs (id integer, body varchar) of rows
// generated text rows, and the total bytes of that text.
struct CSourceTable {
  nvx_test::TestDatabase db;
  int rows = 0;
  int64_t text_bytes = 0;
};

// Inserts the rows through one ODBC connection with a prepared statement,
// committing every kRowsPerCommit rows.
inline std::unique_ptr<CSourceTable> MakeSourceTable(int rows) {
  auto table = std::make_unique<CSourceTable>();
  table->db = nvx_test::FreshSqliteDatabase();
  table->rows = rows;
  nvx_test::RunSql(table->db, "create table docs (id integer primary key, body varchar(1000))");

  COdbcHandle environment, connection, statement;
  if (!environment.Allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE)) Fail("no ODBC environment");
  Check(SQLSetEnvAttr(environment.get(), SQL_ATTR_ODBC_VERSION,
                      reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
        "SQLSetEnvAttr");
  if (!connection.Allocate(SQL_HANDLE_DBC, environment.get())) Fail("no ODBC connection");
  std::string text = table->db.connection_string;
  Check(SQLDriverConnect(connection.get(), nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                         SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
        "SQLDriverConnect");
  Check(SQLSetConnectAttr(connection.get(), SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        "autocommit off");
  if (!statement.Allocate(SQL_HANDLE_STMT, connection.get())) Fail("no ODBC statement");
  std::string insert = "insert into docs (id, body) values (?, ?)";
  Check(SQLPrepare(statement.get(), reinterpret_cast<SQLCHAR*>(insert.data()), SQL_NTS),
        "SQLPrepare");

  SQLINTEGER key = 0;
  std::vector<char> body(kMaxRowBytes + 64);
  SQLLEN body_length = 0;
  Check(SQLBindParameter(statement.get(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                         &key, 0, nullptr),
        "bind id");
  Check(SQLBindParameter(statement.get(), 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                         body.size(), 0, body.data(), static_cast<SQLLEN>(body.size()),
                         &body_length),
        "bind body");
  CTextSource source;
  for (int row_no = 1; row_no <= rows; ++row_no) {
    const std::string row = source.NextRow();
    std::copy(row.begin(), row.end(), body.begin());
    body_length = static_cast<SQLLEN>(row.size());
    key = row_no;
    table->text_bytes += static_cast<int64_t>(row.size());
    Check(SQLExecute(statement.get()), "insert");
    if (row_no % kRowsPerCommit == 0 || row_no == rows) {
      Check(SQLEndTran(SQL_HANDLE_DBC, connection.get(), SQL_COMMIT), "commit");
    }
  }
  statement.Free();
  SQLDisconnect(connection.get());
  return table;
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in MB.
inline double StatusMb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// The resident memory of one measured step: what the process held when it
// began (after giving free heap back, so that the tables made before do
// not count) and its peak until End.
class CPeakMemory {
 public:
  void Begin() {
    ::malloc_trim(0);
    // Resets VmHWM to the current resident set (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    start_mb_ = StatusMb("VmRSS");
  }
  void End() { rise_mb_ = std::max(rise_mb_, StatusMb("VmHWM") - start_mb_); }

  void Report(benchmark::State& state, const CSourceTable& table) const {
    state.SetItemsProcessed(state.iterations() * table.rows);
    state.SetBytesProcessed(state.iterations() * table.text_bytes);
    state.counters["start_MB"] = start_mb_;
    state.counters["rise_MB"] = rise_mb_;
    state.counters["text_MB"] = double(table.text_bytes) / (1024.0 * 1024.0);
  }

 private:
  double start_mb_ = 0;
  double rise_mb_ = 0;
};

// The engine server as a child process on a free loopback port (NVX_ENGINE_SERVER). It
// inherits the environment, so it reads the settings file (NORVEX_REGISTRY)
// and the ODBC configuration of the benchmark. It is stopped with SIGTERM
// at the end.
inline std::unique_ptr<nvx_test::ChildProgram> StartEngineServer() {
  auto server = std::make_unique<nvx_test::ChildProgram>(
      NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0"},
      nvx_test::ChildProgram::Output::kFirstLine, nvx_test::ChildProgram::Ending::kStop);
  // The first line is "listening on A:PORT".
  if (server->Port() <= 0) {
    Fail("the engine server did not start: \"" + server->FirstLine() + "\"");
  }
  return server;
}

// The text of the error record of the last failed call.
inline std::string LastErrorText() {
  const auto record = TakeLastErrorRecord();
  return record ? WideToAnsi(record->description) : "no error record";
}

// The statement that builds the findex DOCS over table's texts, with
// phrases when they are asked for.
inline std::u16string CreateDocsStatement(const CSourceTable& table, bool phrases) {
  return u"SET CONNECTIONSTRING \"" + AnsiToWide(table.db.connection_string) +
         u"\"; CREATE FINDEX docs ON docs body KEY id" + (phrases ? u" PHRASES" : u"");
}

// Builds the findex DOCS with phrases over table's texts; Fail with the
// engine's message when the build fails.
inline void CreateDocsFindex(const CSourceTable& table) {
  db command;
  if (Failed(command.Execute(CreateDocsStatement(table, true), VARIANT_TRUE))) {
    Fail("CREATE FINDEX: " + LastErrorText());
  }
}

// One measured CREATE FINDEX statement of the findex DOCS through object
// per iteration, the findex of the previous one dropped outside the
// measurement, so that every run is a full build.
inline void MeasureCreateFindex(benchmark::State& state, db& object,
                                const std::u16string& statement, CPeakMemory& memory) {
  for (auto _ : state) {
    state.PauseTiming();
    VARIANT_BOOL exists = VARIANT_FALSE;
    if (Failed(object.FindexExist(u"DOCS", u"PUBLIC", &exists)) ||
        (exists == VARIANT_TRUE && Failed(object.DropFindex(u"DOCS")))) {
      state.SkipWithError("the findex of the previous run could not be dropped");
      break;
    }
    memory.Begin();
    state.ResumeTiming();
    if (Failed(object.Execute(statement, VARIANT_TRUE))) {
      state.SkipWithError(("CREATE FINDEX: " + LastErrorText()).c_str());
      break;
    }
    memory.End();
  }
}

}  // namespace nvx_bench
