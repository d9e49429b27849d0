// The "DemoSetup" unit: the embedded default installation that the demo
// builds in a folder of the user's, so that it runs with no manual steps.
//
// Layout below the demo folder:
//   registry.conf   the settings file: "home", "path" and "lock_folder"
//   home/           the home folder and its sub-folders (System, Log, ...)
//   data/PUBLIC/    the data folder's default group and its sub-folders
//   locks/          the lock folder
//   odbc/           odbcinst.ini (the SQLite ODBC driver, as kDemoDriver and
//                   as kFileDriver) and odbc.ini (the data source
//                   kDemoDataSource on corpus.db)
//   corpus.db       the SQLite database of the corpus
#pragma once

#include <string>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(DemoSetup);

inline constexpr char kDemoDataSource[] = "NVXDEMO";
inline constexpr char kDemoDriver[] = "NvxDemoSQLite3";
// The driver name of database-file connections ("Driver=SQLite3;Database=...;"),
// which the console's data source dialog and the default data store use.
inline constexpr char kFileDriver[] = "SQLite3";

// The paths of one demo installation.
struct CDemoLayout {
  std::string root;
  std::string registry;
  std::string home;
  std::string data;
  std::string locks;
  std::string odbc_folder;
  std::string odbcinst_ini;
  std::string odbc_ini;
  std::string database;
};

// The layout below root (a folder path without a trailing "/").
CDemoLayout DemoLayout(const std::string& root);

// NORVEX_DEMO_DIR when set and not empty, else
// $HOME/.local/share/norvex-demo; raises when neither names a folder.
std::string DefaultDemoFolder();

// The SQLite ODBC driver library of the machine; raises naming the Debian
// package to install when there is none.
std::string FindSqliteDriver();

// Creates what is missing of the layout and points this process at it
// (NORVEX_REGISTRY, ODBCSYSINI, ODBCINI): the folders, the settings values
// (other values of an existing settings file are kept), the group PUBLIC
// with the sub-folders of every data path kind, the home folder's
// sub-folders, and both ini files, written anew with mode 0600 and moved
// into place. Running it again on the same folder gives the same
// installation. Call it before the process's first ODBC call. Raises
// CDemoSetupException naming the path that could not be made.
void PrepareDemoInstall(const CDemoLayout& layout, const std::string& sqlite_driver);

// The ODBC connection string of the demo data source.
std::string DemoConnectionString();
