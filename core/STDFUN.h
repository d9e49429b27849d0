// CSTDFUN: the core library's static utility functions on 8-bit text of the
// code page (Windows-1252) and on the installation: the settings file that
// stands in for the registry key (platform/Registry.h), the folder layout of
// the home folder and of the data folder with its groups, the folder
// placeholders of stored texts, trace file names, temporary names from the
// group's counter file "generator.dat", timestamps as text, connection
// strings of the default data store and the encryption of stored connection
// strings. See doc/generator_format.md and doc/obscured_format.md.
//
// All members are static and keep no state: every call reads the settings
// file and the settings record anew. Folders always end in "/". Any thread
// may call any member; the counter file serialises temporary names across
// threads and processes. Failures raise CSTDFUNException (module word
// "STDFUN"); "not found" answers are return values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/Value.h"
#include "core/connection/FolderTokens.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(STDFUN);

class CGlobalDefs;

// The largest rule file (stops.txt, lang.txt, sound.txt) that is read at
// all: the engines' word rules (core/text/GlobalRules.h) and the rule check
// (CSTDFUN::CheckRules) refuse a larger one before reading it. The bound is
// far above any real rule file (a stop word list of 1 MiB holds about
// 100,000 words); keep docs/guide.md in step.
inline constexpr uint64_t kMaxRuleFileBytes = uint64_t{1} << 20;

// The folders of the installation; see CSTDFUN::GetPath.
enum patPathEnum {
  patFullDataPath = 0,
  patFullPathRepositories = 1,
  patFullPathDefinitions = 2,
  patFullPathWorkData = 3,
  patFullPathQueries = 4,
  patFullPathConverters = 5,
  patFullPathDataStore = 6,
  patFullPathDataGroup = 7,
  patFullPathHome = 8,
  patFullPathConfig = 9,
  patFullPathSystem = 10,
  patFullPathLog = 11,
  patFullPathIndexes = 12,
  patFullPathOrders = 13,
  patFullPathNorvexConfig = 14,
  patFullPathTasks = 15,
  patFullPathCollectors = 16,
};

// The file of the default data store in the DataStore folder: a SQLite
// database reached through the SQLite ODBC driver.
inline constexpr std::string_view kDefaultDataStoreFile = "Default.db";

class CSTDFUN {
 public:
  // Size of the buffer that GetRegistryValue fills (499 characters + zero).
  static constexpr size_t kRegistryValueSize = 500;
  // Temporary names run 1 to kTempNameCount and then again from 1.
  static constexpr int32_t kTempNameCount = 1000;

  // ---- Text ----

  // Upper- / lower-case a zero-terminated text in place; return it.
  static char* SUpper(char* text);
  static char* SLower(char* text);

  // The next field of source (see the field rules in StringFuncU.h): the
  // field's text, or nullptr when the end of the text ended the field (the
  // source is then unchanged). Doubled double quotes give one; #...# spans
  // keep their separators.
  static const char* NextField(CStr& source, CStr& field, char separator, int16_t stripQuotes);
  // The same on terminated buffers (source is shortened in place); a line
  // feed also ends a field; "" gives one double quote when the quotes are
  // stripped, two when they stay; no #...# spans.
  // Requires: field holds at least strlen(source) + 1 bytes.
  static char* NextField(char* source, char* field, char separator, int16_t stripQuotes);

  // Trims characters of set: mode 0 both ends, 1 the right end, 2 the left
  // end, other modes nothing. The right walk never looks at the first
  // character. Returns 0.
  static int STrim(char* text, const char* set, int mode);
  // Replaces every occurrence of search (replacements are not searched
  // again); an empty search text changes nothing.
  static void SReplace(CStr& text, const char* search, const char* replacement);
  // Removes every leading and trailing blank (kWordBlanks of
  // core/StringFuncU.h), also of one-letter and blank-only texts: the trim
  // for words, which must never keep a blank.
  static std::string TrimBlanks(std::string_view text);

  // ---- Names ----

  // True when name can name a file or folder of the data tree: not empty,
  // no "/" or "\", not "." or "..", no ".." in it, no NUL or other control
  // character.
  static bool IsPlainName(std::string_view name);
  // Throws CSTDFUNException naming what (for example "group") and the name
  // when name is not plain.
  static void CheckPlainName(std::string_view name, std::string_view what,
                             std::string_view method);

  // ---- Settings file ----

  // Copies the value into buffer (at least kRegistryValueSize bytes) and
  // returns buffer; a missing value or one over 499 characters gives "".
  static char* GetRegistryValue(const char* name, char* buffer);
  static std::string GetRegistryValue(std::string_view name);

  // ---- Folders ----

