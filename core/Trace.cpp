#include "core/Trace.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/STDFUN.h"
#include "core/connection/ShownLine.h"
#include "errors/Format.h"
#include "platform/File.h"
#include "platform/Registry.h"

namespace {

// Room of a formatted message: a buffer of 1024 bytes with its zero.
constexpr size_t kMaxMessageBytes = 1023;
// A trace file held by another writer is waited for this long, so that
// concurrent writers lose no line.
constexpr auto kTraceFileWait = std::chrono::seconds(2);
constexpr auto kTraceFileRetry = std::chrono::milliseconds(1);

std::atomic<int32_t> global_trace_flags[3] = {0, 0, 0};

// The size cap of one trace file: the setting kTraceMaxSetting in MB (0: no
// cap; missing or not a number: the default). Read again only when the
// settings file changed, since every line asks.
constexpr uint64_t kDefaultTraceMaxMb = 100;

uint64_t TraceMaxBytes() {
  static std::mutex lock;
  static uint64_t cached = kDefaultTraceMaxMb << 20;
  static std::optional<std::tuple<std::string, int64_t, int64_t, int64_t>> read_from;
  const std::string settings_path = RegistryFilePath();
  struct stat state {};
  const bool present = ::stat(settings_path.c_str(), &state) == 0;
  const auto identity = std::make_tuple(
      settings_path, present ? static_cast<int64_t>(state.st_mtim.tv_sec) : -1,
      present ? static_cast<int64_t>(state.st_mtim.tv_nsec) : -1,
      present ? static_cast<int64_t>(state.st_size) : -1);
  std::lock_guard hold(lock);
  if (read_from != identity) {
    const std::string text = CSTDFUN::GetRegistryValue(kTraceMaxSetting);
    uint64_t megabytes = kDefaultTraceMaxMb;
    if (!text.empty() && text.size() <= 9 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
      megabytes = std::stoull(text);
    }
    cached = megabytes << 20;
    read_from = identity;
  }
  return cached;
}

// The "."-separated fields of a location; empty fields are skipped, as the
// field reader skips leading separators.
std::vector<std::string> SplitSkippingEmpty(std::string_view text, char separator) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) fields.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

std::string LocalTimestampText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  CTimestamp timestamp;
  CSTDFUN::SystemTimeToTimestamp(&local, &timestamp);
  char text[CSTDFUN::kTimestampTextSize];
  CSTDFUN::TimestampToText(&timestamp, text);
  return text;
}

// Appends the line to the library word's file under an exclusive open.
// Returns false when the file could not be opened or written.
// A file that the line would take beyond the cap rolls over first: it
// becomes "<name>.1" (replacing the one before) and the line starts a new
// file, so one library word of one program keeps at most twice the cap.
bool AppendLine(const std::string& library, std::string_view place, std::string_view message) {
  CStr file_name;
  CSTDFUN::GetTraceFileName(file_name, library.c_str());
  const std::string path = file_name.Text();
  std::string line = LocalTimestampText();
  line += ' ';
  line += place;
  line += " - ";
  line += message;
  line += "\r\n";
  const uint64_t cap = TraceMaxBytes();
  const auto deadline = std::chrono::steady_clock::now() + kTraceFileWait;
  File file;
  while (true) {
    const FileOpenResult result = file.Open(path, FileMode::kOpenOrCreate, FileShare::kExclusive);
    if (result.Opened()) {
      const uint64_t size = file.Size();
      if (cap == 0 || size == 0 || size + line.size() <= cap) break;
      // Moved while held, so no other writer appends to it meanwhile.
      if (std::rename(path.c_str(), (path + ".1").c_str()) != 0) break;
      file.Close();
      continue;
    }
    if (result.status != FileOpenStatus::kBusy || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kTraceFileRetry);
  }
  file.Seek(file.Size());
  file.Write(line.data(), line.size());
  return true;
}

// The arguments of a trace line with each text as ShownTraceValue shows
// it on its own: a statement that a line quotes after its own words ("Executing
// search query: %s") starts its text, where the statement reader reads it.
// A text that stands inside a password of a statement now running (a word
// that an engine traces on its own) shows none of it (ShownTraceValue).
// args views the texts, which live as long as this.
struct ShownArgs {
  std::vector<std::string> narrow;
  std::vector<std::u16string> wide;
  std::vector<CErrorArg> args;
};

ShownArgs ShownTexts(std::span<const CErrorArg> args) {
  ShownArgs shown;
  // Reserved whole: args views the texts, which must not move.
  shown.narrow.reserve(args.size());
  shown.wide.reserve(args.size());
  for (const CErrorArg& arg : args) {
    switch (arg.kind()) {
      case CErrorArg::Kind::kNarrow:
        shown.args.emplace_back(shown.narrow.emplace_back(ShownTraceValue(arg.narrow())));
        break;
      case CErrorArg::Kind::kWide:
        shown.args.emplace_back(shown.wide.emplace_back(ShownTraceValue(arg.wide())));
        break;
      case CErrorArg::Kind::kInt:
        shown.args.push_back(arg);
        break;
    }
  }
  return shown;
}

}  // namespace

int32_t GlobalTraceFlag(int level) {
  if (level < 1 || level > 3) return 0;
  return global_trace_flags[level - 1].load(std::memory_order_relaxed);
}

void SetGlobalTraceFlags(int32_t flag1, int32_t flag2, int32_t flag3) {
  global_trace_flags[0].store(flag1, std::memory_order_relaxed);
  global_trace_flags[1].store(flag2, std::memory_order_relaxed);
  global_trace_flags[2].store(flag3, std::memory_order_relaxed);
}

void WriteTraceArgs(int32_t on, std::string_view location, std::string_view format,
                    std::span<const CErrorArg> args) {
  if (on == 0) return;
  try {
    const std::string message = ShownTraceLine(
        FormatTypedAnsi(format, ShownTexts(args).args, kMaxMessageBytes, FormatStyle::kTrace));
    const std::vector<std::string> fields = SplitSkippingEmpty(location, '.');
    if (fields.empty()) return;
    std::string place = fields.size() > 1 ? fields[1] : std::string();
    if (fields.size() > 2) place += "." + fields[2];
    for (const std::string& library : SplitSkippingEmpty(fields[0], ',')) {
      try {
        AppendLine(library, place, message);
      } catch (...) {
        // This word's line is lost; the other words are still tried.
      }
    }
  } catch (...) {
    // Tracing never changes what the caller does.
  }
}
