// nvxcompare: Norvex side by side with SQLite FTS5 and Xapian on the
// package descriptions of Debian's package lists. bench/compare.sh drives
// it.
//
//   nvxcompare corpus DUMPAVAIL TRANSLATIONS DB
//     Makes the corpus database DB from `apt-cache dumpavail` output (name,
//     section, one-line description) and the Translation-en lists (long
//     descriptions, matched by Description-md5; "-" when there are none).
//     Tables docs_10k (the first 10,000 rows), docs (every row) and docs_x4
//     (every row four times, keys 1..4n), each (id INTEGER PRIMARY KEY,
//     name, section, body).
//   nvxcompare run DB WORKDIR
//     Measures and prints the comparison. The installation (NORVEX_REGISTRY)
//     and the ODBC driver "NvxSQLite3" (ODBCSYSINI) are set up by the caller.
//   nvxcompare build DB WORKDIR TABLE FINDEX
//   nvxcompare search DB WORKDIR
//     Only CREATE FINDEX over one table, or only the search comparison
//     (after a run: DOCS is built again first; its table is printed), in
//     this process (for profilers).
//   nvxcompare search-norvex DB WORKDIR [KIND [EVICT_MB]]
//     The searches of Norvex alone (after a build of DOCS), without the
//     others; with KIND only the queries of that kind (for profilers);
//     with EVICT_MB a buffer of that many MB is written over before each
//     statement, so that statements meet caches as cold as in the
//     interleaved comparison, where the other engines run between them.
//
// The builds of the full corpus run in interleaved rounds (see Run).
// Every measured step runs in a child process of its own so that its peak
// resident memory (VmHWM, reset at the start of the step) belongs to that
// step alone; the child hands its figures back through a pipe. The query
// set is generated with a fixed seed from the corpus itself: words of
// letters only, drawn from a rare, a medium and a common band of document
// frequency, phrases of two consecutive words of one row, and prefixes.
// Each query lists every matching key on every side: Norvex from statement
// to rewritten SQL through the search server, FTS5 by stepping its rowids,
// Xapian (when nvxcompare is built with its library) by reading its match
// set, single-threaded, from the database that scriptindex built.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/ReadFloor.h"
#include "builder/SaCmd.h"
#include "builder/SaFIndex.h"
#include "builder/SaSort.h"
#include "core/GlobalDefs.h"
#include "core/HighStructures.h"
#include "core/Value.h"
#include "core/VadudDatabase.h"
#include "errors/Exception.h"
#include "platform/CodePage.h"
#include "search/GiStartPoint.h"

#ifdef NVX_HAVE_XAPIAN
#include <xapian.h>
#endif

namespace {

constexpr uint32_t kSeed = 20240607;
constexpr int kSmallRows = 10000;
constexpr int kCopies = 4;
constexpr int kQueriesPerKind = 300;
// Rounds of the build comparison on the full corpus.
constexpr int kBuildRounds = 5;
// Fuzzy and sound-alike terms read every word of the findex: fewer of them.
constexpr int kSlowQueriesPerKind = 30;
// Document-frequency bands of the query words, as fractions of the rows.
constexpr double kRareMax = 0.0002;
constexpr double kMediumMin = 0.001, kMediumMax = 0.01;
constexpr double kCommonMin = 0.03, kCommonMax = 0.3;
// Words are cut at every ASCII blank and punctuation character except the
// ones the search language gives a meaning ('*', '?', '\'', '\\').
constexpr char16_t kSeparators[] = u" \t\r\n.,;:!\"()[]{}<>/|-_=+&^%$#@~`";

using Figures = std::map<std::string, double>;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A field of /proc/self/status ("VmRSS", "VmHWM") in MB.
double StatusMb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}

// Runs step in a child process and returns its figures plus "peak_mb" (the
// child's VmHWM after the step, reset to its resident set at the start) and
// "rise_mb" (the peak above that start). A failure in the child ends the
// program with its message.
Figures InChild(const std::string& what, const std::function<Figures()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    std::ostringstream out;
    try {
      std::ofstream("/proc/self/clear_refs") << "5";
      const double start_mb = StatusMb("VmRSS");
      Figures figures = step();
      figures["peak_mb"] = StatusMb("VmHWM");
      figures["rise_mb"] = figures["peak_mb"] - start_mb;
      for (const auto& [name, value] : figures) out << name << ' ' << value << '\n';
    } catch (CException& error) {
      out << "error " << WideToUtf8(error.GetErrorString(200)) << '\n';
    } catch (CUnknownException& error) {
      out << "error " << WideToUtf8(error.GetErrorString(200)) << '\n';
    } catch (const std::exception& error) {
      out << "error " << error.what() << '\n';
    }
    const std::string text = out.str();
    const ssize_t written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Figures figures;
  std::istringstream lines(text);
  std::string name;
  while (lines >> name) {
    if (name == "error") {
      std::string message;
      std::getline(lines, message);
      throw std::runtime_error(what + ":" + message);
    }
    lines >> figures[name];
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.empty()) {
    throw std::runtime_error(what + ": the child process failed");
  }
  return figures;
}

