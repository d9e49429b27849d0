/*
 * Keeps one session's settings: the data path, the group, the connection (DSN mode from data
 * source, user and password, or connection-string mode), the trace flags and the progress and
 * error state. Progress, error number and error message are read and written only under lock_, so
 * other threads can poll them; the other fields are not guarded. The trace level comes from a file
 * below the home folder when the object is built and again after each write, and is pushed to the
 * global trace flags. Connection string and display name are derived from whichever mode the last
 * setter chose.
 */
#include "core/GlobalDefs.h"

#include <unistd.h>

#include "core/CaselessPath.h"
#include "core/connection/ConnectionRules.h"

#include <fstream>
#include <optional>
#include <system_error>

#include "core/Trace.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Registry.h"

namespace {

// Replaces the text of `target` with `text`.
void Store(CStr& target, std::string_view text) {
  // SCopy takes a C string and a string_view need not end in a null, so the text is copied into a
  // std::string first.
  const std::string copy(text);
  target.SCopy(copy.c_str(), 0);
}

// The first line of the file, at most 199 characters; empty when it cannot
// be read.
std::string ReadFirstLine(const std::string& path) {
  constexpr size_t kMaxLine = 199;
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return {};
  // A 250-character line keeps only its first 199 characters.
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  return line;
}

// The value of the DSN pair (or, without one, of the DB pair) of a
// connection string in upper case, from the pairs of the one reading
// (CheckConnectionString); nullopt when the string is refused or holds
// neither key.
std::optional<std::string> DisplayNameOf(std::string_view connection_string) {
  const CheckedConnection checked =
      CheckConnectionString(connection_string, ConnectionOrigin::kLocal);
  if (checked.refusal) return std::nullopt;
  // DSN is tried before DB, so a string holding both gives the DSN value.
  for (const std::string_view key : {"DSN", "DB"}) {
    if (const auto value = PairValue(checked.pairs, key)) return AnsiUpper(*value);
  }
  return std::nullopt;
}

}  // namespace

std::string QuoteConnectionValue(std::string_view value) {
  // Values without ';', '{' or '}' go out as they are; others are wrapped in braces with each '}'
  // doubled, so "a}b;" becomes "{a}}b;}".
  if (value.find_first_of(";{}") == std::string_view::npos) return std::string(value);
  std::string quoted = "{";
  for (const char c : value) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  quoted += '}';
  return quoted;
}

std::string DataSourceConnectionString(std::string_view data_source, std::string_view user,
                                       std::string_view password) {
  // DSN is always written, even when empty ("DSN=;"); UID and PWD only when given, so ("Sales",
  // "bob", "") gives "DSN=Sales;UID=bob;".
  std::string text = "DSN=" + QuoteConnectionValue(data_source) + ";";
  if (!user.empty()) text += "UID=" + QuoteConnectionValue(user) + ";";
  if (!password.empty()) text += "PWD=" + QuoteConnectionValue(password) + ";";
  return text;
}

CGlobalDefs::CGlobalDefs() {
  ResetProgress();
  ReadTraceLevel();
}

CGlobalDefs::~CGlobalDefs() = default;

int CGlobalDefs::CopyFrom(const CGlobalDefs& source) {
  // Copying onto itself changes nothing.
  if (this == &source) return 0;
  int32_t error_number = 0;
  int32_t progress = 0;
  CWStr error_msg;
  {
    // The source's guarded fields are read under its lock, then written under this lock in a
    // separate scope, so the two locks are never held together.
    std::lock_guard hold(source.lock_);
    error_number = source.error_number_;
    progress = source.progress_;
    error_msg = source.error_msg_;
  }
  {
    std::lock_guard hold(lock_);
    error_number_ = error_number;
    progress_ = progress;
    error_msg_ = error_msg;
  }
  // The remaining fields are copied without either lock.
  TextFunctions = source.TextFunctions;
  TextFunctionsPresent = source.TextFunctionsPresent;
  TraceFlag1 = source.TraceFlag1;
  TraceFlag2 = source.TraceFlag2;
  TraceFlag3 = source.TraceFlag3;
  DataPath = source.DataPath;
  ConnectionString = source.ConnectionString;
  DisplayName = source.DisplayName;
  Group = source.Group;
  DataSourceName = source.DataSourceName;
  User = source.User;
  Password = source.Password;
  UseConnectionString = source.UseConnectionString;
  ConnectionFailed = source.ConnectionFailed;
  GroupValid = source.GroupValid;
  VersionText = source.VersionText;
  FormatWritten = source.FormatWritten;
  OldestFormatReadable = source.OldestFormatReadable;
  return 0;
}

