// nvxExecute: the script runner. `nvxExecute -c FILE` runs the statements
// of a command script through a command-server object ("Sarnic.db") and
// writes FILE.log, which the console reads (format: doc/execute_log_format.md).
// The script is read as every text file is (TextFileToWide): UTF-16 after
// its byte-order mark, UTF-16LE without one when it holds a NUL byte, UTF-8
// (a mark skipped) when it is valid UTF-8, else Windows-1252.
// Statements end where the command server ends them (CutStatements,
// core/connection/StatementList.h): at ";", carriage return and line feed;
// a ";" inside double quotes, or inside a search's literals, quoted names
// and condition, does not end one; blank statements are skipped; a line on
// which a search leaves a literal, a quoted name or its condition open
// (CStatementPiece::refusal) fails whole, none of its statements run. A
// statement that changes the object's settings (CONNECT, SET ...) runs on
// the caller's thread so that later
// statements see the change; every other statement runs on a worker and,
// when standard error is a terminal, its progress is shown. Every statement
// runs, also after a failure, except that the statements after a failed
// SET GROUP fail until a SET GROUP succeeds (they would run in the wrong
// group), and that a piece of a braced password which a ";" outside double
// quotes cut off on its line fails without reaching the engine (the lines
// after it run: no password reaches past its line). Each failure is written
// to standard error as well as to the log, and so are the warnings of a
// statement that succeeded (a lock of the lock server lost after its
// publish completed: the change stands), which leave the exit status as it
// is.
// Statements are shown with their passwords masked by the statement reader,
// and every line of the log and of standard error passes ShownLine
// (core/connection/ShownLine.h) as well (doc/execute_log_format.md).
//
// A search statement (IsSearchStatement, core/connection/SearchText.h: its
// first word after blanks, comments and opening parentheses is SELECT or
// WITH) runs on a
// search-server object ("Norvex.db") in the group of the last SET GROUP,
// and its SQL runs on the script's connection; its first 50 rows are
// printed on standard output as a UTF-8 table whose columns line up by
// characters. The log records the statement as it records any other.
//
// The script's connection is the one of its last CONNECT or SET
// CONNECTIONSTRING, made with the same parameters as the builds' (a data
// source that names its user connects as that user for both), once, at
// the first search after the statement, and kept for every later search
// until the next CONNECT or SET CONNECTIONSTRING. A CONNECT or SET
// CONNECTIONSTRING that fails leaves no connection: every later statement
// that needs one, build or search, fails with "You are not connected to a
// data source" until one succeeds.
//
// SIGINT or SIGTERM stops the running build at its next row or block (its
// temporary files are removed and the previous findex stays); the
// statement is logged as failed, no further statement runs, and the exit
// status is 130 or 143.
//
// `nvxExecute -s FILE` runs a VB script of the forms that the object model
// and the console write (CVbScript, VbScript.h): the script (read as -c
// reads it) is checked whole before anything runs, and a line it refuses
// fails the run with its number. Main's statements then run in order; the log records each by its
// line number as -c records statements, and the first failure ends the run.
//
// Exit status: 0 when every statement succeeded, 1 when any failed or the
// script could not be read, 2 for a wrong command line, 128 + the signal
// after an interrupt. A log that cannot be written does not change it: a
// warning on standard error names the log and the reason.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/SaCmd.h"
#include "builder/db.h"
#include "core/GlobalDefs.h"
#include "core/STDFUN.h"
#include "core/connection/ProgramStart.h"
#include "core/connection/ShownLine.h"
#include "core/connection/SearchText.h"
#include "core/connection/StatementList.h"
#include "core/StringFuncU.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Interrupt.h"
#include "platform/LockFile.h"
#include "platform/SystemLog.h"
#include "search/ZiVuz.h"
#include "tools/OdbcSession.h"
#include "tools/VbScript.h"

