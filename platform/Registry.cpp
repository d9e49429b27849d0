#include "platform/Registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/ChangeWatch.h"
#include "platform/CodePage.h"

namespace {

constexpr char kDefaultPath[] = "/etc/norvex/registry.conf";

// Serializes the read-modify-write of the writers of this process, so that
// two threads writing different names keep both values.
std::mutex& WriterMutex() {
  static std::mutex mutex;
  return mutex;
}

// The lines of the file as they stand (without their "\n"); a missing or
// unreadable file has none.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  if (!file) return lines;
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Splits a "name=value" line. Comments, blank lines and lines without "="
// are no setting. The name loses surrounding blanks, the value the blanks
// and tabs after "=", so "home = /srv/norvex/" reads the path; the rest of
// the value is kept as written, without a "\r" of a CR LF line end.
bool ParseSetting(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::string_view trimmed = TrimBlanks(line);
  if (trimmed.empty() || trimmed.front() == '#') return false;
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  name = TrimBlanks(line.substr(0, equals));
  value = line.substr(equals + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  return true;
}

// One "name=value" line of the settings file.
struct CSetting {
  std::string name;
  std::string value;
};
using CSettings = std::vector<CSetting>;

// The settings of the file, parsed once per reading of it (see ParseSetting).
CSettings ReadSettings(const std::string& path) {
  CSettings settings;
  for (const std::string& line : ReadLines(path)) {
    std::string_view name, value;
    if (ParseSetting(line, name, value)) settings.push_back({std::string(name), std::string(value)});
  }
  return settings;
}

// The settings of the settings file, read again only when the file is
// another one or has changed since the last read (its identity, size and
// change times differ), so that frequent readers do not parse the same file
// over and over while every change is still seen at the next call.
class CSettingsCache {
 public:
  std::shared_ptr<const CSettings> Settings(const std::string& path) {
    struct stat status {};
    if (change_watch::Stat(path, status) != 0) return std::make_shared<CSettings>();
    std::lock_guard<std::mutex> lock(mutex_);
    if (settings_ == nullptr || path != path_ || !SameFile(status, status_)) {
      settings_ = std::make_shared<const CSettings>(ReadSettings(path));
      path_ = path;
      status_ = status;
    }
    return settings_;
  }

 private:
  static bool SameFile(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino &&
           left.st_size == right.st_size && left.st_mtim.tv_sec == right.st_mtim.tv_sec &&
           left.st_mtim.tv_nsec == right.st_mtim.tv_nsec &&
           left.st_ctim.tv_sec == right.st_ctim.tv_sec &&
           left.st_ctim.tv_nsec == right.st_ctim.tv_nsec;
  }

  std::mutex mutex_;
  std::string path_;
  struct stat status_ {};
  std::shared_ptr<const CSettings> settings_;
};

CSettingsCache& SettingsCache() {
  static CSettingsCache cache;
  return cache;
}

// What the CRegistryHold objects of a thread keep: how many live, and the
// settings read under them (null until the first read).
struct CHeldSettings {
  int holds = 0;
  std::string path;
  std::shared_ptr<const CSettings> settings;
};

CHeldSettings& HeldSettings() {
  thread_local CHeldSettings held;
  return held;
}

// The settings that the last read of this thread found inside a statement,
// with the change-check epoch under which it found them (0: none kept).
// Under the same epoch, looking at the same file again would find the same
// (see change_watch::Epoch).
struct CEpochSettings {
  uint64_t epoch = 0;
  std::string path;
  std::shared_ptr<const CSettings> settings;
};

CEpochSettings& EpochSettings() {
  thread_local CEpochSettings kept;
  return kept;
}

// What this thread writes ends what it kept of the file.
void ForgetReadSettings() {
  HeldSettings().settings.reset();
  EpochSettings().epoch = 0;
}

bool SameName(std::string_view left, std::string_view right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](char a, char b) { return AnsiUpper(a) == AnsiUpper(b); });
}

void CheckName(std::string_view name) {
  if (TrimBlanks(name).empty() || name.find_first_of("=\r\n") != std::string_view::npos) {
    throw std::invalid_argument("registry value name is empty or holds '=' or a line break");
  }
}

[[noreturn]] void ThrowWriteFailure(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot write the settings file " + path + ": " + what + ": " +
                           std::strerror(errno));
}