// An open SQLite database (the C API, for the corpus and for FTS5).
class CSqlite {
 public:
  explicit CSqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Fail("open " + path);
  }
  ~CSqlite() { sqlite3_close(db_); }
  CSqlite(const CSqlite&) = delete;
  CSqlite& operator=(const CSqlite&) = delete;

  void Run(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("SQLite: " + text + " in " + sql);
    }
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      Fail("prepare " + sql);
    }
    return statement;
  }
  [[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("SQLite: " + what + ": " + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Owns a prepared statement.
struct CStatement {
  explicit CStatement(sqlite3_stmt* statement) : get(statement) {}
  ~CStatement() { sqlite3_finalize(get); }
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;
  sqlite3_stmt* get;
};

// ---- The corpus -------------------------------------------------------

struct CPackageRow {
  std::string name, section, synopsis, md5;
};

// Reads deb822 paragraphs and calls field(name, value) for each field (a
// continuation line is appended to its field's value after a newline, its
// first blank dropped and " ." read as an empty line) and end() after each
// paragraph.
void ReadParagraphs(std::istream& in,
                    const std::function<void(const std::string&, const std::string&)>& field,
                    const std::function<void()>& end) {
  std::string line, name, value;
  bool open = false;
  auto flush_field = [&] {
    if (!name.empty()) field(name, value);
    name.clear();
    value.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush_field();
      if (open) end();
      open = false;
      continue;
    }
    open = true;
    if (line[0] == ' ' || line[0] == '\t') {
      value += '\n';
      if (line != " .") value += line.substr(1);
      continue;
    }
    flush_field();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
  }
  flush_field();
  if (open) end();
}

int MakeCorpus(const std::string& dumpavail, const std::string& translations,
               const std::string& db_path) {
  std::unordered_map<std::string, std::string> long_text;
  if (translations != "-") {
    std::ifstream in(translations);
    if (!in) throw std::runtime_error("cannot read " + translations);
    std::string md5, text;
    ReadParagraphs(
        in,
        [&](const std::string& name, const std::string& value) {
          if (name == "Description-md5") md5 = value;
          if (name == "Description-en") text = value;
        },
        [&] {
          if (!md5.empty() && !text.empty()) long_text.emplace(md5, text);
          md5.clear();
          text.clear();
        });
  }
  std::vector<CPackageRow> rows;
  {
    std::ifstream in(dumpavail);
    if (!in) throw std::runtime_error("cannot read " + dumpavail);
    CPackageRow row;
    ReadParagraphs(
        in,
        [&](const std::string& name, const std::string& value) {
          if (name == "Package") row.name = value;
          if (name == "Section") row.section = value;
          if (name == "Description") row.synopsis = value;
          if (name == "Description-md5") row.md5 = value;
        },
        [&] {
          if (!row.name.empty()) rows.push_back(row);
          row = CPackageRow();
        });
  }
  std::filesystem::remove(db_path);
  CSqlite db(db_path);
  db.Run("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  int64_t text_bytes = 0, with_long = 0;
  for (const char* table : {"docs_10k", "docs", "docs_x4"}) {
    db.Run(std::string("CREATE TABLE ") + table +
           " (id INTEGER PRIMARY KEY, name TEXT, section TEXT, body TEXT)");
    CStatement insert(db.Prepare(std::string("INSERT INTO ") + table + " VALUES (?,?,?,?)"));
    const int copies = std::string(table) == "docs_x4" ? kCopies : 1;
    const size_t count = std::string(table) == "docs_10k"
                             ? std::min<size_t>(rows.size(), kSmallRows)
                             : rows.size();
    int64_t key = 0;
    for (int copy = 0; copy < copies; ++copy) {
      for (size_t row_no = 0; row_no < count; ++row_no) {
        const CPackageRow& row = rows[row_no];
        const auto found = long_text.find(row.md5);
        const std::string& body = found != long_text.end() ? found->second : row.synopsis;
        if (std::string(table) == "docs") {
          text_bytes += static_cast<int64_t>(body.size());
          with_long += found != long_text.end();
        }
        sqlite3_bind_int64(insert.get, 1, ++key);
        sqlite3_bind_text(insert.get, 2, row.name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert.get, 3, row.section.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert.get, 4, body.data(), static_cast<int>(body.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(insert.get) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(insert.get);
      }
    }
  }
  db.Run("COMMIT");
  std::cout << "corpus: " << rows.size() << " rows, " << with_long
            << " with long descriptions, " << text_bytes / 1e6 << " MB of text\n";
  return 0;
}

// ---- Norvex and FTS5 steps --------------------------------------------

std::string ConnectionString(const std::string& db_path, bool step_api) {
  return "DRIVER={NvxSQLite3};Database=" + db_path + ";StepAPI=" + (step_api ? "1" : "0") + ";";
}

CIndexHeader DocsHeader(const std::string& findex, const std::string& table) {
  CIndexHeader header;
  header.IndexName = findex;
  header.TableName = table;
  header.KeyName = "id";
  header.Columns.Add(CNameEntry("body", 0, 1, 0));
  header.Separators = kSeparators;
  header.SupportWeight = 1;
  header.SupportPhrases = 1;
  return header;
}

// The installation that compare.sh makes in the work folder: its data
// folder (the setting "path").
std::string DataFolder(const std::string& work) { return work + "/install/data/"; }

// Bytes of the files "<findex>.*" of the group's Indexes folder.
double FindexMb(const std::string& work, const std::string& findex) {
  const std::filesystem::path folder = DataFolder(work) + "PUBLIC/Indexes";
  double bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(findex + ".", 0) == 0) bytes += static_cast<double>(entry.file_size());
  }
  return bytes / 1e6;
}

// User and system time of this process (all its threads) so far.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The floor: the builder's SELECT read through CVadudDatabase, each text
// value fetched and nothing done with it.
Figures ReadFloor(const std::string& db_path, const std::string& table, bool step_api) {
  CGlobalDefs settings;
  settings.SetDBConnectionString(ConnectionString(db_path, step_api).c_str(), "");
  const std::string sql = CSaSort::BuildStatement(DocsHeader("DOCS", table));
  const auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  const double rows = static_cast<double>(nvx_bench::ReadEveryRow(settings, sql));
  return {{"seconds", Seconds(start)}, {"cpu", CpuSeconds() - cpu_start}, {"rows", rows}};
}

// The statement that builds findex over table: words with scores and
// positions, cut at kSeparators only (each given by its character code).
std::u16string CreateStatement(const std::string& findex, const std::string& table) {
  std::u16string codes;
  for (const char16_t* c = kSeparators; *c; ++c) {
    char code[8];
    std::snprintf(code, sizeof code, "%%%03d", static_cast<int>(*c));
    codes += AnsiToWide(code);
  }
  return u"CREATE FINDEX " + AnsiToWide(findex) + u" ON " + AnsiToWide(table) +
         u" body KEY id SCORE PHRASES SEPARATORS " + codes + u" NO DEFAULTS";
}

// CREATE FINDEX through the command server's statement executor.
Figures BuildFindex(const std::string& db_path, const std::string& work,
                    const std::string& table, const std::string& findex, bool step_api) {
  CGlobalDefs settings;
  settings.SetDBConnectionString(ConnectionString(db_path, step_api).c_str(), "");
  const std::u16string statement = CreateStatement(findex, table);
  const auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  CSaCmd command(settings);
  command.Execute(statement.c_str());
  const double seconds = Seconds(start);
  const double cpu = CpuSeconds() - cpu_start;
  CSaFIndex built(settings);
  built.OpenIndex(findex.c_str(), kFindexReadOnly);
  const CIndexHeader& header = built.Header();
  return {{"seconds", seconds},
          {"cpu", cpu},
          {"words", header.Count},
          {"distinct", header.DistinctWords},
          {"size_mb", FindexMb(work, findex)}};
}

Figures BuildFts5(const std::string& db_path, const std::string& table,
                  const std::string& fts_path) {
  std::filesystem::remove(fts_path);
  const auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  {
    CSqlite db(fts_path);
    db.Run("ATTACH '" + db_path + "' AS src");
    db.Run("BEGIN; CREATE VIRTUAL TABLE f USING fts5(body, content='');"
           "INSERT INTO f(rowid, body) SELECT id, body FROM src." + table + "; COMMIT");
  }
  return {{"seconds", Seconds(start)},
          {"cpu", CpuSeconds() - cpu_start},
          {"size_mb", static_cast<double>(std::filesystem::file_size(fts_path)) / 1e6}};
}

// Whether Xapian's scriptindex (package xapian-omega) is on the PATH.
bool HaveScriptindex() {
  return std::system("command -v scriptindex >/dev/null 2>&1") == 0;
}

// Xapian through scriptindex: the same rows, one document a row keyed by
// id, the body's words with positions. The dump that scriptindex reads is
// written first and not timed; the time is scriptindex's, wall and CPU.
Figures BuildXapian(const std::string& db_path, const std::string& table,
                    const std::string& work) {
  const std::string script = work + "/xapian.script";
  const std::string dump = work + "/xapian.dump";
  const std::string index = work + "/xapian.db";
  std::ofstream(script) << "id : boolean=Q unique=Q\nbody : index\n";
  {
    CSqlite db(db_path);
    CStatement select(db.Prepare("SELECT id, body FROM " + table));
    std::ofstream out(dump, std::ios::binary);
    while (sqlite3_step(select.get) == SQLITE_ROW) {
      const char* body = reinterpret_cast<const char*>(sqlite3_column_text(select.get, 1));
      out << "id=" << sqlite3_column_int64(select.get, 0) << "\nbody=";
      // A line that starts with "=" goes on with the field before.
      for (const char* c = body ? body : ""; *c != '\0'; ++c) {
        if (*c == '\n') {
          out << "\n=";
        } else {
          out << *c;
        }
      }
      out << "\n\n";
    }
  }
  std::filesystem::remove_all(index);
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    execlp("scriptindex", "scriptindex", index.c_str(), script.c_str(), dump.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("scriptindex failed");
  }
  const double seconds = Seconds(start);
  double bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(index)) {
    if (entry.is_regular_file()) bytes += static_cast<double>(entry.file_size());
  }
  std::filesystem::remove(dump);
  auto cpu = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return {{"seconds", seconds},
          {"cpu", cpu(usage.ru_utime) + cpu(usage.ru_stime)},
          {"size_mb", bytes / 1e6}};
}

// ---- The query set ----------------------------------------------------

bool IsSeparator(char c) {
  for (const char16_t* s = kSeparators; *s; ++s) {
    if (static_cast<char16_t>(static_cast<unsigned char>(c)) == *s) return true;
  }
  return false;
}

// The words of text cut at the separators, upper-cased; a word that is not
// made of 3 or more ASCII letters comes back empty (it is never drawn).
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool letters = true;
  auto flush = [&] {
    if (!word.empty()) words.push_back(letters && word.size() >= 3 ? word : std::string());
    word.clear();
    letters = true;
  };
  for (char c : text) {
    if (IsSeparator(c)) {
      flush();
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    letters = letters && u < 0x80 && std::isalpha(u);
    word += static_cast<char>(std::toupper(u));
  }
  flush();
  return words;
}

// How Xapian reads a query: its words (lower case, as its indexer stores
// them) joined by one operator; kNone for a kind that Xapian does not run.
enum class XapianShape { kNone, kWord, kAnd, kOr, kPhrase, kPrefix };

struct CQuery {
  std::string kind;
  std::u16string norvex;  // the search condition
  std::string fts;        // the MATCH expression; empty: Norvex only
  bool scored = false;
  // Scored queries: 0 lists every hit by score, otherwise the first `top`.
  int top = 0;
  XapianShape shape = XapianShape::kNone;
  std::vector<std::string> words;
};

std::string Lower(std::string word) {
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

std::vector<CQuery> MakeQueries(const std::string& db_path) {
  CSqlite db(db_path);
  CStatement select(db.Prepare("SELECT body FROM docs ORDER BY id"));
  std::vector<std::vector<std::string>> rows;
  std::unordered_map<std::string, int> frequency;
  while (sqlite3_step(select.get) == SQLITE_ROW) {
    const char* body = reinterpret_cast<const char*>(sqlite3_column_text(select.get, 0));
    rows.push_back(Words(body ? body : ""));
    std::vector<std::string> distinct = rows.back();
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const std::string& word : distinct) {
      if (!word.empty()) ++frequency[word];
    }
  }
  const double total = static_cast<double>(rows.size());
  std::vector<std::string> bands[3];
  for (const auto& [word, count] : frequency) {
    const double share = count / total;
    if (count >= 2 && share <= kRareMax) bands[0].push_back(word);
    if (share >= kMediumMin && share <= kMediumMax) bands[1].push_back(word);
    if (share >= kCommonMin && share <= kCommonMax) bands[2].push_back(word);
  }
  for (auto& band : bands) {
    std::sort(band.begin(), band.end());
    if (band.empty()) throw std::runtime_error("an empty frequency band");
  }
  std::mt19937 random(kSeed);
  auto pick = [&](int band) {
    return bands[band][std::uniform_int_distribution<size_t>(0, bands[band].size() - 1)(random)];
  };
  auto quoted = [](const std::string& word) { return "\"" + word + "\""; };
  auto wide = [](const std::string& text) { return AnsiToWide(text); };
  std::vector<CQuery> queries;
  for (int query_no = 0; query_no < kQueriesPerKind; ++query_no) {
    const int band = query_no % 3, other = (query_no / 3) % 3;
    const std::string word = pick(band), second = pick(other);
    const std::vector<std::string> one = {Lower(word)}, two = {Lower(word), Lower(second)};
    queries.push_back({"word", u"DOCS = " + wide(word), quoted(word), false, 0,
                       XapianShape::kWord, one});
    queries.push_back({"and", u"DOCS = " + wide(word) + u" AND DOCS = " + wide(second),
                       quoted(word) + " AND " + quoted(second), false, 0, XapianShape::kAnd, two});
    queries.push_back({"or", u"DOCS = " + wide(word) + u" OR DOCS = " + wide(second),
                       quoted(word) + " OR " + quoted(second), false, 0, XapianShape::kOr, two});
    const std::string stem = word.substr(0, 4);
    queries.push_back({"prefix", u"DOCS = '" + wide(stem) + u"*'", quoted(stem) + "*", false, 0,
                       XapianShape::kPrefix, {Lower(stem)}});
    queries.push_back({"scored", u"DOCS = " + wide(word), quoted(word), true, 0,
                       XapianShape::kWord, one});
    queries.push_back({"top10", u"DOCS = " + wide(word), quoted(word), true, 10,
                       XapianShape::kWord, one});
    // A phrase: two consecutive drawable words of a random row.
    for (;;) {
      const auto& row = rows[std::uniform_int_distribution<size_t>(0, rows.size() - 1)(random)];
      if (row.size() < 2) continue;
      const size_t at = std::uniform_int_distribution<size_t>(0, row.size() - 2)(random);
      if (row[at].empty() || row[at + 1].empty()) continue;
      queries.push_back({"phrase", u"DOCS = '" + wide(row[at] + " " + row[at + 1]) + u"'",
                         "\"" + row[at] + " " + row[at + 1] + "\"", false, 0,
                         XapianShape::kPhrase, {Lower(row[at]), Lower(row[at + 1])}});
      break;
    }
    if (query_no < kSlowQueriesPerKind) {
      queries.push_back({"fuzzy", u"DOCS =~ " + wide(word), "", false, 0, XapianShape::kNone, {}});
      queries.push_back({"sound", u"DOCS =? " + wide(word), "", false, 0, XapianShape::kNone, {}});
    }
  }
  return queries;
}

// ---- Searches ---------------------------------------------------------

// The rounds of the search comparison. Every round runs every query once on
// each engine, the engines of one query one right after the other in an
// order that turns with each query, so that a slower or busier stretch of
// the machine falls on all of them alike; the report gives per kind the
// median over the rounds of each round's figures and of each round's ratios.
constexpr int kRounds = 7;
// How long after a rebuild the measured rounds wait: files changed within
// the last seconds are checked again by every statement by design, so the
// searches right after a rebuild are measured apart (one round).
constexpr int kSettleSeconds = 3;

const char* const kKinds[] = {"word",   "and",    "or",    "phrase",
                              "prefix", "scored", "top10", "fuzzy", "sound"};
enum Engine { kNorvex, kFts, kXapian, kEngines };
const char* const kEngineNames[kEngines] = {"nvx", "fts", "xap"};

// Norvex from statement to rewritten SQL; returns the keys listed.
int64_t SearchNorvex(CGiStartPoint& session, const CQuery& query) {
  const std::u16string statement =
      std::u16string(query.scored ? u"SELECT [SCORE], id FROM docs WHERE ["
                                  : u"SELECT id FROM docs WHERE [") +
      query.norvex + u"]";
  session.ExecuteW(statement.c_str(), 1);
  if (query.scored) session.OrderBy("SCORE DESC", 1);
  int32_t total = 0;
  session.GetTotal(total);
  const int32_t listed = query.top > 0 ? std::min(total, query.top) : total;
  std::u16string sql;
  if (listed > 0) session.GetSql(1, listed, sql);
  session.Close();
  return listed;
}

// FTS5 by stepping its rowids (by its rank when scored).
int64_t SearchFts(CSqlite& fts, const CQuery& query) {
  std::string sql = "SELECT rowid FROM f WHERE f MATCH ?";
  if (query.scored) sql += " ORDER BY rank";
  if (query.top > 0) sql += " LIMIT " + std::to_string(query.top);
  CStatement select(fts.Prepare(sql));
  sqlite3_bind_text(select.get, 1, query.fts.c_str(), -1, SQLITE_STATIC);
  std::vector<int64_t> keys;
  while (sqlite3_step(select.get) == SQLITE_ROW) {
    keys.push_back(sqlite3_column_int64(select.get, 0));
  }
  return static_cast<int64_t>(keys.size());
}

#ifdef NVX_HAVE_XAPIAN
// Xapian through its C++ library: unscored kinds with its boolean weight in
// document order, scored ones with its default weighting (BM25); every
// matching document id is listed.
int64_t SearchXapian(Xapian::Database& db, const CQuery& query) {
  Xapian::Query condition;
  switch (query.shape) {
    case XapianShape::kWord:
      condition = Xapian::Query(query.words[0]);
      break;
    case XapianShape::kAnd:
    case XapianShape::kOr:
      condition = Xapian::Query(
          query.shape == XapianShape::kAnd ? Xapian::Query::OP_AND : Xapian::Query::OP_OR,
          Xapian::Query(query.words[0]), Xapian::Query(query.words[1]));
      break;
    case XapianShape::kPhrase:
      condition =
          Xapian::Query(Xapian::Query::OP_PHRASE, query.words.begin(), query.words.end(),
                        static_cast<Xapian::termcount>(query.words.size()));
      break;
    case XapianShape::kPrefix:
      condition = Xapian::Query(Xapian::Query::OP_WILDCARD, query.words[0]);
      break;
    case XapianShape::kNone:
      return 0;
  }
  Xapian::Enquire enquire(db);
  enquire.set_query(condition);
  if (!query.scored) enquire.set_weighting_scheme(Xapian::BoolWeight());
  const Xapian::doccount wanted =
      query.top > 0 ? static_cast<Xapian::doccount>(query.top) : db.get_doccount();
  const Xapian::MSet matches = enquire.get_mset(0, wanted);
  std::vector<Xapian::docid> ids;
  ids.reserve(matches.size());
  for (auto it = matches.begin(); it != matches.end(); ++it) ids.push_back(*it);
  return static_cast<int64_t>(ids.size());
}
#endif

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The times of one round in ms: by engine, then by kind.
using RoundTimes = std::map<std::string, std::vector<double>>[kEngines];

// The search comparison. An empty fts_path or xapian_path leaves that
// engine out. With rebuild, DOCS is built again first and one round of
// Norvex alone runs right after it (figures "fresh_..."), before the
// measured rounds wait for the files to settle.
Figures RunSearches(const std::string& db_path, const std::string& work,
                    const std::string& fts_path, const std::string& xapian_path, bool rebuild,
                    const std::string& only_kind = {}, size_t evict_bytes = 0) {
  // Written a cache line at a time before each statement (evict_bytes > 0).
  std::vector<char> evict(evict_bytes);
  std::vector<CQuery> queries = MakeQueries(db_path);
  if (!only_kind.empty()) {
    std::erase_if(queries, [&](const CQuery& query) { return query.kind != only_kind; });
  }
  std::optional<CSqlite> fts;
  if (!fts_path.empty()) fts.emplace(fts_path);
#ifdef NVX_HAVE_XAPIAN
  std::optional<Xapian::Database> xapian;
  if (!xapian_path.empty()) xapian.emplace(xapian_path);
#else
  (void)xapian_path;
#endif
  Figures figures;
  if (rebuild) {
    BuildFindex(db_path, work, "docs", "DOCS", true);
    CGiStartPoint fresh;
    std::map<std::string, std::vector<double>> times;
    for (const CQuery& query : queries) {
      const auto start = Clock::now();
      SearchNorvex(fresh, query);
      times[query.kind].push_back(Seconds(start) * 1000);
    }
    for (const auto& [kind, values] : times) {
      figures["fresh_med_" + kind] = Percentile(values, 0.5);
      figures["fresh_p95_" + kind] = Percentile(values, 0.95);
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
  }
  CGiStartPoint session;
  // Per kind: the figures of each round.
  std::map<std::string, std::vector<double>> per_round;
  for (int round = 0; round < kRounds; ++round) {
    RoundTimes times;
    for (size_t query_no = 0; query_no < queries.size(); ++query_no) {
      const CQuery& query = queries[query_no];
      int64_t found[kEngines] = {-1, -1, -1};
      for (int turn = 0; turn < kEngines; ++turn) {
        const int engine = static_cast<int>((query_no + static_cast<size_t>(round) + turn) %
                                            kEngines);
        for (size_t at = 0; at < evict.size(); at += 64) ++evict[at];
        const auto start = Clock::now();
        if (engine == kNorvex) {
          found[engine] = SearchNorvex(session, query);
        } else if (engine == kFts && fts && !query.fts.empty()) {
          found[engine] = SearchFts(*fts, query);
#ifdef NVX_HAVE_XAPIAN
        } else if (engine == kXapian && xapian && query.shape != XapianShape::kNone) {
          found[engine] = SearchXapian(*xapian, query);
#endif
        } else {
          continue;
        }
        times[engine][query.kind].push_back(Seconds(start) * 1000);
      }
      if (round == 0) {
        figures["n_" + query.kind] += 1;
        figures["same_fts_" + query.kind] += found[kFts] == found[kNorvex];
        figures["same_xap_" + query.kind] += found[kXapian] == found[kNorvex];
      }
    }
    for (const char* kind : kKinds) {
      double med[kEngines] = {}, p95[kEngines] = {};
      for (int engine = 0; engine < kEngines; ++engine) {
        const auto found = times[engine].find(kind);
        if (found == times[engine].end()) continue;
        med[engine] = Percentile(found->second, 0.5);
        p95[engine] = Percentile(found->second, 0.95);
        per_round[std::string(kEngineNames[engine]) + "_med_" + kind].push_back(med[engine]);
        per_round[std::string(kEngineNames[engine]) + "_p95_" + kind].push_back(p95[engine]);
      }
      for (int engine : {kFts, kXapian}) {
        if (med[engine] <= 0 || p95[engine] <= 0) continue;
        const std::string name = kEngineNames[engine];
        per_round["ratio_med_" + name + "_" + kind].push_back(med[kNorvex] / med[engine]);
        per_round["ratio_p95_" + name + "_" + kind].push_back(p95[kNorvex] / p95[engine]);
      }
    }
  }
  for (const auto& [name, values] : per_round) figures[name] = Median(values);
  figures["rounds"] = kRounds;
  return figures;
}

// ---- The report -------------------------------------------------------

void Line(const std::string& label, double value, const std::string& unit) {
  std::printf("  %-44s %10.3f %s\n", label.c_str(), value, unit.c_str());
}

// The Xapian database that BuildXapian made in work; empty when there is
// none or when nvxcompare was built without Xapian's library.
std::string XapianPath(const std::string& work) {
#ifdef NVX_HAVE_XAPIAN
  const std::string path = work + "/xapian.db";
  if (std::filesystem::exists(path)) return path;
#else
  (void)work;
#endif
  return {};
}

// The table of the search comparison (RunSearches's figures).
void PrintSearches(const Figures& search) {
  auto get = [&](const std::string& name) {
    const auto found = search.find(name);
    return found == search.end() ? 0.0 : found->second;
  };
  std::printf("\nSearch, every matching key listed (ms; Norvex: statement to rewritten SQL)\n"
              "  Each figure is the median over %.0f rounds, run interleaved (each query on\n"
              "  each engine in turn, the order turning per query); the ratios are the median\n"
              "  of the rounds' own ratios (target: Norvex / Xapian <= 1.0).\n",
              get("rounds"));
  for (const char* figure : {"med", "p95"}) {
    const std::string f = figure;
    std::printf("\n  %-7s %5s %8s %8s %9s %9s %9s %8s %8s\n", f == "med" ? "median" : "p95",
                "count", "same xap", "same fts", "Norvex", "Xapian", "FTS5",
                "nvx/xap", "nvx/fts");
    for (const char* kind : kKinds) {
      const std::string k = kind;
      if (get("n_" + k) == 0) continue;
      std::printf("  %-7s %5.0f %8.0f %8.0f %9.3f %9.3f %9.3f %8.2f %8.2f\n", kind,
                  get("n_" + k), get("same_xap_" + k), get("same_fts_" + k),
                  get("nvx_" + f + "_" + k), get("xap_" + f + "_" + k), get("fts_" + f + "_" + k),
                  get("ratio_" + f + "_xap_" + k), get("ratio_" + f + "_fts_" + k));
    }
  }
  std::printf("  (\"same\": queries where both found as many keys; top10 lists the first 10 by\n"
              "  score; fuzzy and sound are Norvex only; 0 where an engine was left out)\n");
  if (get("fresh_med_word") > 0) {
    std::printf("\nNorvex right after a rebuild (one round; files changed within the last\n"
                "seconds are checked again by every statement)\n  %-7s %9s %9s\n",
                "kind", "median", "p95");
    for (const char* kind : kKinds) {
      const std::string k = kind;
      std::printf("  %-7s %9.3f %9.3f\n", kind, get("fresh_med_" + k), get("fresh_p95_" + k));
    }
  }
}

int Run(const std::string& db_path, const std::string& work) {
  const std::string fts_path = work + "/fts5.db";
  std::printf("Norvex and SQLite FTS5 on %s\n", db_path.c_str());

  // A first read brings the database file into the page cache for all.
  InChild("warm-up", [&] { return ReadFloor(db_path, "docs", true); });
  // The full corpus in rounds, each the floor, FTS5 and Norvex in turn, so
  // that a change in the machine's load falls on all alike.
  std::vector<Figures> floor_step, floor_plain, fts, full;
  for (int round = 0; round < kBuildRounds; ++round) {
    floor_step.push_back(InChild("floor", [&] { return ReadFloor(db_path, "docs", true); }));
    floor_plain.push_back(InChild("floor", [&] { return ReadFloor(db_path, "docs", false); }));
    fts.push_back(InChild("fts5", [&] { return BuildFts5(db_path, "docs", fts_path); }));
    full.push_back(
        InChild("build", [&] { return BuildFindex(db_path, work, "docs", "DOCS", true); }));
  }
  const Figures small =
      InChild("build", [&] { return BuildFindex(db_path, work, "docs_10k", "DOCS_10K", true); });
  const Figures times4 =
      InChild("build", [&] { return BuildFindex(db_path, work, "docs_x4", "DOCS_X4", true); });
  auto median = [](const std::vector<Figures>& rounds, const std::string& name) {
    std::vector<double> values;
    for (const Figures& round : rounds) values.push_back(round.at(name));
    return Median(values);
  };
  auto most = [](const std::vector<Figures>& rounds, const std::string& name) {
    double value = 0;
    for (const Figures& round : rounds) value = std::max(value, round.at(name));
    return value;
  };
  // The median of the rounds' ratios of one figure.
  auto ratio = [](const std::vector<Figures>& a, const std::vector<Figures>& b,
                  const std::string& name) {
    std::vector<double> values;
    for (size_t round = 0; round < a.size(); ++round) {
      values.push_back(a[round].at(name) / b[round].at(name));
    }
    return Median(values);
  };

  std::printf("\nBuild, %.0f rows (%.0f words, %.0f distinct); medians of %d rounds, each the\n"
              "floor, FTS5 and Norvex in turn; a ratio is the median of the rounds' ratios\n",
              floor_step[0].at("rows"), full[0].at("words"), full[0].at("distinct"),
              kBuildRounds);
  Line("ODBC floor, StepAPI=1", median(floor_step, "seconds"), "s");
  Line("ODBC floor, StepAPI=0", median(floor_plain, "seconds"), "s");
  Line("FTS5 build", median(fts, "seconds"), "s");
  Line("Norvex CREATE FINDEX (StepAPI=1)", median(full, "seconds"), "s");
  Line("ratio Norvex / FTS5 (target <= 0.5)", ratio(full, fts, "seconds"), "");
  Line("ratio Norvex / floor", ratio(full, floor_step, "seconds"), "");
  Line("ODBC floor CPU time (StepAPI=1)", median(floor_step, "cpu"), "s");
  Line("FTS5 CPU time", median(fts, "cpu"), "s");
  Line("Norvex CPU time (all threads)", median(full, "cpu"), "s");
  Line("ratio Norvex / FTS5 CPU time (target <= 0.75)", ratio(full, fts, "cpu"), "");
  const std::optional<Figures> xapian =
      HaveScriptindex() ? std::optional<Figures>(InChild("xapian", [&] {
        return BuildXapian(db_path, "docs", work);
      }))
                        : std::nullopt;
  if (xapian) {
    Line("Xapian build (scriptindex)", xapian->at("seconds"), "s");
    Line("Xapian CPU time", xapian->at("cpu"), "s");
  }
  std::printf("\nPeak resident memory of the build (VmHWM; rise above the start; target\n"
              "<= 16 MB, flat; the full corpus: the most of its rounds)\n");
  Line("Norvex, 10,000 rows", small.at("peak_mb"), "MB");
  Line("Norvex, full corpus", most(full, "peak_mb"), "MB");
  Line("Norvex, corpus x4 (" + std::to_string(static_cast<int>(times4.at("seconds"))) + " s)",
       times4.at("peak_mb"), "MB");
  Line("Norvex rise, 10k / full / x4", small.at("rise_mb"), "MB");
  Line("", most(full, "rise_mb"), "MB");
  Line("", times4.at("rise_mb"), "MB");
  Line("FTS5, full corpus", most(fts, "peak_mb"), "MB");
  Line("ODBC floor StepAPI=1 / StepAPI=0", most(floor_step, "peak_mb"), "MB");
  Line("", most(floor_plain, "peak_mb"), "MB");
  std::printf("\nIndex size on disk\n");
  Line("Norvex findex (.fst + .sdx)", full.back().at("size_mb"), "MB");
  Line("FTS5 (contentless table)", fts.back().at("size_mb"), "MB");
  if (xapian) {
    Line("Xapian (scriptindex, positions)", xapian->at("size_mb"), "MB");
  } else {
    std::printf("  Xapian: not measured (scriptindex of xapian-omega is not installed)\n");
  }

  const Figures search = InChild("search", [&] {
    return RunSearches(db_path, work, fts_path, XapianPath(work), true);
  });
  PrintSearches(search);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "corpus") return MakeCorpus(args[1], args[2], args[3]);
    if (args.size() == 3 && args[0] == "run") return Run(args[1], args[2]);
    if (args.size() == 3 && args[0] == "search") {
      PrintSearches(
          RunSearches(args[1], args[2], args[2] + "/fts5.db", XapianPath(args[2]), true));
      return 0;
    }
    if ((args.size() == 5 && args[0] == "build") ||
        (args.size() >= 3 && args.size() <= 5 && args[0] == "search-norvex")) {
      const size_t evict_mb =
          args[0] == "search-norvex" && args.size() == 5 ? std::stoul(args[4]) : 0;
      const Figures figures =
          args[0] == "build"
              ? BuildFindex(args[1], args[2], args[3], args[4], true)
              : RunSearches(args[1], args[2], "", "", false, args.size() >= 4 ? args[3] : "",
                            evict_mb << 20);
      for (const auto& [name, value] : figures) std::cout << name << ' ' << value << '\n';
      return 0;
    }
    std::cerr << "usage: nvxcompare corpus DUMPAVAIL TRANSLATIONS|- DB\n"
                 "       nvxcompare run DB WORKDIR\n"
                 "       nvxcompare build DB WORKDIR TABLE FINDEX\n"
                 "       nvxcompare search DB WORKDIR\n"
                 "       nvxcompare search-norvex DB WORKDIR [KIND [EVICT_MB]]\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "nvxcompare: " << error.what() << '\n';
    return 1;
  }
}
