// nvxdemo: the main job. It sets up the embedded default installation in a
// folder of the user's (tools/DemoSetup.h), loads the package descriptions
// of the machine's Debian package lists (`apt-cache dumpavail`) into a
// table of the SQLite demo database, builds a findex and an order over
// them through the command server ("Sarnic.db"), prints what was built,
// then runs a few searches through the search server ("Norvex.db") and
// prints the rows that the rewritten SQL selects from the database.
//
// Usage: nvxdemo [--sample | --corpus FILE] | --help
//   --sample       use the small built-in package list
//   --corpus FILE  read the package list from FILE (dumpavail format)
// The demo folder is NORVEX_DEMO_DIR, else ~/.local/share/norvex-demo.
// Its last line names the console of the same build or installation
// (ConsolePath). Exit status: 0 when every step succeeded (and after
// --help, which prints the usage on standard output), 1 otherwise, 2 for a
// wrong command line (the usage on standard error).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "builder/db.h"
#include "core/GlobalDefs.h"
#include "core/STDFUN.h"
#include "core/connection/ProgramStart.h"
#include "platform/CodePage.h"
#include "search/ZiVuz.h"
#include "tools/Corpus.h"
#include "tools/DemoSetup.h"
#include "tools/OdbcSession.h"

#ifndef NVX_VERSION
#define NVX_VERSION "5.07"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The findex and the order that the demo builds; keep in step with the
// searches below.
constexpr char16_t kFindexName[] = u"PACKAGES";
constexpr char16_t kCreateFindex[] =
    u"CREATE FINDEX PACKAGES ON PACKAGES NAME#3 DESCRIPTION KEY ID SCORE PHRASES";
constexpr char16_t kCreateOrder[] = u"CREATE ORDER PACKAGES ON PACKAGES NAME SECTION KEY ID";
constexpr size_t kRowsShown = 10;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Utf8(std::u16string_view text) { return WideToUtf8(text); }

std::string LastError() {
  const auto record = TakeLastErrorRecord();
  std::string text = record ? Utf8(record->description) : "no error record";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.replace(at, 2, "\n    ");
  }
  return text;
}

// A stream buffer over a pipe's read end; owns the descriptor.
class CPipeBuffer : public std::streambuf {
 public:
  explicit CPipeBuffer(int fd) : fd_(fd) {}
  ~CPipeBuffer() override { ::close(fd_); }
  CPipeBuffer(const CPipeBuffer&) = delete;
  CPipeBuffer& operator=(const CPipeBuffer&) = delete;

