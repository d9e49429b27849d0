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
// `nvxExecute -s FILE` (a VB script) is refused: there is no runner for
// such scripts here. The log then says ERROR.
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

#include "builder/db.h"
#include "core/STDFUN.h"
#include "platform/CodePage.h"

namespace {

struct CScriptRun {
  bool failed = false;
  std::vector<std::string> messages;
};

// The statements of a script: cut at ";", CR and LF, trimmed, blanks left out.
std::vector<std::u16string> CutStatements(const std::u16string& script) {
  std::vector<std::u16string> statements;
  std::u16string current;
  auto finish = [&] {
    const size_t first = current.find_first_not_of(u" \t");
    if (first != std::u16string::npos) {
      const size_t last = current.find_last_not_of(u" \t");
      statements.push_back(current.substr(first, last - first + 1));
    }
    current.clear();
  };
  for (char16_t c : script) {
    if (c == u';' || c == u'\r' || c == u'\n') {
      finish();
    } else {
      current += c;
    }
  }
  finish();
  return statements;
}

bool ChangesSettings(const std::u16string& statement) {
  const std::u16string upper = WideUpper(statement);
  return upper.rfind(u"CONNECT", 0) == 0 || upper.rfind(u"SET", 0) == 0;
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

void RunStatement(Idb& object, const std::u16string& statement, int number, CScriptRun& run) {
  const std::string prefix = std::to_string(number) + ": ";
  run.messages.push_back(prefix + CSTDFUN::MaskPasswords(WideToAnsi(statement)));
  const bool blocking = ChangesSettings(statement);
  if (Failed(object.Execute(statement, blocking ? VARIANT_TRUE : VARIANT_FALSE))) {
    const auto record = TakeLastErrorRecord();
    AddFailure(run, prefix, record ? record->description : u"");
    return;
  }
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
  if (option == "-s") {
    run.failed = true;
    run.messages.push_back("VB scripts cannot be run on this system: " + script_path);
    std::fprintf(stderr, "%s\n", run.messages.back().c_str());
    WriteLog(script_path, started, run);
    return 1;
  }
  if (option != "-c") return Usage();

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
  const auto object = CreateObject<Idb>(kSarnicProgId);
  if (object == nullptr) {
    std::fprintf(stderr, "The command server is not registered\n");
    return 1;
  }
  int number = 0;
  for (const std::u16string& statement : CutStatements(AnsiToWide(bytes.str()))) {
    RunStatement(*object, statement, ++number, run);
  }
  if (!WriteLog(script_path, started, run)) {
    std::fprintf(stderr, "Cannot write the log %s.log\n", script_path.c_str());
    return 1;
  }
  return run.failed ? 1 : 0;
}
