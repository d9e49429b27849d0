// nvxcompare: Norvex side by side with SQLite FTS5 and Xapian on the
// package descriptions of Debian's package lists. bench/compare.sh drives
// it.
//
//   nvxcompare corpus DUMPAVAIL TRANSLATIONS DB [SCALES]
//     Makes the corpus database DB from `apt-cache dumpavail` output (name,
//     section, one-line description) and the Translation-en lists (long
//     descriptions, matched by Description-md5; "-" when there are none).
//     Tables docs_10k (the first 10,000 rows), docs (every row) and, for
//     each scale N above 1 of SCALES (a comma-separated list, default "1"),
//     docs_xN: the rows N times, keys 1..Nn, each copy after the first with
//     a light change of its words (see ScaledBody), so that the word lists
//     grow and some new words appear. Each table is (id INTEGER PRIMARY KEY,
//     name, section, body).
//   nvxcompare run DB WORKDIR [SCALES]
//     Measures and prints the comparison at each scale of SCALES (default
//     "1"), then the scales side by side. The installation (NORVEX_REGISTRY)
//     and the ODBC driver "NvxSQLite3" (ODBCSYSINI) are set up by the caller.
//   nvxcompare build DB WORKDIR TABLE FINDEX
//   nvxcompare floor DB TABLE
//   nvxcompare search DB WORKDIR [SCALE]
//     Only CREATE FINDEX over one table, only the floor's read of it, or
//     only the search comparison of one scale (after a run; at scale 1 DOCS
//     is built again first; its table is printed), in this process (for
//     profilers and counters of instructions).
//   nvxcompare search-norvex DB WORKDIR [KIND [EVICT_MB [SCALE]]]
//     The searches of Norvex alone (after a build of the scale's findex),
//     without the others; with KIND only the queries of that kind (for
//     profilers; "all" for every kind);
//     with EVICT_MB a buffer of that many MB is written over before each
//     statement, so that statements meet caches as cold as in the
//     interleaved comparison, where the other engines run between them.
//
// The builds of each scale run in interleaved rounds (see Run).
// Every measured step runs in a child process of its own so that its peak
// resident memory (VmHWM, reset at the start of the step) belongs to that
// step alone; the child hands its figures back through a pipe. The query
// set is generated with a fixed seed from the corpus itself: words of
// letters only, drawn from a rare, a medium and a common band of document
// frequency, phrases of two consecutive words of one row, and prefixes;
// every scale runs the same queries, drawn from the corpus at 1x.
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
#include "core/storage/HighStructures.h"
#include "core/Value.h"
#include "core/data/VadudDatabase.h"
#include "core/connection/ProgramStart.h"
#include "errors/Exception.h"
#include "platform/CodePage.h"
#include "platform/NumberText.h"
#include "search/GiStartPoint.h"

#ifdef NVX_HAVE_XAPIAN
#include <xapian.h>
#endif