namespace {

// The rows of a search statement shown at most, as in the console's command
// window.
constexpr int32_t kSearchRowsShown = 50;

struct CScriptRun {
  bool failed = false;
  std::vector<std::string> messages;
};

// The objects a script runs on. The settings mirror those of the command
// server: every CONNECT and SET statement that the command server accepted
// is parsed here too, so that search statements reach the same database and
// group; a CONNECT or SET CONNECTIONSTRING that it refused marks them as
// holding no connection.
struct CRunners {
  std::shared_ptr<Idb> builder;
  std::shared_ptr<norvex::Idb> searcher;
  CGlobalDefs settings;
  // The script's connection for the SQL of its searches, made at the first
  // search after a CONNECT or SET CONNECTIONSTRING; none before it.
  std::unique_ptr<COdbcSession> database;
  // A CONNECT or SET CONNECTIONSTRING has run, whether it worked or not
  // (settings.ConnectionFailed tells).
  bool connected = false;
  // The number of the statement whose SET GROUP failed; 0 when none.
  int failed_group = 0;
};

// One statement of a script, and how a person is shown it.
struct CScriptStatement {
  std::u16string text;
  std::u16string shown;
  // The statement begins inside the braced password of a statement before
  // it on its line, which a ";" cut off (CStatementPiece,
  // core/connection/StatementList.h): it is not run.
  bool in_password = false;
  // Why no statement of its line runs (CStatementPiece::refusal): a search
  // on the line leaves a region open; empty when they run.
  std::u16string refusal;
  // [begin, end) of the script's line that holds it, between the line
  // ends around it: what shows of its run masks the passwords that reach
  // into the line.
  size_t line_begin = 0;
  size_t line_end = 0;
};

// A script's text and where the shown-line sink masks it (ShownLineSpans,
// found once for the whole text).
struct CScriptText {
  std::u16string text;
  std::vector<std::pair<size_t, size_t>> masked;
};

// The statements of a script, cut as the command server cuts a statement
// list (CutStatements, core/connection/StatementList.h), trimmed
// (CStringFuncU::TrimBlanksW), blank ones (blanks, tabs and line ends
// alone) left out; a doubled double quote becomes two apostrophes, as the
// command server reads it. The rest after a double quote that is never
// closed stays one statement, which the command server refuses. Each is
// shown as the whole script is (ShownLineSpans): a braced password that a
// ";" outside double quotes cut is masked in every piece it reaches.
std::vector<CScriptStatement> ScriptStatements(const CScriptText& script_text) {
  const std::u16string& script = script_text.text;
  const auto& masked = script_text.masked;
  std::vector<CScriptStatement> statements;
  for (const CStatementPiece& piece : CutStatements(script)) {
    const std::u16string text = CStringFuncU::TrimBlanksW(StatementText(script, piece));
    if (text.empty()) continue;
    const size_t line_end_before =
        piece.begin == 0 ? std::u16string::npos : script.find_last_of(u"\r\n", piece.begin - 1);
    statements.push_back({text,
                          CStringFuncU::TrimBlanksW(
                              MaskedRange(script, masked, piece.begin, piece.end)),
                          piece.in_password, piece.refusal,
                          line_end_before == std::u16string::npos ? 0 : line_end_before + 1,
                          std::min(script.find_first_of(u"\r\n", piece.end), script.size())});
  }
  return statements;
}

bool StartsWith(const std::u16string& statement, std::u16string_view word) {
  return WideUpper(statement).rfind(word, 0) == 0;
}

bool ChangesSettings(const std::u16string& statement) {
  return StartsWith(statement, u"CONNECT") || StartsWith(statement, u"SET");
}

bool ChangesConnection(const std::u16string& statement) {
  return StartsWith(statement, u"CONNECT") || StartsWith(statement, u"SET CONNECTIONSTRING");
}

// The lines of text (an engine's message: a failure or the warnings of a
// statement that succeeded), each as "<prefix><label> <line>" in the log
// and on standard error (as UTF-8) after the statement, which comes masked
// (ScriptStatements or CVbScript::MaskLine); "<prefix><label>" alone when it
// has none. Every line of the log and of standard error that holds a
// statement, a script line or an engine's message passes the sink
// (core/connection/ShownLine.h) as it is written: a message's lines pass
// ShownLine while their statement runs, so that what any reading of its
// line takes for a password is masked in them (CRunPasswords); the
// statement passes the readings of its line alone (ShownLineSpans), as in
// the log, since the words of its run's passwords, which a reading of a
// quote left open takes from the whole line, would mask each of its words.
void AddMessage(CScriptRun& run, const std::string& prefix, const char* label,
                const std::u16string& text, const std::u16string& masked_statement) {
  const std::u16string wide_prefix = AnsiToWide(prefix);
  const std::u16string statement_line = wide_prefix + masked_statement;
  std::fprintf(stderr, "%s\n",
               WideToUtf8(MaskedRange(statement_line, ShownLineSpans(statement_line), 0,
                                      statement_line.size()))
                   .c_str());
  std::istringstream lines(WideToUtf8(text));
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Masked once, on the text itself, for the log and standard error.
    const std::u16string shown =
        ShownLine(wide_prefix + AnsiToWide(label) + u" " + Utf8ToWide(line));
    run.messages.push_back(WideToAnsi(shown));
    std::fprintf(stderr, "%s\n", WideToUtf8(shown).c_str());
    any = true;
  }
  if (!any) {
    run.messages.push_back(prefix + label);
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), label);
  }
}