namespace {

// The trace-level file below the home folder, its folder and its name
// found whatever their case; empty when no home folder is set.
std::string TraceLevelPath() {
  std::string home = RegistryRead("home").value_or("");
  if (home.empty()) return {};
  // A trailing '/' is added before the folder name is joined.
  if (home.back() != '/') home += '/';
  const std::string folder = caseless_path::CaselessPath(home, kTraceFolder) + "/";
  return caseless_path::CaselessPath(folder, kTraceLevelFile);
}

}  // namespace

int CGlobalDefs::ReadTraceLevel() {
  const std::string path = TraceLevelPath();
  const std::string line = path.empty() ? std::string() : AnsiUpper(ReadFirstLine(path));

  int level = 0;
  // The first match from 1 upward wins and the line is upper-cased, so "trace level 2" gives 2,
  // while "TRACE LEVEL 12" contains "TRACE LEVEL 1" and gives 1; no file or no match gives 0.
  for (int candidate = 1; candidate <= 3 && level == 0; ++candidate) {
    if (line.find("TRACE LEVEL " + std::to_string(candidate)) != std::string::npos) {
      level = candidate;
    }
  }
  // The flags are cumulative: level 2 sets flags 1 and 2.
  TraceFlag1 = level >= 1 ? 1 : 0;
  TraceFlag2 = level >= 2 ? 1 : 0;
  TraceFlag3 = level >= 3 ? 1 : 0;
  SetGlobalTraceFlags(TraceFlag1, TraceFlag2, TraceFlag3);
  return 0;
}

int CGlobalDefs::WriteTraceLevel(int32_t level) {
  const std::string path = TraceLevelPath();
  if (path.empty()) {
    throw CGlobalDefsException("Cannot write the trace-level file: no home folder is set",
                               "WriteTraceLevel", nullptr);
  }
  const std::string text = "TRACE LEVEL " + std::to_string(level);
  // The text goes to a temporary file named with the process id and PublishFile then puts it at
  // path; delete-on-close is turned off only after that succeeds, so a failed write or publish
  // leaves no temporary file behind.
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  File file;
  FileOpenOptions options;
  options.delete_on_close = true;
  const FileOpenResult opened = file.Open(temp, FileMode::kCreateTruncate, FileShare::kExclusive,
                                          options);
  if (!opened.Opened()) {
    throw CGlobalDefsException("Cannot write the trace-level file %S: %S", "WriteTraceLevel",
                               nullptr, path, opened.Describe());
  }
  try {
    file.Write(text.data(), text.size());
    PublishFile(temp, path);
    file.SetDeleteOnClose(false);
  } catch (const std::system_error& failure) {
    throw CGlobalDefsException("Cannot write the trace-level file %S: %S", "WriteTraceLevel",
                               nullptr, path, std::string(failure.what()));
  }
  // Rereading makes the flags match the file as written.
  return ReadTraceLevel();
}

int32_t CGlobalDefs::GetTraceLevel() const {
  // The highest flag set decides the level.
  if (TraceFlag3 != 0) return 3;
  if (TraceFlag2 != 0) return 2;
  if (TraceFlag1 != 0) return 1;
  return 0;
}