// Writes the lines into a new file in the folder of path and renames it over
// path, so that a reader sees either the old file or the whole new one. The
// new file keeps the permissions of the old one.
void ReplaceFile(const std::string& path, const std::vector<std::string>& lines) {
  const std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  std::string temp_name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temp_name.data());
  if (fd < 0) ThrowWriteFailure("creating a temporary file", path);

  struct stat old_status {};
  const mode_t mode = stat(path.c_str(), &old_status) == 0 ? (old_status.st_mode & 07777) : 0644;

  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += '\n';
  }
  bool ok = fchmod(fd, mode) == 0;
  size_t written = 0;
  while (ok && written < content.size()) {
    const ssize_t count = write(fd, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ok = false;
      break;
    }
    written += static_cast<size_t>(count);
  }
  ok = ok && fsync(fd) == 0;
  const int saved_errno = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(temp_name.c_str());
    errno = saved_errno;
    ThrowWriteFailure("writing " + temp_name, path);
  }
  if (rename(temp_name.c_str(), path.c_str()) != 0) {
    const int rename_errno = errno;
    unlink(temp_name.c_str());
    errno = rename_errno;
    ThrowWriteFailure("renaming " + temp_name, path);
  }
}

}  // namespace

const std::string& RegistryFilePath() {
  thread_local std::string path;
  // Within one statement the environment is looked at once.
  thread_local uint64_t looked_at = 0;
  const uint64_t statement = change_watch::StatementNumber();
  if (statement != 0 && statement == looked_at) return path;
  looked_at = statement;
  const char* from_environment = std::getenv("NORVEX_REGISTRY");
  const std::string_view now = from_environment != nullptr && *from_environment != '\0'
                                   ? std::string_view(from_environment)
                                   : std::string_view(kDefaultPath);
  if (path != now) path.assign(now);
  return path;
}

std::optional<std::string> MissingRegistryFile() {
  const std::string& path = RegistryFilePath();
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) return std::nullopt;
  return "the settings file " + path +
         " does not exist: the environment variable NORVEX_REGISTRY names the settings file, "
         "else it is " + std::string(kDefaultPath);
}

CRegistryHold::CRegistryHold() { ++HeldSettings().holds; }

CRegistryHold::~CRegistryHold() {
  CHeldSettings& held = HeldSettings();
  if (--held.holds == 0) held.settings.reset();
}

std::optional<std::string> RegistryRead(std::string_view name) {
  const std::string& path = RegistryFilePath();
  CHeldSettings& held = HeldSettings();
  CEpochSettings& kept = EpochSettings();
  const uint64_t epoch = change_watch::Epoch();
  std::shared_ptr<const CSettings> settings;
  if (held.holds > 0 && held.settings != nullptr && held.path == path) {
    settings = held.settings;
  } else if (epoch != 0 && epoch == kept.epoch && kept.path == path) {
    settings = kept.settings;
  } else {
    settings = SettingsCache().Settings(path);
    if (held.holds > 0) {
      held.path = path;
      held.settings = settings;
    }
    if (epoch != 0) {
      kept.path = path;
      kept.settings = settings;
      kept.epoch = change_watch::Epoch() == epoch ? epoch : 0;
    }
  }
  for (const CSetting& setting : *settings) {
    if (SameName(setting.name, name)) return setting.value;
  }
  return std::nullopt;
}

int64_t RegistryReadPositive(std::string_view name, int64_t fallback) {
  const std::string text = RegistryRead(name).value_or("");
  if (text.empty()) return fallback;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (int64_t{1} << 40)) return fallback;
    value = value * 10 + (c - '0');
  }
  return value > 0 && value <= (int64_t{1} << 40) ? value : fallback;
}

void RegistryWrite(std::string_view name, std::string_view value) {
  CheckName(name);
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw std::invalid_argument("registry values may not contain line breaks");
  }
  std::lock_guard<std::mutex> lock(WriterMutex());
  const std::string path = RegistryFilePath();
  std::vector<std::string> lines;
  bool replaced = false;
  for (std::string& line : ReadLines(path)) {
    std::string_view line_name, old_value;
    if (ParseSetting(line, line_name, old_value) && SameName(line_name, name)) {
      if (replaced) continue;  // one value per name: later duplicates go
      line = std::string(line_name) + "=" + std::string(value);
      replaced = true;
    }
    lines.push_back(std::move(line));
  }
  if (!replaced) lines.push_back(std::string(name) + "=" + std::string(value));
  ForgetReadSettings();
  ReplaceFile(path, lines);
}

void RegistryDelete(std::string_view name) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  const std::string path = RegistryFilePath();
  std::vector<std::string> lines;
  bool found = false;
  for (std::string& line : ReadLines(path)) {
    std::string_view line_name, value;
    if (ParseSetting(line, line_name, value) && SameName(line_name, name)) {
      found = true;
      continue;
    }
    lines.push_back(std::move(line));
  }
  if (found) {
    ForgetReadSettings();
    ReplaceFile(path, lines);
  }
}