// A failure: the description of the last error record, one entry per line.
void AddFailure(CScriptRun& run, const std::string& prefix, const std::u16string& text,
                const std::u16string& masked_statement) {
  run.failed = true;
  AddMessage(run, prefix, "ERROR", text, masked_statement);
}

// What a statement that succeeded says besides (a lock lost after its
// publish, whose change stands): the object's error message after a job
// that ended with error number 0. The statement still completed.
void AddWarnings(Idb& object, CScriptRun& run, const std::string& prefix,
                 const std::u16string& masked_statement) {
  std::u16string warnings;
  if (Failed(object.GetErrorMsg(&warnings))) {
    TakeLastErrorRecord();  // the statement's outcome stands as it was told
  } else if (!warnings.empty()) {
    AddMessage(run, prefix, "WARNING", warnings, masked_statement);
  }
}

// The first line of value, cut to at most 60 characters (57 and "...").
std::string CutCell(const std::string& value) {
  const std::string line = value.substr(0, value.find('\n'));
  if (Utf8Length(line) <= 60) return line;
  std::u16string wide = Utf8ToWide(line);
  size_t end = 0;
  for (size_t characters = 0; characters < 57; ++characters) {
    end += (end + 1 < wide.size() && wide[end] >= 0xD800 && wide[end] < 0xDC00) ? 2 : 1;
  }
  return WideToUtf8(wide.substr(0, end)) + "...";
}