 protected:
  int_type underflow() override {
    ssize_t got = 0;
    do {
      got = ::read(fd_, buffer_, sizeof(buffer_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  int fd_;
  char buffer_[1 << 16];
};

// The packages that `apt-cache dumpavail` prints; empty when it prints
// none or cannot run.
std::vector<CPackage> ReadAptPackages() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
    char program[] = "apt-cache";
    char command[] = "dumpavail";
    char* argv[] = {program, command, nullptr};
    ::execvp(program, argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::vector<CPackage> packages;
  {
    CPipeBuffer buffer(out[0]);
    std::istream in(&buffer);
    packages = ParsePackageList(in);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return packages;
}

struct CCorpus {
  std::vector<CPackage> packages;
  std::string origin;
};

// The corpus the command line asks for; false when it cannot be read or
// a list given by name holds no description to index (the findex would be
// empty and every search of the demo find nothing).
bool ReadCorpus(const std::vector<std::string>& args, CCorpus& corpus) {
  if (args.size() == 2 && args[0] == "--corpus") {
    errno = 0;
    std::ifstream in(args[1], std::ios::binary);
    const int opened = errno;
    std::error_code ignored;
    const int error = !in ? (opened != 0 ? opened : EIO)
                      : std::filesystem::is_directory(args[1], ignored) ? EISDIR
                                                                        : 0;
    if (error != 0) {
      std::fprintf(stderr, "nvxdemo: cannot read the package list %s: %s\n", args[1].c_str(),
                   std::generic_category().message(error).c_str());
      return false;
    }
    corpus.packages = ParsePackageList(in);
    corpus.origin = args[1];
    const bool described = std::any_of(corpus.packages.begin(), corpus.packages.end(),
                                       [](const CPackage& p) { return !p.description.empty(); });
    if (!described) {
      std::fprintf(stderr,
                   "nvxdemo: the package list %s holds no package description (%zu packages "
                   "read): nothing to index. A package list has paragraphs with Package: and "
                   "Description: fields, as apt-cache dumpavail prints them\n",
                   args[1].c_str(), corpus.packages.size());
      return false;
    }
    return true;
  }
  if (args.empty()) {
    corpus.packages = ReadAptPackages();
    corpus.origin = "apt-cache dumpavail";
    if (!corpus.packages.empty()) return true;
    std::printf(
        "The machine has no Debian package lists (run apt-get update as root first);\n"
        "using the demo's small built-in package list instead.\n");
  }
  std::istringstream sample{std::string(SamplePackageList())};
  corpus.packages = ParsePackageList(sample);
  corpus.origin = "the built-in sample list";
  return true;
}

// Lists the files of one folder kind of the current group with their sizes.
void PrintFiles(int kind) {
  CGlobalDefs settings;
  CStr folder;
  CSTDFUN::GetPath(settings, folder, kind);
  std::vector<std::pair<std::string, uintmax_t>> files;
  std::error_code failure;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.Text(), failure)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path().filename(), entry.file_size());
  }
  std::sort(files.begin(), files.end());
  std::printf("  files in %s:\n", folder.Text());
  for (const auto& [name, size] : files) {
    std::printf("    %-28s %12ju bytes\n", name.c_str(), size);
  }
}

std::string FindexInfo(Idb& builder, int32_t kind) {
  std::u16string text;
  if (Failed(builder.GetFindexInfo(u"PUBLIC", kFindexName, kind, &text))) {
    return "? (" + LastError() + ")";
  }
  return Utf8(text);
}

// Runs one build statement blocking and says how long it took.
bool RunBuildStatement(Idb& builder, const std::u16string& statement) {
  std::printf("  %s\n", Utf8(statement).c_str());
  const Clock::time_point start = Clock::now();
  if (Failed(builder.Execute(statement, VARIANT_TRUE))) {
    std::printf("    failed: %s\n", LastError().c_str());
    return false;
  }
  std::printf("    done in %.2f s\n", SecondsSince(start));
  return true;
}

// CONNECT, SET GROUP, CREATE FINDEX and CREATE ORDER; false on a failure or
// when the findex is not there afterwards.
bool Build() {
  DllRegisterServer();
  const std::shared_ptr<Idb> builder = CreateObject<Idb>(kSarnicProgId);
  if (builder == nullptr) {
    std::printf("The command server Sarnic.db is not registered\n");
    return false;
  }
  std::printf("\nBuilding through the command server (Sarnic.db):\n");
  const std::u16string connect = u"CONNECT " + AnsiToWide(kDemoDataSource);
  for (const std::u16string& statement : {connect, std::u16string(u"SET GROUP PUBLIC"),
                                          std::u16string(kCreateFindex),
                                          std::u16string(kCreateOrder)}) {
    if (!RunBuildStatement(*builder, statement)) return false;
  }
  VARIANT_BOOL exists = VARIANT_FALSE;
  if (Failed(builder->FindexExist(kFindexName, u"PUBLIC", &exists))) {
    std::printf("  FindexExist failed: %s\n", LastError().c_str());
    return false;
  }
  if (exists != VARIANT_TRUE) {
    std::printf(
        "  The statements were accepted but no findex was written: this build's command\n"
        "  server does not execute build statements yet.\n");
    return false;
  }
  std::printf("Built: the findex and the order PACKAGES\n");
  std::printf("  rows (keys):       %s\n", FindexInfo(*builder, idxKeyCount).c_str());
  std::printf("  word entries:      %s\n", FindexInfo(*builder, idxWordCount).c_str());
  std::printf("  distinct words:    %s\n", FindexInfo(*builder, idxDistinctWordCount).c_str());
  std::printf("  columns:           %s\n", FindexInfo(*builder, idxColumnNames).c_str());
  PrintFiles(patFullPathIndexes);
  PrintFiles(patFullPathOrders);
  return true;
}

void PrintRows(const COdbcRows& rows) {
  std::vector<size_t> widths;
  for (const std::string& column : rows.columns) widths.push_back(column.size());
  auto cut = [](const std::string& value) {
    const std::string line = value.substr(0, value.find('\n'));
    return line.size() > 60 ? line.substr(0, 57) + "..." : line;
  };
  for (const auto& row : rows.rows) {
    for (size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], cut(row[column]).size());
    }
  }
  auto print_line = [&](const std::vector<std::string>& values) {
    std::string line = "    ";
    for (size_t column = 0; column < values.size(); ++column) {
      std::string value = cut(values[column]);
      value.resize(std::max(value.size(), widths[column]), ' ');
      line += value + "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  };
  print_line(rows.columns);
  for (const auto& row : rows.rows) print_line(row);
}

struct CSearch {
  const char* what;
  const char16_t* statement;
  const char16_t* order;  // the OrderBy columns, or null
};

const CSearch kSearches[] = {
    {"a word", u"SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'editor']", nullptr},
    {"a phrase", u"SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'web browser']", nullptr},
    {"a prefix", u"SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'compil*']", nullptr},
    {"a fuzzy word", u"SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES =^1 'databse']", nullptr},
    {"ordered by score, scored",
     u"SELECT [SCORE], ID, NAME FROM PACKAGES WHERE [PACKAGES = 'text editor' OR "
     u"PACKAGES = 'vim']",
     u"SCORE,PACKAGES.NAME"},
};

bool Search(norvex::Idb& searcher, COdbcSession& database, const CSearch& search) {
  std::printf("\n%s:\n  %s\n", search.what, Utf8(search.statement).c_str());
  const Clock::time_point start = Clock::now();
  if (Failed(searcher.Execute(search.statement, norvex::VARIANT_TRUE))) {
    std::printf("  failed: %s\n", LastError().c_str());
    return false;
  }
  if (search.order != nullptr) {
    std::printf("  OrderBy %s\n", Utf8(search.order).c_str());
    if (Failed(searcher.OrderBy(search.order, norvex::VARIANT_TRUE))) {
      std::printf("  failed: %s\n", LastError().c_str());
      return false;
    }
  }
  int32_t total = 0;
  std::u16string sql;
  if (Failed(searcher.GetTotal(&total)) || Failed(searcher.GetSql(1, kRowsShown, &sql))) {
    std::printf("  failed: %s\n", LastError().c_str());
    return false;
  }
  std::printf("  %d rows found in %.3f s; SQL of the first page:\n  %s\n", total,
              SecondsSince(start), Utf8(sql).c_str());
  try {
    PrintRows(database.Query(Utf8(sql), kRowsShown));
  } catch (CException& failure) {
    std::printf("  the database refused it: %s\n", Utf8(failure.GetErrorString(100)).c_str());
    return false;
  } catch (CUnknownException& failure) {
    std::printf("  the database refused it: %s\n", Utf8(failure.GetErrorString(100)).c_str());
    return false;
  }
  return true;
}

bool SearchAll(COdbcSession& database) {
  norvex::RegisterDbClass();
  const std::shared_ptr<norvex::Idb> searcher = CreateObject<norvex::Idb>(norvex::kNorvexProgId);
  if (searcher == nullptr) {
    std::printf("The search server Norvex.db is not registered\n");
    return false;
  }
  std::printf("\nSearching through the search server (Norvex.db); each rewritten statement\n"
              "runs on the demo database (at most %zu rows shown):\n",
              kRowsShown);
  bool all = true;
  for (const CSearch& search : kSearches) {
    all = Search(*searcher, database, search) && all;
    // Each search is a result set of its own; a failed one left none open.
    searcher->Close();
    TakeLastErrorRecord();
  }
  return all;
}

// The folder of this program; empty when it cannot be read.
fs::path ProgramFolder() {
  std::error_code failure;
  const fs::path self = fs::read_symlink("/proc/self/exe", failure);
  return failure ? fs::path() : self.parent_path();
}

// The script runner beside this program: the build and the installation
// put both in one folder.
std::string ScriptRunnerPath() {
  const fs::path folder = ProgramFolder();
  return folder.empty() ? std::string("nvxExecute") : (folder / "nvxExecute").string();
}

// The console of this program's build or installation, as the line that
// names it: an installation puts nvxconsole beside this program (bin/); a
// build tree has it in its console folder beside this program's tools
// folder, whose console is for trying out (scheduled tasks name the
// programs beside the console that saved them: start the installed one).
std::string ConsoleLine() {
  const fs::path folder = ProgramFolder();
  std::error_code failure;
  if (!folder.empty()) {
    const fs::path installed = folder / "nvxconsole";
    if (fs::is_regular_file(installed, failure)) {
      return "The console on this installation: " + installed.string() + "\n";
    }
    const fs::path built = folder.parent_path() / "console" / "nvxconsole";
    if (fs::is_regular_file(built, failure)) {
      return "The console on this installation: " + built.string() +
             "\n  (of the build tree; for scheduled tasks start the installed one, "
             "<prefix>/bin/nvxconsole)\n";
    }
  }
  return "The console (nvxconsole) is not beside this program\n";
}

constexpr char kUsage[] =
    "usage: nvxdemo [--sample | --corpus FILE] | --help\n"
    "  --sample       use the small built-in package list\n"
    "  --corpus FILE  read the package list from FILE (the format of\n"
    "                 apt-cache dumpavail)\n"
    "Without either it reads the machine's package lists (apt-cache dumpavail),\n"
    "or the built-in list when there are none. It sets up the demo installation\n"
    "in NORVEX_DEMO_DIR (else ~/.local/share/norvex-demo), loads the package\n"
    "list into its database, builds a findex and an order and searches them.\n"
    "Exit status: 0 when every step succeeded, 1 otherwise, 2 for a wrong\n"
    "command line.\n";

int Run(const std::vector<std::string>& args) {
  std::printf("Norvex %s demo\n", NVX_VERSION);
  // The corpus first: a list that cannot serve changes no demo folder.
  CCorpus corpus;
  if (!ReadCorpus(args, corpus)) return 1;
  const CDemoLayout layout = DemoLayout(DefaultDemoFolder());
  PrepareDemoInstall(layout, FindSqliteDriver());
  std::printf("Demo folder %s:\n", layout.root.c_str());
  std::printf("  settings file  %s\n  home folder    %s\n  data folder    %s (group PUBLIC)\n",
              layout.registry.c_str(), layout.home.c_str(), layout.data.c_str());
  std::printf("  lock folder    %s\n  ODBC           %s, data source %s\n  database       %s\n",
              layout.locks.c_str(), layout.odbc_ini.c_str(), kDemoDataSource,
              layout.database.c_str());

  const Clock::time_point load_start = Clock::now();
  COdbcSession database(DemoConnectionString());
  LoadPackages(database, corpus.packages);
  std::printf("\nCorpus: %zu package descriptions from %s, loaded into table %s in %.2f s\n",
              corpus.packages.size(), corpus.origin.c_str(), kCorpusTable,
              SecondsSince(load_start));

  const Clock::time_point build_start = Clock::now();
  if (!Build()) return 1;
  std::printf("Built in %.2f s\n", SecondsSince(build_start));

  const bool searched = SearchAll(database);
  std::printf(
      "\nTo use this installation yourself:\n"
      "  export NORVEX_REGISTRY=%s ODBCSYSINI=%s ODBCINI=%s\n"
      "  then, for example, %s -c SCRIPT\n"
      "  with the statements CONNECT %s and\n"
      "  SELECT ID, NAME FROM PACKAGES WHERE [PACKAGES = 'editor']\n"
      "%s",
      layout.registry.c_str(), layout.odbc_folder.c_str(), layout.odbc_ini.c_str(),
      ScriptRunnerPath().c_str(), kDemoDataSource, ConsoleLine().c_str());
  return searched ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  StartProgram();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool known = args.empty() || (args.size() == 1 && args[0] == "--sample") ||
                     (args.size() == 2 && args[0] == "--corpus");
  if (!known) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return Run(args);
  } catch (CException& failure) {
    std::printf("The demo failed:\n  %s\n", Utf8(failure.GetErrorString(100)).c_str());
  } catch (CUnknownException& failure) {
    std::printf("The demo failed:\n  %s\n", Utf8(failure.GetErrorString(100)).c_str());
  }
  return 1;
}