namespace {

constexpr uint32_t kSeed = 20240607;
constexpr int kSmallRows = 10000;
constexpr int kQueriesPerKind = 300;
// A copy of the corpus after the first changes one distinct word of its
// own choosing in this many (words of at least kChangedMinLength letters).
constexpr uint64_t kChangeOneIn = 8;
constexpr size_t kChangedMinLength = 5;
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
      for (const auto& [name, value] : figures) out << name << ' ' << NumberText(value) << '\n';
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
    std::string number;
    lines >> number;
    const std::optional<double> value = ReadNumber(number);
    if (!value) throw std::runtime_error(what + ": the figure " + name + " is no number");
    figures[name] = *value;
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

// The scales of a run: a comma-separated list of whole numbers from 1 up.
std::vector<int> ParseScales(const std::string& text) {
  std::vector<int> scales;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t used = 0;
    int scale = 0;
    try {
      scale = std::stoi(item, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != item.size() || scale < 1 || scale > 100) {
      throw std::runtime_error("a scale is a whole number from 1 to 100: \"" + item + "\"");
    }
    if (std::find(scales.begin(), scales.end(), scale) == scales.end()) scales.push_back(scale);
  }
  if (scales.empty()) throw std::runtime_error("no scale given");
  return scales;
}

// The corpus table and the findex of a scale.
std::string ScaleTable(int scale) { return scale == 1 ? "docs" : "docs_x" + std::to_string(scale); }
std::string ScaleFindex(int scale) {
  return scale == 1 ? "DOCS" : "DOCS_X" + std::to_string(scale);
}

// The body of copy `copy` (0 the original) of a row: in each copy after the
// first, every word of kChangedMinLength or more ASCII letters whose hash
// with the copy number falls on one in kChangeOneIn has its last letter
// replaced by another one that the hash chooses (the case kept). The same
// word changes alike in every row of one copy, so a copy both lengthens
// the lists of the words it keeps and brings in new words with lists of
// their own, as a larger corpus of the same kind would.
std::string ScaledBody(const std::string& body, int copy) {
  if (copy == 0) return body;
  std::string out = body;
  auto letter = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && std::isalpha(u);
  };
  for (size_t at = 0; at < out.size();) {
    if (!letter(out[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    uint64_t hash = 1469598103934665603ULL ^ static_cast<uint64_t>(copy);
    while (end < out.size() && letter(out[end])) {
      hash = (hash ^ static_cast<unsigned char>(std::tolower(out[end]))) * 1099511628211ULL;
      ++end;
    }
    hash ^= hash >> 29;
    if (end - at >= kChangedMinLength && hash % kChangeOneIn == 0) {
      char& last = out[end - 1];
      const bool upper = std::isupper(static_cast<unsigned char>(last)) != 0;
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(last)));
      // One of the 25 other letters.
      char changed = static_cast<char>('a' + (lower - 'a' + 1 + (hash >> 8) % 25) % 26);
      if (upper) changed = static_cast<char>(std::toupper(static_cast<unsigned char>(changed)));
      last = changed;
    }
    at = end;
  }
  return out;
}

int MakeCorpus(const std::string& dumpavail, const std::string& translations,
               const std::string& db_path, const std::vector<int>& scales) {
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
  // Each table and how many copies of the rows it holds (0: the first
  // kSmallRows rows once).
  std::vector<std::pair<std::string, int>> tables = {{"docs_10k", 0}, {"docs", 1}};
  for (int scale : scales) {
    if (scale > 1) tables.emplace_back(ScaleTable(scale), scale);
  }
  for (const auto& [table, copies] : tables) {
    db.Run("CREATE TABLE " + table +
           " (id INTEGER PRIMARY KEY, name TEXT, section TEXT, body TEXT)");
    CStatement insert(db.Prepare("INSERT INTO " + table + " VALUES (?,?,?,?)"));
    const size_t count = copies == 0 ? std::min<size_t>(rows.size(), kSmallRows) : rows.size();
    int64_t key = 0;
    for (int copy = 0; copy < std::max(copies, 1); ++copy) {
      for (size_t row_no = 0; row_no < count; ++row_no) {
        const CPackageRow& row = rows[row_no];
        const auto found = long_text.find(row.md5);
        const std::string body =
            ScaledBody(found != long_text.end() ? found->second : row.synopsis, copy);
        if (table == "docs") {
          text_bytes += static_cast<int64_t>(body.size());
          with_long += found != long_text.end();
        }
        sqlite3_bind_int64(insert.get, 1, ++key);
        sqlite3_bind_text(insert.get, 2, row.name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert.get, 3, row.section.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert.get, 4, body.data(), static_cast<int>(body.size()),
                          SQLITE_TRANSIENT);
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

// Xapian through scriptindex into the database index: the same rows, one
// document a row keyed by id, the body's words with positions. The dump
// that scriptindex reads is written first (beside index) and not timed; the
// time is scriptindex's, wall and CPU.
Figures BuildXapian(const std::string& db_path, const std::string& table,
                    const std::string& index) {
  const std::string script = index + ".script";
  const std::string dump = index + ".dump";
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

// The query set, drawn from the table docs (the corpus at 1x); the Norvex
// conditions name findex.
std::vector<CQuery> MakeQueries(const std::string& db_path, const std::string& findex) {
  const std::u16string on = AnsiToWide(findex) + u" ";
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
    queries.push_back({"word", on + u"= " + wide(word), quoted(word), false, 0,
                       XapianShape::kWord, one});
    queries.push_back({"and", on + u"= " + wide(word) + u" AND " + on + u"= " + wide(second),
                       quoted(word) + " AND " + quoted(second), false, 0, XapianShape::kAnd, two});
    queries.push_back({"or", on + u"= " + wide(word) + u" OR " + on + u"= " + wide(second),
                       quoted(word) + " OR " + quoted(second), false, 0, XapianShape::kOr, two});
    const std::string stem = word.substr(0, 4);
    queries.push_back({"prefix", on + u"= '" + wide(stem) + u"*'", quoted(stem) + "*", false, 0,
                       XapianShape::kPrefix, {Lower(stem)}});
    queries.push_back({"scored", on + u"= " + wide(word), quoted(word), true, 0,
                       XapianShape::kWord, one});
    queries.push_back({"top10", on + u"= " + wide(word), quoted(word), true, 10,
                       XapianShape::kWord, one});
    // A phrase: two consecutive drawable words of a random row.
    for (;;) {
      const auto& row = rows[std::uniform_int_distribution<size_t>(0, rows.size() - 1)(random)];
      if (row.size() < 2) continue;
      const size_t at = std::uniform_int_distribution<size_t>(0, row.size() - 2)(random);
      if (row[at].empty() || row[at + 1].empty()) continue;
      queries.push_back({"phrase", on + u"= '" + wide(row[at] + " " + row[at + 1]) + u"'",
                         "\"" + row[at] + " " + row[at + 1] + "\"", false, 0,
                         XapianShape::kPhrase, {Lower(row[at]), Lower(row[at + 1])}});
      break;
    }
    if (query_no < kSlowQueriesPerKind) {
      queries.push_back({"fuzzy", on + u"=~ " + wide(word), "", false, 0, XapianShape::kNone, {}});
      queries.push_back({"sound", on + u"=? " + wide(word), "", false, 0, XapianShape::kNone, {}});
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
// Fewer rounds at the larger scales, where every query takes longer.
int SearchRounds(int scale) { return scale == 1 ? 7 : scale <= 4 ? 5 : 3; }
// How long after a rebuild the measured rounds wait: files changed within
// the last seconds are checked again by every statement by design, so the
// searches right after a rebuild are measured apart (one round).
constexpr int kSettleSeconds = 3;

const char* const kKinds[] = {"word",   "and",    "or",    "phrase",
                              "prefix", "scored", "top10", "fuzzy", "sound"};
enum Engine { kNorvex, kFts, kXapian, kEngines };
const char* const kEngineNames[kEngines] = {"nvx", "fts", "xap"};

// Norvex from statement to rewritten SQL over table; returns the keys
// listed.
int64_t SearchNorvex(CGiStartPoint& session, const std::string& table, const CQuery& query) {
  const std::u16string statement = std::u16string(query.scored ? u"SELECT [SCORE], id FROM "
                                                               : u"SELECT id FROM ") +
                                   AnsiToWide(table) + u" WHERE [" + query.norvex + u"]";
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

// The search comparison at one scale, over its table and findex. An empty
// fts_path or xapian_path leaves that engine out. With rebuild, the findex
// is built again first and one round of Norvex alone runs right after it
// (figures "fresh_..."), before the measured rounds wait for the files to
// settle.
Figures RunSearches(const std::string& db_path, const std::string& work, int scale,
                    const std::string& fts_path, const std::string& xapian_path, bool rebuild,
                    const std::string& only_kind = {}, size_t evict_bytes = 0) {
  const std::string table = ScaleTable(scale), findex = ScaleFindex(scale);
  const int rounds = SearchRounds(scale);
  // Written a cache line at a time before each statement (evict_bytes > 0).
  std::vector<char> evict(evict_bytes);
  std::vector<CQuery> queries = MakeQueries(db_path, findex);
  if (!only_kind.empty() && only_kind != "all") {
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
    BuildFindex(db_path, work, table, findex, true);
    CGiStartPoint fresh;
    std::map<std::string, std::vector<double>> times;
    for (const CQuery& query : queries) {
      const auto start = Clock::now();
      SearchNorvex(fresh, table, query);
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
  for (int round = 0; round < rounds; ++round) {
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
          found[engine] = SearchNorvex(session, table, query);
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
  figures["rounds"] = rounds;
  return figures;
}

// ---- The report -------------------------------------------------------

void Line(const std::string& label, double value, const std::string& unit) {
  std::printf("  %-44s %10.3f %s\n", label.c_str(), value, unit.c_str());
}

// Where the Xapian database of a scale goes in work (its searches are left
// out when nvxcompare was built without Xapian's library).
std::string XapianPath(const std::string& work, int scale) {
  return work + "/" + (scale == 1 ? std::string("xapian") : "xapian_x" + std::to_string(scale)) +
         ".db";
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

// The figures of one scale, by name (see MeasureScale).
struct CScaleFigures {
  int scale = 1;
  Figures build, search;
};

// How many rounds of the build comparison a scale runs.
int BuildRounds(int scale) { return scale == 1 ? 5 : 3; }

// Builds and searches at one scale and prints its own report.
CScaleFigures MeasureScale(const std::string& db_path, const std::string& work, int scale) {
  const std::string table = ScaleTable(scale), findex = ScaleFindex(scale);
  const std::string fts_path = work + "/" + (scale == 1 ? std::string("fts5") : "fts5_x" +
                                                         std::to_string(scale)) + ".db";
  std::printf("\n==== Scale %dx: table %s, findex %s ====\n", scale, table.c_str(),
              findex.c_str());
  // A first read brings the table into the page cache for all.
  InChild("warm-up", [&] { return ReadFloor(db_path, table, true); });
  // The builds in rounds, each the floor, FTS5 and Norvex in turn, so that a
  // change in the machine's load falls on all alike. The floor without the
  // step interface is read at 1x only.
  const int rounds = BuildRounds(scale);
  std::vector<Figures> floor_step, floor_plain, fts, full;
  for (int round = 0; round < rounds; ++round) {
    floor_step.push_back(InChild("floor", [&] { return ReadFloor(db_path, table, true); }));
    if (scale == 1) {
      floor_plain.push_back(InChild("floor", [&] { return ReadFloor(db_path, table, false); }));
    }
    fts.push_back(InChild("fts5", [&] { return BuildFts5(db_path, table, fts_path); }));
    full.push_back(
        InChild("build", [&] { return BuildFindex(db_path, work, table, findex, true); }));
  }
  auto median = [](const std::vector<Figures>& of, const std::string& name) {
    std::vector<double> values;
    for (const Figures& round : of) values.push_back(round.at(name));
    return values.empty() ? 0.0 : Median(values);
  };
  auto most = [](const std::vector<Figures>& of, const std::string& name) {
    double value = 0;
    for (const Figures& round : of) value = std::max(value, round.at(name));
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
  CScaleFigures result;
  result.scale = scale;
  Figures& b = result.build;
  b["rows"] = floor_step[0].at("rows");
  b["words"] = full[0].at("words");
  b["distinct"] = full[0].at("distinct");
  b["floor_s"] = median(floor_step, "seconds");
  b["floor_plain_s"] = median(floor_plain, "seconds");
  b["fts_s"] = median(fts, "seconds");
  b["nvx_s"] = median(full, "seconds");
  b["ratio_fts"] = ratio(full, fts, "seconds");
  b["ratio_floor"] = ratio(full, floor_step, "seconds");
  b["floor_cpu"] = median(floor_step, "cpu");
  b["fts_cpu"] = median(fts, "cpu");
  b["nvx_cpu"] = median(full, "cpu");
  b["ratio_fts_cpu"] = ratio(full, fts, "cpu");
  b["nvx_peak"] = most(full, "peak_mb");
  b["nvx_rise"] = most(full, "rise_mb");
  b["fts_peak"] = most(fts, "peak_mb");
  b["floor_peak"] = most(floor_step, "peak_mb");
  b["floor_plain_peak"] = most(floor_plain, "peak_mb");
  b["nvx_mb"] = full.back().at("size_mb");
  b["fts_mb"] = fts.back().at("size_mb");
  const std::string xapian_path = XapianPath(work, scale);
  if (HaveScriptindex()) {
    const Figures xapian =
        InChild("xapian", [&] { return BuildXapian(db_path, table, xapian_path); });
    b["xap_s"] = xapian.at("seconds");
    b["xap_cpu"] = xapian.at("cpu");
    b["xap_mb"] = xapian.at("size_mb");
  }

  std::printf("\nBuild, %.0f rows (%.0f words, %.0f distinct); medians of %d rounds, each the\n"
              "floor, FTS5 and Norvex in turn; a ratio is the median of the rounds' ratios\n",
              b["rows"], b["words"], b["distinct"], rounds);
  Line("ODBC floor, StepAPI=1", b["floor_s"], "s");
  if (scale == 1) Line("ODBC floor, StepAPI=0", b["floor_plain_s"], "s");
  Line("FTS5 build", b["fts_s"], "s");
  Line("Norvex CREATE FINDEX (StepAPI=1)", b["nvx_s"], "s");
  Line("ratio Norvex / FTS5 (target <= 0.5)", b["ratio_fts"], "");
  Line("ratio Norvex / floor", b["ratio_floor"], "");
  Line("ODBC floor CPU time (StepAPI=1)", b["floor_cpu"], "s");
  Line("FTS5 CPU time", b["fts_cpu"], "s");
  Line("Norvex CPU time (all threads)", b["nvx_cpu"], "s");
  Line("ratio Norvex / FTS5 CPU time (target <= 0.75)", b["ratio_fts_cpu"], "");
  if (b.count("xap_s") != 0) {
    Line("Xapian build (scriptindex)", b["xap_s"], "s");
    Line("Xapian CPU time", b["xap_cpu"], "s");
  }
  std::printf("\nPeak resident memory of the build (VmHWM, the most of the rounds; target\n"
              "<= 16 MB, flat)\n");
  Line("Norvex", b["nvx_peak"], "MB");
  Line("Norvex rise above the start", b["nvx_rise"], "MB");
  Line("FTS5", b["fts_peak"], "MB");
  Line("ODBC floor StepAPI=1", b["floor_peak"], "MB");
  if (scale == 1) Line("ODBC floor StepAPI=0", b["floor_plain_peak"], "MB");
  std::printf("\nIndex size on disk\n");
  Line("Norvex findex (.fst + .sdx)", b["nvx_mb"], "MB");
  Line("FTS5 (contentless table)", b["fts_mb"], "MB");
  if (b.count("xap_mb") != 0) {
    Line("Xapian (scriptindex, positions)", b["xap_mb"], "MB");
  } else {
    std::printf("  Xapian: not measured (scriptindex of xapian-omega is not installed)\n");
  }
  const std::string xapian_found = std::filesystem::exists(xapian_path) ? xapian_path : "";
  result.search = InChild("search", [&] {
    return RunSearches(db_path, work, scale, fts_path, xapian_found, scale == 1);
  });
  PrintSearches(result.search);
  return result;
}

// The scales side by side: build, memory, size and per search kind the
// median and p95 of each engine.
void PrintSideBySide(const std::vector<CScaleFigures>& scales) {
  auto get = [](const Figures& of, const std::string& name) {
    const auto found = of.find(name);
    return found == of.end() ? 0.0 : found->second;
  };
  std::printf("\n==== The scales side by side ====\n\n  %-38s", "");
  for (const CScaleFigures& at : scales) std::printf(" %10s", (std::to_string(at.scale) + "x").c_str());
  std::printf("\n");
  const std::pair<const char*, const char*> rows[] = {
      {"rows", "rows"},
      {"words", "words"},
      {"distinct", "distinct words"},
      {"floor_s", "ODBC floor (s)"},
      {"fts_s", "FTS5 build (s)"},
      {"xap_s", "Xapian build (s)"},
      {"nvx_s", "Norvex build (s)"},
      {"ratio_fts", "Norvex / FTS5 wall (target <= 0.5)"},
      {"ratio_floor", "Norvex / floor wall"},
      {"ratio_fts_cpu", "Norvex / FTS5 CPU"},
      {"nvx_peak", "Norvex peak memory (MB, <= 16)"},
      {"fts_peak", "FTS5 peak memory (MB)"},
      {"nvx_mb", "Norvex index (MB)"},
      {"fts_mb", "FTS5 index (MB)"},
      {"xap_mb", "Xapian index (MB)"},
  };
  for (const auto& [name, label] : rows) {
    std::printf("  %-38s", label);
    const bool count = std::string(name) == "rows" || std::string(name) == "words" ||
                       std::string(name) == "distinct";
    for (const CScaleFigures& at : scales) {
      std::printf(count ? " %10.0f" : " %10.3f", get(at.build, name));
    }
    std::printf("\n");
  }
  for (const char* figure : {"med", "p95"}) {
    const std::string f = figure;
    std::printf("\n  Search %s (ms)", f == "med" ? "median" : "p95");
    for (const CScaleFigures& at : scales) {
      std::printf(" | %-34s", (std::to_string(at.scale) + "x").c_str());
    }
    std::printf("\n  %-15s", "kind");
    for (size_t i = 0; i < scales.size(); ++i) {
      std::printf(" | %8s %8s %8s %7s", "Norvex", "Xapian", "FTS5", "nvx/xap");
    }
    std::printf("\n");
    for (const char* kind : kKinds) {
      const std::string k = kind;
      std::printf("  %-15s", kind);
      for (const CScaleFigures& at : scales) {
        std::printf(" | %8.3f %8.3f %8.3f %7.2f", get(at.search, "nvx_" + f + "_" + k),
                    get(at.search, "xap_" + f + "_" + k), get(at.search, "fts_" + f + "_" + k),
                    get(at.search, "ratio_" + f + "_xap_" + k));
      }
      std::printf("\n");
    }
  }
  std::printf("  (nvx/xap: the median of the rounds' own ratios; target <= 1.0)\n");
}

int Run(const std::string& db_path, const std::string& work, const std::vector<int>& scales) {
  std::printf("Norvex, SQLite FTS5 and Xapian on %s\n", db_path.c_str());
  const Figures small = InChild(
      "build", [&] { return BuildFindex(db_path, work, "docs_10k", "DOCS_10K", true); });
  std::printf("\nNorvex build of 10,000 rows: peak memory %.3f MB (rise %.3f MB)\n",
              small.at("peak_mb"), small.at("rise_mb"));
  std::vector<CScaleFigures> measured;
  for (int scale : scales) measured.push_back(MeasureScale(db_path, work, scale));
  PrintSideBySide(measured);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  StartProgram();
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "corpus") {
      return MakeCorpus(args[1], args[2], args[3], ParseScales(args.size() == 5 ? args[4] : "1"));
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "run") {
      return Run(args[1], args[2], ParseScales(args.size() == 4 ? args[3] : "1"));
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "search") {
      const int scale = ParseScales(args.size() == 4 ? args[3] : "1").front();
      const std::string fts_path =
          args[2] + "/" + (scale == 1 ? std::string("fts5") : "fts5_x" + std::to_string(scale)) +
          ".db";
      const std::string xapian_path = XapianPath(args[2], scale);
      PrintSearches(RunSearches(args[1], args[2], scale, fts_path,
                                std::filesystem::exists(xapian_path) ? xapian_path : "",
                                scale == 1));
      return 0;
    }
    if (args.size() == 3 && args[0] == "floor") {
      for (const auto& [name, value] : ReadFloor(args[1], args[2], true)) {
        std::cout << name << ' ' << value << '\n';
      }
      return 0;
    }
    if ((args.size() == 5 && args[0] == "build") ||
        (args.size() >= 3 && args.size() <= 6 && args[0] == "search-norvex")) {
      const size_t evict_mb =
          args[0] == "search-norvex" && args.size() >= 5 ? std::stoul(args[4]) : 0;
      const int scale = args[0] == "search-norvex" && args.size() == 6
                            ? ParseScales(args[5]).front()
                            : 1;
      const Figures figures =
          args[0] == "build"
              ? BuildFindex(args[1], args[2], args[3], args[4], true)
              : RunSearches(args[1], args[2], scale, "", "", false,
                            args.size() >= 4 ? args[3] : "", evict_mb << 20);
      for (const auto& [name, value] : figures) std::cout << name << ' ' << value << '\n';
      return 0;
    }
    std::cerr << "usage: nvxcompare corpus DUMPAVAIL TRANSLATIONS|- DB [SCALES]\n"
                 "       nvxcompare run DB WORKDIR [SCALES]\n"
                 "       nvxcompare build DB WORKDIR TABLE FINDEX\n"
                 "       nvxcompare floor DB TABLE\n"
                 "       nvxcompare search DB WORKDIR [SCALE]\n"
                 "       nvxcompare search-norvex DB WORKDIR [KIND [EVICT_MB [SCALE]]]\n"
                 "  (SCALES: comma-separated, e.g. 1,4,10)\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "nvxcompare: " << error.what() << '\n';
    return 1;
  }
}
