// The "KeStartPoint" unit: the session of one system-services object, the
// local implementation of every method of Kestrin's `Idb`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/GlobalDefs.h"
#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(KeStartPoint);

class CVadudDatabase;

// CKeStartPoint holds the object's settings (group, data source or
// connection string, data folder, trace flags read when it is built), at
// most one current database object on which plain SQL and catalogue reads
// run, and the end flag of that object's current result. Settings
// operations change the settings; the statement cursor is OpenForSql,
// ExecuteSQLW, the column reads and MoveNext until EOF gives 1,
// CloseSqlCursor, and CloseForSql or Close at the end; GetAllTables and
// GetAllColumns open a catalogue cursor on a new current database object.
// The other operations hand their work to the core library (folders, text
// files, rule files, data sources, desktop database files, settings and the
// trace level).
//
// Ownership: owns its settings and its current database object (released by
// Close, TestConnection, its successor or the destructor). One thread at a
// time. Every operation returns 0 or raises: its own
// CKeStartPointException, any other CException wrapped behind the
// operation's method word, anything else as CKeStartPointUnknownException.
// A cursor operation without a current database object, and a column
// outside the last result, raise a session error.
class CKeStartPoint {
 public:
  // The trace levels SetTraceLevel accepts.
  static constexpr int32_t kMinTraceLevel = 0;
  static constexpr int32_t kMaxTraceLevel = 3;

  CKeStartPoint();
  CKeStartPoint(const CKeStartPoint&) = delete;
  CKeStartPoint& operator=(const CKeStartPoint&) = delete;
  ~CKeStartPoint();

  // ---- Settings ----
  int SetUser(const char* group);
  int Connect(const char* dsn, const char* uid, const char* pwd);
  int SetConnectString(const char* connectionString, const char* displayName);
  int SetDataPath(const char* path);
  // The folder of a patPathEnum kind, ending in "/"; "" for another kind.
  int GetDataPath(int32_t kind, std::string& text);
  int GetVersion(std::string& text);

  // ---- Statement cursor ----
  int OpenForSql();
  int ExecuteSQLW(const char16_t* sql, int32_t& columns);
  int GetColVal(int32_t n, CValue& value);
  int GetColName(int32_t n, std::string& text);
  int GetColType(int32_t n, int32_t& type);
  int GetColSize(int32_t n, int32_t& size);
  int MoveNext();
  int get_EOF(int32_t& end) const;
  int CloseSqlCursor();
  int CloseForSql();
  int Close();
  int TestConnection(int32_t& result);

  // ---- Catalogue cursor ----
  int GetAllTables();
  int GetTableInfo(int32_t n, std::string& text);
  int GetAllColumns(const char* table);
  int GetColumnInfo(int32_t n, std::string& text);

  // ---- Handed on ----
  int GetSkmKey(const char* name, std::string& text);
  int SetSkmKey(const char* name, const char* value);
  int GetExplorePath(const char* name, std::string& text);
  int GetTraceLevel(int32_t& level);
  // Refuses a level outside kMinTraceLevel to kMaxTraceLevel.
  int SetTraceLevel(int32_t level);
  int CheckRules(const char* fileName);
  int GetAllGroups(const char* pattern, std::string& text);
  int GetAllFindexes(const char* pattern, std::string& text);
  int GetAllFiles(const char* pattern, const char* type, int32_t IncludeFileExtention,
                  std::string& text);
  // Refuses a name that is not a plain name (no path separator, "..",
  // control character) before anything is removed.
  int DeleteGroup(const char* groupName);
  // The group folder that DeleteGroup removes: data folder + groupName.
  int GroupFolder(const char* groupName, std::string& folder);
  int CreateGroup(const char* path);
  int KeDeleteFile(const char* path);
  int SaveText(const char* path, const char16_t* text);
  int LoadText(const char* path, std::u16string& text);
  int GetAllDSNAndDrivers(std::string& text, int32_t type);
  int DoAccessOperation(const char* path, int32_t operation);
  int BuildPackage();

 private:
  // The current database object; raises when there is none.
  CVadudDatabase& Current(const char* method);
  // Releases the current database object and makes a new one on the
  // settings.
  CVadudDatabase& Renew();

  int32_t end_flag_ = 1;
  std::unique_ptr<CGlobalDefs> settings_;
  std::unique_ptr<CVadudDatabase> database_;
};