int CGlobalDefs::set_connection(const char* data_source, const char* user, const char* password) {
  DataSourceName.SCopy(data_source, 0);
  User.SCopy(user, 0);
  Password.SCopy(password, 0);
  WriteTrace(TraceFlag1, "SALIB,DRLIB.(ZIRORUDE)CGlobalDefs.set_connection",
             "Connection set: DSN; %s", static_cast<const char*>(DataSourceName.Text()));
  // Switches to DSN mode; the connection string is rebuilt from these parts by
  // GetConnectionString.
  UseConnectionString = 0;
  ConnectionFailed = 0;
  return 0;
}

int CGlobalDefs::SetDBConnectionString(const char* connection_string, const char* display_name) {
  ConnectionString.SCopy(connection_string, 0);
  DisplayName.SCopy(display_name, 0);
  UseConnectionString = 1;
  ConnectionFailed = 0;
  return 0;
}

const char* CGlobalDefs::GetConnectionString() {
  // In DSN mode the string is rebuilt on every call from the current parts, with a null text taken
  // as empty.
  if (UseConnectionString == 0) {
    auto text = [](const CStr& value) {
      return std::string_view(value.Text() ? value.Text() : "");
    };
    Store(ConnectionString,
          DataSourceConnectionString(text(DataSourceName), text(User), text(Password)));
  }
  return ConnectionString.Text();
}

// Display name: in DSN mode the data source name; in connection-string mode
// the display name given with the string, else the value of its DSN (or
// DB) pair in upper case as the one reading of connection strings gives it,
// else (neither key, or a string that reading refuses) "No Display Name".
// The result is stored, so it is computed once per connection string.
const char* CGlobalDefs::GetDisplayName() {
  // In DSN mode the name is copied on every call; in connection-string mode it is computed only
  // while empty, which happens when SetDBConnectionString was given an empty display name.
  if (UseConnectionString == 0) {
    DisplayName = DataSourceName;
  } else if (DisplayName.Length() == 0) {
    const char* text = ConnectionString.Text();
    Store(DisplayName, DisplayNameOf(text ? text : "").value_or("No Display Name"));
  }
  return DisplayName.Text();
}

int CGlobalDefs::SetGroup(const char* group) {
  Group.SCopy(group, 0);
  return 0;
}

int CGlobalDefs::SetDataPath(const char* folder) {
  DataPath.SCopy(folder, 0);
  const size_t length = DataPath.Length();
  // A trailing '/' is added when missing; an empty path stays empty.
  if (length > 0 && DataPath.GetChar(static_cast<unsigned>(length - 1)) != '/') {
    DataPath.SCat("/", 0, false);
  }
  return 0;
}

int CGlobalDefs::SetProgress(int32_t percent) {
  std::lock_guard hold(lock_);
  progress_ = percent;
  return 0;
}

int32_t CGlobalDefs::GetProgress() const {
  std::lock_guard hold(lock_);
  return progress_;
}

int CGlobalDefs::ResetProgress() {
  std::lock_guard hold(lock_);
  progress_ = 0;
  error_number_ = 0;
  return 0;
}

int CGlobalDefs::SetErrorNumber(int32_t number) {
  std::lock_guard hold(lock_);
  error_number_ = number;
  return 0;
}

int32_t CGlobalDefs::GetErrorNumber() const {
  std::lock_guard hold(lock_);
  return error_number_;
}

int CGlobalDefs::SetErrorMsg(const char16_t* text) {
  std::lock_guard hold(lock_);
  error_msg_.SCopy(text, 0);
  return 0;
}

int CGlobalDefs::GetErrorMsg(CWStr& text) const {
  std::lock_guard hold(lock_);
  text.SCopy(error_msg_.Text(), 0);
  return 0;
}

int CGlobalDefs::ClearErrorMsg() {
  std::lock_guard hold(lock_);
  error_msg_.SCopy(u"", 0);
  return 0;
}
