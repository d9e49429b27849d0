// nvxExecute: the script runner. `nvxExecute -c FILE` runs the statements
// of a command script through a command-server object ("Sarnic.db") and
// writes FILE.log, which the console reads (format: doc/execute_log_format.md).
// Statements end at ";", carriage return and line feed, as the command
// server separates them; blank statements are skipped. A statement that
// changes the object's settings (CONNECT, SET ...) runs on the caller's
// thread so that later statements see the change; every other statement
// runs on a worker and, when standard error is a terminal, its progress is
// shown. Every statement runs, also after a failure.
//
// A statement that begins with SELECT is a search statement: it runs on a
// search-server object ("Norvex.db") in the group of the last SET GROUP,
// and the SQL of its first 50 rows runs on the database of the last
// CONNECT or SET CONNECTIONSTRING; the rows are printed on standard output
// as a table. The log records the statement as it records any other.
//
// `nvxExecute -s FILE` runs a VB script of the forms that the object model
// and the console write (CVbScript, VbScript.h): the script (UTF-16 after
// its byte-order mark, else UTF-8 when valid, else Windows-1252) is checked
// whole before anything runs, and a line it refuses fails the run with its
// number. Main's statements then run in order; the log records each by its
// line number as -c records statements, and the first failure ends the run.
//
// Exit status: 0 when every statement succeeded, 1 when any failed or the
// script could not be read, 2 for a wrong command line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builder/SaCmd.h"
#include "builder/db.h"
#include "core/GlobalDefs.h"
#include "core/STDFUN.h"
#include "core/StringFuncU.h"
#include "platform/CodePage.h"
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
// group.
struct CRunners {
  std::shared_ptr<Idb> builder;
  std::shared_ptr<norvex::Idb> searcher;
  CGlobalDefs settings;
  bool connected = false;
};

// The statements of a script, cut as the command server cuts a statement
// list: ";", CR and LF end a statement, a ";" inside double quotes does not;
// trimmed, blank ones left out. The rest after a double quote that is never
// closed stays one statement, which the command server refuses.
std::vector<std::u16string> CutStatements(const std::u16string& script) {
  CWStr list((script + u";").c_str());
  CWStr statement;
  std::vector<std::u16string> statements;
  while (CStringFuncU::NextFieldW(list, statement, u';', 0) != nullptr) {
    CStringFuncU::TrimRightW(statement);
    CStringFuncU::TrimLeftW(statement);
    if (statement.Length() != 0) statements.emplace_back(statement.Text());
  }
  const std::u16string rest = list.Text() != nullptr ? list.Text() : u"";
  if (rest.find_first_not_of(u"; \t") != std::u16string::npos) statements.push_back(rest);
  return statements;
}

bool StartsWith(const std::u16string& statement, std::u16string_view word) {
  return WideUpper(statement).rfind(word, 0) == 0;
}

bool ChangesSettings(const std::u16string& statement) {
  return StartsWith(statement, u"CONNECT") || StartsWith(statement, u"SET");
}

bool IsSearch(const std::u16string& statement) {
  const std::u16string upper = WideUpper(statement);
  return upper.rfind(u"SELECT", 0) == 0 &&
         (upper.size() == 6 || upper[6] == u' ' || upper[6] == u'\t' || upper[6] == u'[');
}

// The description of the last error record, masked, one entry per line.
void AddFailure(CScriptRun& run, const std::string& prefix, const std::u16string& text) {
  run.failed = true;
  std::istringstream lines(CSTDFUN::MaskPasswords(WideToAnsi(text)));
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    run.messages.push_back(prefix + "ERROR " + line);
    any = true;
  }
  if (!any) run.messages.push_back(prefix + "ERROR");
}