  // The folder of a path kind; a kind outside 0 to 16 leaves result
  // unchanged. A missing "home" (home kinds) or "path" (data kinds, when
  // the settings hold no data folder) raises an error naming the setting; a
  // group that is not a plain name is refused.
  static int GetPath(const CGlobalDefs& settings, CStr& result, int kind);
  // A server process confines group folders once, at its start: from then
  // on a group folder must lie, once symbolic links and ".." are resolved,
  // inside data_root (canonical, ending in "/"), or asking for any folder
  // of that group fails with an error naming it (a link as group folder
  // leads nowhere else). Programs that never call it are not confined.
  static void ConfineGroupFolders(const std::string& data_root);
  static int GetHomePath(CStr& result, int kind);
  static int GetDataPath(const CGlobalDefs& settings, CStr& result, int kind);
  // GetDataPath's folder without a copy: the text stays valid until the
  // next folder of this class is asked for on this thread. Fails as
  // GetDataPath.
  static const std::string& DataFolderText(const CGlobalDefs& settings, int kind);
  // Requires: size > 0. A folder that does not fit raises an error.
  static int GetDataPath(const CGlobalDefs& settings, char* buffer, size_t size, int kind);
  // The home folder's "log" folder (an existing folder of that name in any
  // case is used), "trace_", the library word upper-cased, ".", the running
  // program's name and ".log", for example "trace_SALIB.nvxExecute.log".
  static int GetTraceFileName(CStr& result, const char* library);

  // Replaces the first "[NORVEX_HOME]\", "[NORVEX_DATA]\" and
  // "[NORVEX_DATA_STORE]\" by their folders, in this order.
  static int ExpandPathTokens(const CGlobalDefs& settings, CStr& text);
  // Upper-cases path and replaces the first occurrence of the upper-cased
  // data folder by "[NORVEX_DATA]\".
  static int ToDataPathToken(const CGlobalDefs& settings, CStr& path);

  // Deletes a file, trying up to 10 times 100 ms apart; a missing file
  // returns at once.
  static int SRemoveFile(const char* path);

  // ---- Temporary names ----

  // Issues "tmpxxxx_<n>_p<pid>" (pid: this process) from the group's
  // counter file and reserves it: the file <WorkData>/<name>.tmp is created
  // (empty) and did not exist before; numbers whose file exists are
  // skipped. The caller owns the reserved file and removes it when done.
  // A group whose folder does not exist is refused, naming the group.
  static int SLGetTempFileName(const CGlobalDefs& settings, CStr& name);
  // The same, reserving <folder><name><extension> instead.
  static int SLGetTempFileName(const CGlobalDefs& settings, CStr& name, std::string_view folder,
                               std::string_view extension);
  // Whether name (without its folder) is one that SLGetTempFileName issues.
  static bool IsTemporaryName(std::string_view name);
  // The reserved work file's full path (and its bare name).
  static int GetWorkTempFileName(const CGlobalDefs& settings, CStr& path);
  static int GetWorkTempFileName(const CGlobalDefs& settings, CStr& path, CStr& name);
  // Removes the files below the group's folder of kind `folder` (the whole
  // group folder by default) whose temporary name belongs to a process that
  // no longer runs (a build killed before it could clean up); returns how
  // many. Files of running processes, and names without a process id, stay.
  // It reads every name below the folder: a writer that writes in one
  // folder sweeps only that one.
  static int RemoveAbandonedTempFiles(const CGlobalDefs& settings,
                                      patPathEnum folder = patFullPathDataGroup);
  // Throws "Stopped by SIGINT" (or SIGTERM) once the process was asked to
  // stop, and kThreadStoppedText once the calling thread's stop is raised
  // (a server's client has gone) (platform/Interrupt.h); long loops call it
  // at each row or block.
  static void CheckInterrupt(const char* method);

  // ---- Timestamps ----

  // Date and time of a broken-down local time; the fraction becomes 0.
  static int SystemTimeToTimestamp(const std::tm* time, CTimestamp* timestamp);
  // "year-month-day hour:minute:second" without leading zeros.
  // Requires: text holds at least kTimestampTextSize bytes.
  static constexpr size_t kTimestampTextSize = 40;
  static int TimestampToText(const CTimestamp* timestamp, char* text);
  static int TimestampToText(const CTimestamp* timestamp, CStr& text);

  // ---- Connection strings ----

  // The desktop-database connection string of a file of the DataStore
  // folder; null arguments give empty parts, values are quoted as ODBC
  // defines when they hold ";", "{" or "}".
  static int GetAccessConnectionString(const CGlobalDefs& settings, CStr& result,
                                       const char* file, const char* user, const char* password);
  // "Driver=SQLite3;Database=<DataStore folder>Default.db;".
  static int GetDefaultConnectionString(const CGlobalDefs& settings, CStr& result);
  // Stores a connection string in the settings; "DEFAULT" in any case
  // stores the default data store's connection string instead.
  static int SetDBConnectionString(CGlobalDefs& settings, const char* connection,
                                   const char* displayName);
  // ---- Groups, files and text files (system services; STDFUNFiles.cpp) ----

