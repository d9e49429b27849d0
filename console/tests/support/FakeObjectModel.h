#pragma once
// CFakeObjectModel stands in for the object model in the console's tests
// and in the window pictures: an installation held in memory (servers, each
// with groups, each with findexes and orders and their stored information),
// scripted answers (connection tests, failures of any method by name,
// execution events delivered one per Tick) and a log of the calls the
// console made, one line per call ("SetServer Local Host").
//
// Collections behave as the console relies on: servers, groups, findexes
// and orders are found by name without regard to letter case; the groups of
// the current server are read at the first Groups() after a change of
// server and then kept; a remote server marked unreachable fails SetServer
// after storing it; a SET GROUP run blocking fails with error 41 for a
// group that the current server lacks. The model owns its data;
// handed-out objects share it.
// Window thread only.
#include "console/shell/ObjectModel.h"
#include "console/shell/ObjectModelError.h"

#include <QMap>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace console_test {

using namespace console;

struct CFakeItemData {
  QString name;
  // Stored information by property name ("TableName", "IndexColumns",
  // "UsesSQLAsTable" as "1", "BuildTime", ...); missing ones read "".
  std::map<QString, QString> info;
};

struct CFakeGroupData {
  QString name;
  std::deque<CFakeItemData> indexes;
  std::deque<CFakeItemData> orders;
};

struct CFakeServerData {
  QString alias;
  QString host;
  bool local = false;
  bool reachable = true;
  std::deque<CFakeGroupData> groups;
};

// One scripted execution event, delivered by Tick(); an end names the
// statement given, or the last one started without blocking.
struct CFakeEvent {
  enum Kind { Percent, Done, Error } kind;
  int percent = 0;
  bool successful = true;
  QString message;
  QString command;

  static CFakeEvent PercentDone(int percent) { return {Percent, percent, true, {}, {}}; }
  static CFakeEvent Finished(const QString& command = {}) { return {Done, 0, true, {}, command}; }
  static CFakeEvent Failed(const QString& message, const QString& command = {}) {
    return {Error, 0, false, message, command};
  }
};

// One table of the fake database: its name as listed ("owner.table" when
// it has an owner) and its columns in catalogue order.
struct CFakeTableData {
  QString name;
  std::vector<std::pair<QString, bool>> columns;  // name, numeric
};

// Rows handed out as a page: field names and, per row, the cells (a cell
// std::nullopt reads as null).
struct CFakeRows {
  QStringList names;
  std::vector<std::vector<std::optional<QString>>> rows;
};

// One data source name of the fake ODBC set-up.
struct CFakeDataSourceData {
  QString name;
  QString driver;
  nvxDBTypes type = dbNotSupported;
  nvxDBTypes base_type = dbDefault;
  nvxDSNTypes kind = dsnSystem;
};

struct CFakeState;

class CFakeObjectModel : public IObjectModel {
 public:
  CFakeObjectModel();
  ~CFakeObjectModel() override;

  // The installation: "Local Host" with the group PUBLIC exists from the
  // start. Adding returns the data to fill in.
  CFakeServerData& AddServer(const QString& alias, const QString& host, bool reachable = true);
  CFakeServerData& LocalServer();
  CFakeGroupData& AddGroup(CFakeServerData& server, const QString& name);
  static CFakeItemData& AddIndex(CFakeGroupData& group, const QString& name,
                                 std::map<QString, QString> info = {});
  static CFakeItemData& AddOrder(CFakeGroupData& group, const QString& name,
                                 std::map<QString, QString> info = {});
  // The sample installation of the window tests and pictures: PUBLIC with
  // the findexes PACKAGES and NEWS_SQL (built from a SELECT, with a build
  // time that is no date) and the order BY_NAME, a second local group
  // "Archive", the remote server "Build Server" with the groups PUBLIC and
  // "Night", and the unreachable server "Down"; the tables PACKAGES (key
  // ID), main.NEWS (numeric columns ID and "s") and AUTHORS (no numeric
  // column).
  void AddSampleInstallation();
  // The database behind the connection: its tables in catalogue order.
  void AddTable(CFakeTableData table);
  // A data source name; listings of its kind (and of dsnAll) show it after
  // the entry "(None)".
  void AddDataSourceName(CFakeDataSourceData source);
  // What the next plain SQL of ADOConnection returns (each call takes one;
  // without one the call fails), and what the next search statement
  // returns: a recordset with that total and page (no page when rows is
  // null).
  void QueueDirectRows(CFakeRows rows);
  void QueueSearchResult(qint64 total, std::optional<CFakeRows> rows);

  // Scripted answers.
  void SetTestDBConnection(bool works);          // every later test answers so
  void QueueTestDBConnection(std::vector<bool> answers);  // before the default
  void Fail(const QString& method, const CObjectModelError& error);  // every call
  void Heal(const QString& method);
  void QueueEvents(std::vector<CFakeEvent> events);
  // Delivers the next queued event as the connection's polling would; an
  // error is followed at once by Done(false). False when none is queued.
  bool Tick();

  // The calls made so far; ClearLog forgets them.
  const QStringList& Log() const;
  int CountLog(const QString& line) const;
  void ClearLog();

  // Makes every GetPath answer that real folder (with "/" appended), for
  // tests of files that others than the system object read.
  void SetPathRoot(const QString& folder);

  // The connection made by NewConnection (null before).
  IConnection* Connection();

  std::shared_ptr<IConnection> NewConnection() override;
  std::shared_ptr<IServer> NewServer() override;
  bool SQLReturnsRecords(const QString& statement) override;
  // CONNECT dsn [user|EMPTY [password|EMPTY]], SET CONNECTIONSTRING text
  // (double quotes around it dropped; the display name is the DSN pair's
  // value upper-cased, else "No Display Name") and SET GROUP name (upper-
  // cased), words split at blanks; a CONNECT or SET without its value
  // throws error 13.
  std::optional<CSettingStatement> ReadSettingStatement(const QString& statement) override;

 private:
  std::shared_ptr<CFakeState> state_;
};

}  // namespace console_test