// Prints the rows as a table: a header line and a rule (when the result has
// columns), one line a row (text cut at its first line end and at 60
// characters), and the count.
void PrintTable(const COdbcRows& rows, int32_t total) {
  auto cut = [](const std::string& value) {
    const std::string line = value.substr(0, value.find('\n'));
    return line.size() > 60 ? line.substr(0, 57) + "..." : line;
  };
  std::vector<size_t> widths;
  for (const std::string& column : rows.columns) widths.push_back(column.size());
  for (const auto& row : rows.rows) {
    for (size_t column = 0; column < row.size() && column < widths.size(); ++column) {
      widths[column] = std::max(widths[column], cut(row[column]).size());
    }
  }
  auto print_line = [&](const std::vector<std::string>& values) {
    std::string line;
    for (size_t column = 0; column < values.size() && column < widths.size(); ++column) {
      std::string value = cut(values[column]);
      value.resize(std::max(value.size(), widths[column]), ' ');
      line += (column == 0 ? "" : " | ") + value;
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
  std::printf("(%zu of %d rows)\n\n", rows.rows.size(), total);
}

// Runs a search statement and prints its first rows; false with the
// failure's text on a failure.
bool RunSearch(CRunners& runners, const std::u16string& statement, std::u16string& failure) {
  if (!runners.connected) {
    failure = u"No database to search: the script must connect first";
    return false;
  }
  norvex::Idb& searcher = *runners.searcher;
  int32_t total = 0;
  std::u16string sql;
  const bool ran = Succeeded(searcher.SetGroup(AnsiToWide(runners.settings.Group.Text()))) &&
                   Succeeded(searcher.Execute(statement, norvex::VARIANT_TRUE)) &&
                   Succeeded(searcher.GetTotal(&total)) &&
                   Succeeded(searcher.GetSql(1, kSearchRowsShown, &sql));
  if (!ran) {
    const auto record = TakeLastErrorRecord();
    failure = record ? record->description : u"";
  }
  // Each search statement is a result set of its own.
  searcher.Close();
  TakeLastErrorRecord();
  if (!ran) return false;
  std::printf("%s\n", WideToUtf8(statement).c_str());
  if (sql.empty()) {
    PrintTable(COdbcRows(), total);
    return true;
  }
  try {
    COdbcSession database(runners.settings.GetConnectionString());
    PrintTable(database.Query(WideToUtf8(sql), kSearchRowsShown), total);
  } catch (CException& refused) {
    failure = refused.GetErrorString(100);
    return false;
  } catch (CUnknownException& refused) {
    failure = refused.GetErrorString(100);
    return false;
  }
  return true;
}

// Repeats an accepted CONNECT or SET statement on the mirrored settings.
void MirrorSettings(CRunners& runners, const std::u16string& statement) {
  try {
    CSaCmd command(runners.settings);
    command.TranslateW(statement.c_str());
    if (StartsWith(statement, u"CONNECT") || StartsWith(statement, u"SET CONNECTIONSTRING")) {
      runners.connected = true;
    }
  } catch (const CException&) {
    // The command server accepted the statement; a statement that does not
    // parse here changes nothing.
  } catch (const CUnknownException&) {
    // As above: the statement's own run reports what went wrong.
  }
}

void RunStatement(CRunners& runners, const std::u16string& statement, int number,
                  CScriptRun& run) {
  const std::string prefix = std::to_string(number) + ": ";
  run.messages.push_back(prefix + CSTDFUN::MaskPasswords(WideToAnsi(statement)));
  if (IsSearch(statement)) {
    std::u16string failure;
    if (RunSearch(runners, statement, failure)) {
      run.messages.push_back(prefix + "COMPLETED");
    } else {
      AddFailure(run, prefix, failure);
    }
    return;
  }
  Idb& object = *runners.builder;
  const bool blocking = ChangesSettings(statement);
  if (Failed(object.Execute(statement, blocking ? VARIANT_TRUE : VARIANT_FALSE))) {
    const auto record = TakeLastErrorRecord();
    AddFailure(run, prefix, record ? record->description : u"");
    return;
  }
  if (blocking) MirrorSettings(runners, statement);
  if (!blocking) {
    const bool terminal = isatty(STDERR_FILENO) != 0;
    int32_t progress = 0;
    while (Succeeded(object.GetProgress(&progress)) && progress != 100) {
      if (terminal) std::fprintf(stderr, "\r%d: %3d%%", number, progress);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (terminal) std::fprintf(stderr, "\r%d: 100%%\n", number);
    int32_t error_number = 0;
    object.GetErrorNumber(&error_number);
    if (error_number != 0) {
      std::u16string message;
      object.GetErrorMsg(&message);
      AddFailure(run, prefix, message);
      return;
    }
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

// Writes FILE.log whole under a temporary name and moves it into place.
bool WriteLog(const std::string& script_path, const std::string& started, const CScriptRun& run) {
  const std::string log_path = script_path + ".log";
  const std::string temporary = log_path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << started << "\r\n" << (run.failed ? "ERROR" : "COMPLETED") << "\r\n";
    for (const std::string& message : run.messages) out << message << "\r\n";
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  std::error_code failure;
  std::filesystem::rename(temporary, log_path, failure);
  return !failure;
}

// True when text is well-formed UTF-8.
bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                                                 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || at + length > text.size() || (length == 2 && lead < 0xC2)) return false;
    for (size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

// A script's text: UTF-16 after its byte-order mark (FF FE or FE FF), UTF-8
// (a mark skipped) when valid, else Windows-1252.
std::u16string ScriptText(const std::string& bytes) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
  if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) ||
                            (byte(0) == 0xFE && byte(1) == 0xFF))) {
    const bool little = byte(0) == 0xFF;
    std::u16string text;
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
      text += static_cast<char16_t>(little ? byte(at) | (byte(at + 1) << 8)
                                           : (byte(at) << 8) | byte(at + 1));
    }
    return text;
  }
  std::string_view body = bytes;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  return IsUtf8(body) ? Utf8ToWide(body) : AnsiToWide(body);
}

