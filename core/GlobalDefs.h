// The "GlobalDefs" unit: the settings record of an engine object and of
// each job it runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Collection.h"
#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(GlobalDefs);

// The trace-level file, below the home folder; its first line is
// "TRACE LEVEL <n>" as the system-services server writes it.
// The trace-level file, in the home folder's log folder (both names found
// whatever their case).
inline constexpr char kTraceFolder[] = "log";
inline constexpr char kTraceLevelFile[] = "traceStat.log";

// A connection-string value as ODBC reads it back: a value holding ";", "{"
// or "}" is wrapped in braces with every "}" doubled; others stay as given.
std::string QuoteConnectionValue(std::string_view value);

// The connection string of a data source with a user and a password, as a
// CONNECT gives them: "DSN=<name>;" followed by "UID=<user>;" and
// "PWD=<password>;", values quoted by QuoteConnectionValue. An empty user
// or password is left out, so that the data source's own (its Username and
// Password in odbc.ini) applies, as it does when the engine connects by
// name (SQLConnect reads an empty one as none); a driver would take an
// empty pair of the string as the value to use. Byte texts of any 8-bit
// encoding (1252 or UTF-8): only ";", "{" and "}" are looked at.
std::string DataSourceConnectionString(std::string_view data_source, std::string_view user,
                                       std::string_view password);

// CGlobalDefs is the settings record of one engine object, and of each job,
// which works on a copy taken with CopyFrom. It holds how to reach the
// database (data source name, user and password, or a whole connection
// string), the data folder and group that locate the data files, the
// version stamps for new headers, the trace switches, the text functions to
// apply while indexing, and the progress and last error of the running job.
//
// The record owns all its texts and its function list; CopyFrom is deep and
// the copy keeps a lock of its own. The password stays in memory as plain
// text for the driver and is never traced.
//
// Threads: progress, error number and error message are read and written
// by two threads at once (a worker reports, the caller polls) and only
// through their methods, each under the record's lock. Every other field is
// changed by the owner's thread only, and read by a job once, when it copies
// the record. Nothing here throws apart from the strings' out-of-memory
// CValueException.
class CGlobalDefs {
 public:
  static constexpr int32_t kFormatWritten = 507;
  static constexpr int32_t kOldestFormatReadable = 505;

  CGlobalDefs();
  CGlobalDefs(const CGlobalDefs&) = delete;
  CGlobalDefs& operator=(const CGlobalDefs&) = delete;
  ~CGlobalDefs();

  // Makes this record a copy of source, job state and text functions included.
  int CopyFrom(const CGlobalDefs& source);

  // Reads the trace-level file below the "home" setting and sets the three
  // trace flags of this record and the process-wide ones; a missing file or
  // an unknown first line switches tracing off.
  int ReadTraceLevel();
  // Writes "TRACE LEVEL <level>" as the whole trace-level file (under a
  // temporary name renamed into place) and reads it back into this record.
  // Throws CGlobalDefsException when the file cannot be written.
  int WriteTraceLevel(int32_t level);
  // 3, 2 or 1 for the highest trace flag set; 0 when none is.
  int32_t GetTraceLevel() const;

  // DSN mode: data source name, user and password. Both setters clear
  // ConnectionFailed: a new connection may be tried.
  int set_connection(const char* data_source, const char* user, const char* password);
  // Connection-string mode; the display name may be empty.
  int SetDBConnectionString(const char* connection_string, const char* display_name);
  // The stored connection string, or in DSN mode the one that
  // DataSourceConnectionString makes of the three texts, built anew (and
  // stored). Owned by the record until the next call.
  const char* GetConnectionString();
  // The display name of the data source (see GlobalDefs.cpp); stored.
  const char* GetDisplayName();

  int SetGroup(const char* group);
  // Stores the folder, with a "/" appended unless it is empty or ends in one.
  int SetDataPath(const char* folder);

  int SetProgress(int32_t percent);
  int32_t GetProgress() const;
  // Progress and error number to 0.
  int ResetProgress();
  int SetErrorNumber(int32_t number);
  int32_t GetErrorNumber() const;
  int SetErrorMsg(const char16_t* text);
  int GetErrorMsg(CWStr& text) const;
  int ClearErrorMsg();

  // Text functions to apply to column text while indexing, and whether the
  // list holds any (kept by the text-function operations).
  CFunctionList TextFunctions;
  int32_t TextFunctionsPresent = 0;

  // Trace levels 1 to 3 switched on (0 or 1).
  int32_t TraceFlag1 = 0;
  int32_t TraceFlag2 = 0;
  int32_t TraceFlag3 = 0;

  // Empty: the "path" setting is the data folder.
  CStr DataPath;
  // The stored connection string, or the last text GetConnectionString built.
  CStr ConnectionString;
  CStr DisplayName;
  CStr Group{"PUBLIC"};
  CStr DataSourceName;
  CStr User;
  CStr Password;
  // 1: connect with ConnectionString; 0: with DataSourceName, User, Password.
  int32_t UseConnectionString = 0;
  // 1 after the test of a new connection failed (CONNECT, SET
  // CONNECTIONSTRING, ConnectToDatabase): the record then holds no
  // connection, and every connect fails with error 40 until a new
  // connection is set.
  int32_t ConnectionFailed = 0;
  // 0 after SET GROUP named a group that does not exist.
  int32_t GroupValid = 1;
  // Version text and format number written into new headers, and the
  // lowest header format number that readers accept.
  CStr VersionText{"5.07"};
  int32_t FormatWritten = kFormatWritten;
  int32_t OldestFormatReadable = kOldestFormatReadable;

 private:
  mutable std::recursive_mutex lock_;
  int32_t error_number_ = 0;
  int32_t progress_ = 0;
  CWStr error_msg_;
};
