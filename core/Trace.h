// Trace lines: WriteTrace appends one line to the trace file of every
// library word of a location "LIBS.Class[.Method]" (LIBS: words separated by
// ","), as "<local timestamp> <Class>[.<Method>] - <message>\r\n". A switch
// of 0 writes nothing. Arguments are typed: in trace formats "%s" takes an
// 8-bit text, "%S" a UTF-16 text and "%i" an integer; a directive without a
// matching argument is printed literally. Every text argument, and then
// the message (cut at 1023 bytes), passes the shown-line sink
// (ShownTraceValue, ShownTraceLine, core/connection/ShownLine.h), so that
// no password is written whatever the caller traced: neither one that a
// line shows in its statement nor a word of one that an engine traces on
// its own while a statement of any thread runs (CRunPasswords).
// Tracing never throws and never changes the caller's behaviour; a file that
// cannot be opened loses the line. Thread-safe. File names carry the
// library word and the program (CSTDFUN::GetTraceFileName); a file that
// would grow beyond the setting kTraceMaxSetting (MB, default 100, 0 for no
// cap) rolls over to "<file>.1" first.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "errors/Exception.h"

// The setting that caps the size of one trace file, in MB.
inline constexpr char kTraceMaxSetting[] = "trace_max_mb";

// The process-wide switches of trace levels 1 to 3 (0 or 1), set by every
// CGlobalDefs::ReadTraceLevel; for code that holds no settings record.
int32_t GlobalTraceFlag(int level);
void SetGlobalTraceFlags(int32_t flag1, int32_t flag2, int32_t flag3);

// Cold: with tracing off, the code that builds a line stays out of the
// callers' way (apart from their hot code).
[[gnu::cold]] void WriteTraceArgs(int32_t on, std::string_view location, std::string_view format,
                                  std::span<const CErrorArg> args);

template <class... Args>
void WriteTrace(int32_t on, std::string_view location, std::string_view format,
                const Args&... args) {
  if (on == 0) [[likely]] return;
  const CErrorArg list[] = {CErrorArg(args)..., CErrorArg(0)};
  WriteTraceArgs(on, location, format, std::span<const CErrorArg>(list, sizeof...(Args)));
}