// Runs a VB script: refused whole when a line is not of the known forms.
void RunVbScript(const std::u16string& text, CScriptRun& run) {
  CVbScript script;
  CVbScriptStep refused;
  auto record = [&](const CVbScriptStep& step) {
    const std::string prefix = std::to_string(step.line) + ": ";
    run.messages.push_back(prefix + CSTDFUN::MaskPasswords(WideToAnsi(step.text)));
    if (step.ok) {
      run.messages.push_back(prefix + "COMPLETED");
    } else {
      AddFailure(run, prefix, step.failure);
    }
  };
  if (!CVbScript::Parse(text, script, refused)) {
    refused.failure = u"Line " + AnsiToWide(std::to_string(refused.line)) + u": " + refused.failure;
    record(refused);
    return;
  }
  script.Run(record);
}

int Usage() {
  std::fprintf(stderr, "usage: nvxExecute -c COMMAND_SCRIPT | -s VB_SCRIPT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string option = argv[1];
  const std::string script_path = argv[2];
  const std::string started = Now();
  CScriptRun run;
  if (option != "-c" && option != "-s") return Usage();

  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    run.failed = true;
    run.messages.push_back("Cannot read the script " + script_path);
    std::fprintf(stderr, "%s\n", run.messages.back().c_str());
    WriteLog(script_path, started, run);
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();

  DllRegisterServer();
  norvex::RegisterDbClass();
  CRunners runners;
  runners.builder = CreateObject<Idb>(kSarnicProgId);
  runners.searcher = CreateObject<norvex::Idb>(norvex::kNorvexProgId);
  if (runners.builder == nullptr || runners.searcher == nullptr) {
    std::fprintf(stderr, "The command server or the search server is not registered\n");
    return 1;
  }
  if (option == "-s") {
    RunVbScript(ScriptText(bytes.str()), run);
    for (const std::string& message : run.messages) {
      if (message.find(": ERROR") != std::string::npos) std::fprintf(stderr, "%s\n", message.c_str());
    }
  } else {
    int number = 0;
    for (const std::u16string& statement : CutStatements(AnsiToWide(bytes.str()))) {
      RunStatement(runners, statement, ++number, run);
    }
  }
  if (!WriteLog(script_path, started, run)) {
    std::fprintf(stderr, "Cannot write the log %s.log\n", script_path.c_str());
    return 1;
  }
  return run.failed ? 1 : 0;
}