// Prints the rows as a table: a header line and a rule (when the result has
// columns), one line a row (text cut at its first line end and at 60
// characters), and the count of the rows shown and of all rows. Values are
// UTF-8; columns are padded by characters, so that they line up on a UTF-8
// terminal.
void PrintTable(const COdbcRows& rows) {
  std::vector<size_t> widths;
  for (const std::string& column : rows.columns) widths.push_back(Utf8Length(column));
  for (const auto& row : rows.rows) {
    for (size_t column = 0; column < row.size() && column < widths.size(); ++column) {
      widths[column] = std::max(widths[column], Utf8Length(CutCell(row[column])));
    }
  }
  auto print_line = [&](const std::vector<std::string>& values) {
    std::string line;
    for (size_t column = 0; column < values.size() && column < widths.size(); ++column) {
      const std::string value = CutCell(values[column]);
      line += (column == 0 ? "" : " | ") + value;
      line.append(widths[column] - std::min(widths[column], Utf8Length(value)), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  };
  if (!rows.columns.empty()) {
    print_line(rows.columns);
    std::vector<std::string> rule;
    for (size_t width : widths) rule.push_back(std::string(width, '-'));
    print_line(rule);
  }
  for (const auto& row : rows.rows) print_line(row);
  std::printf("(%zu of %zu rows)\n\n", rows.rows.size(), rows.row_count);
}

// Runs work; false with the failure's text in failure when it throws one
// of the engines' exceptions.
template <class Work>
bool Guarded(std::u16string& failure, Work work) {
  try {
    work();
    return true;
  } catch (CException& refused) {
    failure = refused.GetErrorString(100);
  } catch (CUnknownException& refused) {
    failure = refused.GetErrorString(100);
  }
  return false;
}

// Runs a search statement over all the keys it finds and prints the first
// rows of its own result and the count of them all: COUNT, ORDER BY, LIMIT
// and OFFSET act on every matching row, and a condition that finds no key
// is a test that no row passes. False with the failure's text on a
// failure.
bool RunSearch(CRunners& runners, const CScriptStatement& statement, std::u16string& failure) {
  if (!runners.connected) {
    failure = u"No database to search: the script must connect first";
    return false;
  }
  if (!Guarded(failure, [&] {
        if (!runners.database) runners.database = std::make_unique<COdbcSession>(runners.settings);
      })) {
    return false;
  }
  norvex::Idb& searcher = *runners.searcher;
  int32_t total = 0;
  std::u16string sql;
  const bool ran = Succeeded(searcher.SetGroup(AnsiToWide(runners.settings.Group.Text()))) &&
                   Succeeded(searcher.Execute(statement.text, norvex::VARIANT_TRUE)) &&
                   Succeeded(searcher.GetTotal(&total)) &&
                   Succeeded(searcher.GetSql(1, total, &sql));
  if (!ran) {
    const auto record = TakeLastErrorRecord();
    failure = record ? record->description : u"";
  }
  // Each search statement is a result set of its own.
  searcher.Close();
  TakeLastErrorRecord();
  if (!ran) return false;
  std::printf("%s\n", WideToUtf8(statement.shown).c_str());
  return Guarded(failure, [&] {
    PrintTable(runners.database->Query(WideToUtf8(sql), kSearchRowsShown, true));
  });
}

// Repeats an accepted CONNECT or SET statement on the mirrored settings.
void MirrorSettings(CRunners& runners, const std::u16string& statement) {
  try {
    CSaCmd command(runners.settings);
    command.TranslateW(statement.c_str());
    if (ChangesConnection(statement)) runners.connected = true;
  } catch (const CException&) {
    // The command server accepted the statement; a statement that does not
    // parse here changes nothing.
  } catch (const CUnknownException&) {
    // As above: the statement's own run reports what went wrong.
  }
}

void RunStatement(CRunners& runners, const CScriptText& script,
                  const CScriptStatement& script_statement, int number, CScriptRun& run) {
  // The engines trace the statement's words one by one: each trace line
  // masks what any reading of its line takes for a password.
  const CRunPasswords line_passwords(script.text, script.masked, script_statement.line_begin,
                                     script_statement.line_end);
  const std::string prefix = std::to_string(number) + ": ";
  const std::u16string& statement = script_statement.text;
  const std::u16string& shown = script_statement.shown;
  run.messages.push_back(prefix + WideToAnsi(shown));
  if (!script_statement.refusal.empty()) {
    AddFailure(run, prefix, script_statement.refusal, shown);
    return;
  }
  if (script_statement.in_password) {
    AddFailure(run, prefix, kPasswordPieceNotRun, shown);
    return;
  }
  const bool sets_group = StartsWith(statement, u"SET GROUP");
  if (runners.failed_group != 0 && !sets_group) {
    AddFailure(run, prefix,
               u"Not run: the SET GROUP of statement " +
                   AnsiToWide(std::to_string(runners.failed_group)) + u" failed",
               shown);
    return;
  }
  if (IsSearchStatement(statement)) {
    std::u16string failure;
    if (RunSearch(runners, script_statement, failure)) {
      run.messages.push_back(prefix + "COMPLETED");
    } else {
      AddFailure(run, prefix, failure, shown);
    }
    return;
  }
  Idb& object = *runners.builder;
  const bool blocking = ChangesSettings(statement);
  // A new connection replaces the script's, whether it works or not.
  if (ChangesConnection(statement)) runners.database.reset();
  if (Failed(object.Execute(statement, blocking ? VARIANT_TRUE : VARIANT_FALSE))) {
    const auto record = TakeLastErrorRecord();
    AddFailure(run, prefix, record ? record->description : u"", shown);
    if (sets_group) runners.failed_group = number;
    // The command server now holds no connection; neither do the searches.
    if (ChangesConnection(statement)) {
      runners.settings.ConnectionFailed = 1;
      runners.connected = true;
    }
    return;
  }
  if (sets_group) runners.failed_group = 0;
  if (blocking) MirrorSettings(runners, statement);
  if (!blocking) {
    const bool terminal = isatty(STDERR_FILENO) != 0;
    // Waits on the build's end, showing its progress every 200 ms.
    bool ended = false;
    while (Succeeded(WaitForExecution(object, std::chrono::milliseconds(200), &ended)) &&
           !ended) {
      int32_t progress = 0;
      if (terminal && Succeeded(object.GetProgress(&progress))) {
        std::fprintf(stderr, "\r%d: %3d%%", number, progress);
      }
    }
    if (terminal) std::fprintf(stderr, "\r%d: 100%%\n", number);
    int32_t error_number = 0;
    object.GetErrorNumber(&error_number);
    if (error_number != 0) {
      std::u16string message;
      object.GetErrorMsg(&message);
      AddFailure(run, prefix, message, shown);
      return;
    }
    AddWarnings(object, run, prefix, shown);
  }
  run.messages.push_back(prefix + "COMPLETED");
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Writes FILE.log whole under a new temporary name beside it and moves it
// into place; empty when it did, else the step that failed and the reason
// its call gave (the temporary file is removed).
std::string WriteLog(const std::string& script_path, const std::string& started,
                     const CScriptRun& run) {
  const std::string log_path = script_path + ".log";
  std::string text = started + "\r\n" + (run.failed ? "ERROR" : "COMPLETED") + "\r\n";
  for (const std::string& message : run.messages) text += ShownLine(message) + "\r\n";
  std::string temporary = log_path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::string("cannot create a file beside it: ") + std::strerror(errno);
  const auto fail = [&](const char* step) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::string(step) + std::strerror(error);
  };
  // Readable as the installation's other files are, whatever the umask.
  bool written = ::fchmod(fd, kInstallationFileMode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) done += size_t(put);
  }
  if (!written) {
    const std::string why = fail("cannot write it: ");
    ::close(fd);
    return why;
  }
  if (::close(fd) != 0) return fail("cannot write it: ");
  if (::rename(temporary.c_str(), log_path.c_str()) != 0) return fail("cannot put it in place: ");
  return {};
}

// Runs a VB script: refused whole when a line is not of the known forms.
void RunVbScript(const std::u16string& text, CScriptRun& run) {
  CVbScript script;
  CVbScriptStep refused;
  auto record = [&](const CVbScriptStep& step) {
    const std::string prefix = std::to_string(step.line) + ": ";
    const std::u16string shown = CVbScript::MaskLine(step.text);
    run.messages.push_back(prefix + WideToAnsi(shown));
    if (step.ok) {
      if (!step.warnings.empty()) AddMessage(run, prefix, "WARNING", step.warnings, shown);
      run.messages.push_back(prefix + "COMPLETED");
    } else {
      AddFailure(run, prefix, step.failure, shown);
    }
  };
  if (!CVbScript::Parse(text, script, refused)) {
    refused.failure = u"Line " + AnsiToWide(std::to_string(refused.line)) + u": " + refused.failure;
    record(refused);
    return;
  }
  script.Run(record, WaitForExecution);
}

constexpr char kUsage[] =
    "usage: nvxExecute -c COMMAND_SCRIPT | -s VB_SCRIPT | --help\n"
    "  -c FILE  run the statements of FILE (build statements and searches) and\n"
    "           write FILE.log; failures also go to standard error\n"
    "  -s FILE  run a VB script of the forms Norvex writes (group, findex, order\n"
    "           and task scripts), checked whole first, and write FILE.log\n"
    "The settings file is named by NORVEX_REGISTRY (else /etc/norvex/registry.conf).\n"
    "Exit status: 0 all statements succeeded, 1 a statement failed or the script\n"
    "could not be read, 2 a wrong command line, 130/143 stopped by SIGINT/SIGTERM;\n"
    "a log that cannot be written is a warning on standard error.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The script's bytes, or a message saying why they cannot be read. A
// script larger than a text file of the data folder may be
// (CSTDFUN::kMaxTextFileBytes) is refused before it is read.
bool ReadScript(const std::string& path, std::string& bytes, std::string& why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  struct stat info;
  if (::fstat(::fileno(file), &info) == 0 &&
      static_cast<uint64_t>(info.st_size) > CSTDFUN::kMaxTextFileBytes) {
    why = "it holds " + std::to_string(info.st_size) + " bytes, more than the " +
          std::to_string(CSTDFUN::kMaxTextFileBytes) + " bytes a script may hold";
    std::fclose(file);
    return false;
  }
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) why = std::strerror(error);
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  StartProgram();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) return Usage();
  const std::string option = argv[1];
  const std::string script_path = argv[2];
  const std::string started = Now();
  CScriptRun run;
  if (option != "-c" && option != "-s") return Usage();

  std::string bytes;
  std::string why;
  if (!ReadScript(script_path, bytes, why)) {
    std::fprintf(stderr, "nvxExecute: cannot read the script %s: %s\n", script_path.c_str(),
                 why.c_str());
    // A log of an earlier run (a task's) shows this run, not the earlier
    // one that may have completed; a script never read gets no new log.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(script_path + ".log",
                                                                         ignored))) {
      run.failed = true;
      run.messages.push_back("0: ERROR cannot read the script " + script_path + ": " + why);
      WriteLog(script_path, started, run);
    }
    return 1;
  }

  // Before anything of the installation is used or made.
  try {
    CheckInstallationWays();
  } catch (const std::exception& refusal) {
    // A scheduled run's output may be thrown away: the system log keeps it.
    std::fprintf(stderr, "nvxExecute: %s\n", refusal.what());
    WriteSystemLog("nvxExecute", std::string("refused to start: ") + refusal.what());
    return 1;
  }
  InstallInterruptHandlers();
  DllRegisterServer();
  norvex::RegisterDbClass();
  CRunners runners;
  runners.builder = CreateObject<Idb>(kSarnicProgId);
  runners.searcher = CreateObject<norvex::Idb>(norvex::kNorvexProgId);
  if (runners.builder == nullptr || runners.searcher == nullptr) {
    std::fprintf(stderr, "nvxExecute: the command server or the search server is not registered\n");
    return 1;
  }
  int stopped_by = 0;
  // After a signal the run ends: its statement's failure is logged, then
  // the stop; a statement that completed before the signal was seen stays
  // completed.
  const auto stopped = [&] {
    stopped_by = InterruptSignal();
    if (stopped_by == 0) return false;
    const std::string stop = stopped_by == SIGINT ? "Stopped by SIGINT" : "Stopped by SIGTERM";
    run.failed = true;
    run.messages.push_back(stop);
    std::fprintf(stderr, "nvxExecute: %s\n", stop.c_str());
    return true;
  };
  if (option == "-s") {
    // The interrupted call fails, and a failed call ends the script.
    RunVbScript(TextFileToWide(bytes), run);
    stopped();
  } else {
    CScriptText script{TextFileToWide(bytes), {}};
    script.masked = ShownLineSpans(script.text);
    int number = 0;
    for (const CScriptStatement& statement : ScriptStatements(script)) {
      RunStatement(runners, script, statement, ++number, run);
      if (stopped()) break;
    }
  }
  // A log that cannot be written is warned about; the exit status stays the
  // statements' own.
  const std::string log_failure = WriteLog(script_path, started, run);
  if (!log_failure.empty()) {
    std::fprintf(stderr, "nvxExecute: warning: the log %s.log was not written: %s\n",
                 script_path.c_str(), log_failure.c_str());
  }
  if (stopped_by != 0) return 128 + stopped_by;
  return run.failed ? 1 : 0;
}
