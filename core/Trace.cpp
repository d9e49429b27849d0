#include "core/Trace.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/STDFUN.h"
#include "errors/Format.h"
#include "platform/File.h"

namespace {

// Room of a formatted message: a buffer of 1024 bytes with its zero.
constexpr size_t kMaxMessageBytes = 1023;
// A trace file held by another writer is waited for this long, so that
// concurrent writers lose no line.
constexpr auto kTraceFileWait = std::chrono::seconds(2);
constexpr auto kTraceFileRetry = std::chrono::milliseconds(1);

std::atomic<int32_t> global_trace_flags[3] = {0, 0, 0};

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
bool AppendLine(const std::string& library, std::string_view place, std::string_view message) {
  CStr file_name;
  CSTDFUN::GetTraceFileName(file_name, library.c_str());
  const auto deadline = std::chrono::steady_clock::now() + kTraceFileWait;
  File file;
  while (true) {
    const FileOpenResult result =
        file.Open(file_name.Text(), FileMode::kOpenOrCreate, FileShare::kExclusive);
    if (result.Opened()) break;
    if (result.status != FileOpenStatus::kBusy || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kTraceFileRetry);
  }
  std::string line = LocalTimestampText();
  line += ' ';
  line += place;
  line += " - ";
  line += message;
  line += "\r\n";
  file.Seek(file.Size());
  file.Write(line.data(), line.size());
  return true;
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
    const std::string message = CSTDFUN::MaskPasswords(
        FormatTypedAnsi(format, args, kMaxMessageBytes, FormatStyle::kTrace));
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
