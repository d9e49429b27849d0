#pragma once
// The data source dialog without its widgets: what the user chose
// (CDataSourceForm) and what applying it writes into the connection
// (CDataSourcePlan), worked out in full before anything is written, so
// that a failed lookup writes nothing.
//
// A database file here is a SQLite file: its connection string is
// "Driver=SQLite3;Database=<path>;" with the path quoted as ODBC reads it
// back, and its display name the part of the path after the last "/". The
// word "Default" (any case, outer blanks ignored) names the default data
// store. PlanDataSource reads the data source names of the connection and
// throws what the object model throws; the rest is pure.
#include "console/shell/ObjectModel.h"

#include <QString>
#include <optional>

namespace console {

struct CDataSourceForm {
  bool dsn_mode = true;       // the data source layout is shown
  nvxDSNTypes dsn_kind = dsnSystem;
  int dsn_position = -1;      // selected list position; 0 is "(None)"
  QString dsn_text;           // the list's text at that position
  QString uid;
  QString pwd;
  QString existing_file;      // txtExistingAccess
};

struct CDataSourcePlan {
  bool use_dsn = true;
  // Data source branch: the name to set (nothing keeps the connection's).
  std::optional<QString> dsn;
  QString uid, pwd;
  // File branch: the connection string.
  QString connection_string;
  QString display_name;
  nvxDBTypes database_type = dbAccess;
  nvxDBTypes base_type = dbAccess;
};

CDataSourcePlan PlanDataSource(const CDataSourceForm& form, IConnection& connection);
// Writes the plan into the connection in the fixed order.
void ApplyDataSourcePlan(const CDataSourcePlan& plan, IConnection& connection);

// Whether text is the word "Default" (any case, blanks around it), which
// names the default data store.
bool IsDefaultStoreWord(const QString& text);
// The connection string and display name of a database file, or of the
// default data store for the word "Default".
QString FileConnectionString(const QString& path);
QString FileDisplayName(const QString& path);

// The refusal of a new database file name, or empty when it is fine.
QString NewDatabaseFileError(const QString& path);
inline const QString kDatabaseFileFilter = QStringLiteral("MS Access Database (*.mdb)");

}  // namespace console