  // Lists of the entries that a file search pattern matches: a folder path
  // (up to the last "/") and a last part where "*" stands for any run of
  // characters and "?" for one, letters matching in any case, "*.*" every
  // name. Every entry is followed by ";"; a name holding ";" is left out;
  // entries come in directory order. A folder that cannot be read, or no
  // match, gives "".
  // The folders, "." and ".." excepted, and the servers' own folders
  // (the receive and replicas folders), which are never groups. Every list
  // of groups (the object model's, the system listener's, the console's)
  // is this one.
  static std::string ListGroups(const char* pattern);
  // Files whose name ends in ".fst" (in any case, as the pattern "*.fst"
  // matches) and does not contain "_ADD_" (companions), without their last
  // four characters: a work file such as "NAME.fst.old" is no findex.
  static std::string ListFindexes(const char* pattern);
  // Files whose name ends in type, in any case, as the pattern "*<type>"
  // matches ("", "*" and ".*" take all): type ".srt" takes "A.SRT", not
  // "A.srt.old"; without the last four characters unless includeExtension
  // is 1 (a name of fewer than four characters is listed whole).
  static std::string ListFiles(const char* pattern, const char* type, int32_t includeExtension);
  // Removes every entry that the pattern matches (folders with their
  // content) and then the pattern's folder itself. A symbolic link is
  // removed as a link, never followed; a pattern folder that is itself a
  // link loses only the link. Raises at the first failure; what was
  // removed before stays removed.
  static int DeleteTree(const char* pattern);
  // Creates the folder path and its subfolders Config, Indexes, Orders and
  // WorkData, each shared as the data folder is (MakeInstallationFolder:
  // its group and setgid bit, mode 0770 whatever the umask). A folder of
  // that name in any letter case that lacks one of them (what a create
  // cut off by a kill leaves) is completed instead, the folders it has
  // shared as new ones are. A complete group, a link or a file of that
  // name, or a missing parent, raises before anything of its own is
  // created or changed.
  static int CreateGroup(const char* path);
  static int DeleteFile(const char* path);
  // Text files: the mark FF FE, then UTF-16 little-endian code units
  // (doc/text_file_format.md). SaveTextFile writes a temporary file beside
  // path, flushes it and renames it over path, reporting every failure; a
  // text holding a password value gets mode 0600, otherwise an existing
  // file keeps its mode and a new one gets 0660, whatever the umask.
  static int SaveTextFile(const char* path, std::u16string_view text);
  // The file's text as the engines read rule files (TextFileToWide,
  // platform/CodePage.h: UTF-16 of either byte order after its mark, UTF-8
  // or Windows-1252), up to its first NUL character. A file that cannot be
  // read as text is refused, naming it, so that no reader of text (nor a
  // masking of the passwords it holds) misreads it: one holding a NUL byte
  // without the UTF-16 byte-order mark, and UTF-16 holding a lone
  // surrogate. A file larger than kMaxTextFileBytes is refused, naming it,
  // before it is read.
  static std::u16string LoadTextFile(const char* path);
  static constexpr uint64_t kMaxTextFileBytes = uint64_t{4} << 20;
  // Checks a rule file of three-token rules and rewrites it in the normal
  // form: "LEFT = RIGHT" or "LEFT - RIGHT" upper-cased, CR LF after each.
  // The file is read as the engines read rule files, bounded as the rule files
  // that the engines read (kMaxRuleFileBytes).
  // The whole text is checked first; a bad rule raises and leaves the file
  // as it was. See doc/text_file_format.md.
  static int CheckRules(const char* fileName);

  // ---- Settings written by clients (system services) ----

  // The browser program for the empty name (the path of xdg-open found on
  // PATH), "" for any other name or when there is none.
  static std::string GetExplorerPath(std::string_view name);
  // Writes the value into the settings file. When there is no settings
  // file nothing is written and nothing reported; a failed write raises.
  static int SetRegistryValue(const char* name, const char* value);

  // Encrypts a stored connection string with the installation's key (home
  // Config folder, created on first use, mode 0600) into "NVX1:" + base64.
  static std::string ObscureString(std::string_view text);
  // The inverse; a text that cannot be decrypted gives "".
  static std::string RevealString(std::string_view text);
};

// Remove leading / trailing blanks (32) of a terminated text of at most
// 1999 characters ("String too long" beyond). A blank-only text stays; the
// right trim never looks at the first character.
void STrimLeft(char* text);
void STrimRight(char* text);
