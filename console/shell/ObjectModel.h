#pragma once
// The console's view of the object model: the connection, its collections,
// the engine objects it hands out, its recordset and its classifier.
//
// The console reaches the engine only through these interfaces. They cover
// exactly what the console uses of the object model and of the engine
// objects that the connection hands out; the adapter over the object-model
// library implements them as thin forwarding classes, and the scripted fake
// of console/tests/support implements them for the widget tests.
//
// Ownership: every object is handed out as a std::shared_ptr; a collection
// keeps its items alive, and the console may hold an item as long as it
// likes (a removed item only answers with stale data or an error).
// Threads: everything runs on the console's window thread; no interface here
// is safe to share between threads.
// Failures: every method may throw CObjectModelError (ObjectModelError.h):
// the object model's own errors with their numbers 7000 to 7006 and 8000,
// and engine failures with the engine's catalogue number and text.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace console {

// Folder kinds of GetPath that the console asks for.
enum patPathEnum {
  patFullDataPath = 0,
  patFullPathHome = 8,
  patFullPathConfig = 9,
  patFullPathLog = 11,
  patFullPathNorvexConfig = 14,
  patFullPathTasks = 15,
};

// Database kinds of the connection and of a data source name.
enum nvxDBTypes {
  dbAccess = 1, dbFoxPro = 2, dbOracle = 3, dbSQLServer = 4, dbDefault = 5, dbNotSupported = 6,
};

// Value kinds of a findex.
enum nvxIndexTypes {
  idxTypeNone = 0, idxTypeNumeric = 1, idxTypeText = 2, idxTypeDateTime = 3, idxTypeWideText = 4,
};

// Kinds of data source names to list.
enum nvxDSNTypes { dsnAll = 0, dsnSystem = 1, dsnUser = 2 };

// An engine object handed out by the connection (command, search or
// flex-data object): the console asks it only for its version text, which
// the local object answers also when it works for a remote server.
class IEngineObject {
 public:
  virtual ~IEngineObject() = default;
  virtual QString GetVersion() = 0;
};

// A system-services object: APISystem follows the connection's current
// server, APISystemLocal always works on the local machine. Paths end in
// the platform's separator so that file names are appended directly.
class ISystemObject : public IEngineObject {
 public:
  // True only when the connection's database opened and closed again.
  virtual bool TestDBConnection() = 0;
  virtual QString GetPath(patPathEnum kind) = 0;
  // A named installation setting; empty when missing, never an error.
  virtual QString getskmkey(const QString& name) = 0;
  virtual void setskmkey(const QString& name, const QString& value) = 0;
  virtual void SaveText(const QString& path, const QString& text) = 0;
  virtual QString LoadText(const QString& path) = 0;
  virtual void DeleteFile(const QString& path) = 0;
  virtual void CheckRules(const QString& path) = 0;
  virtual int GetTraceLevel() = 0;
  virtual void SetTraceLevel(int level) = 0;
  // operation 1 creates a file database at path, 2 compacts it.
  virtual void DoAccessOperation(const QString& path, int operation) = 0;
};

// One field of the current row of a row page. Type codes: 201 long 8-bit
// text, 203 long wide text, 205 long byte data; any other code is a plain
// value converted to text.
class IField {
 public:
  virtual ~IField() = default;
  virtual QString Name() = 0;
  virtual int Type() = 0;
  virtual qint64 ActualSize() = 0;  // in bytes
  virtual bool IsNull() = 0;
  virtual QString Value() = 0;  // the value as text; only when not null
  // One chunk read of a long field: up to `count` characters (type 203) or
  // bytes (201, 205, returned one character per byte). Throws for null.
  virtual QString GetChunk(qint64 count) = 0;
};

// The rows of one result page, read forward.
class IRowPage {
 public:
  virtual ~IRowPage() = default;
  virtual int FieldCount() = 0;
  virtual IField& Field(int index) = 0;  // Requires: 0 <= index < FieldCount()
  virtual bool EndOfRows() = 0;
  virtual void MoveNext() = 0;
};

// The database connection of the connection's current connection string,
// opened afresh at every read of IConnection::ADOConnection.
class IDatabaseConnection {
 public:
  virtual ~IDatabaseConnection() = default;
  // Runs plain SQL; a statement without rows gives a page without fields.
  virtual std::shared_ptr<IRowPage> Execute(const QString& sql) = 0;
};

// A search result paged through the database.
class IRecordset {
 public:
  virtual ~IRecordset() = default;
  virtual void SetRecordsToDiplay(qint32 count) = 0;
  virtual qint64 TotalRecordCount() = 0;
  virtual qint32 CurrentStartIndex() = 0;
  virtual qint32 CurrentRecordCount() = 0;
  // The rows of the current page; null when the search found nothing.
  virtual std::shared_ptr<IRowPage> ADORecordSet() = 0;
  // The rows of the statement itself over every key the search found (a
  // search without keys runs its statement with a condition that no row
  // passes); null when it gives no row.
  virtual std::shared_ptr<IRowPage> StatementRows() = 0;
  virtual void MoveNextPage() = 0;
  virtual void MovePrevPage() = 0;
};

class IServer {
 public:
  virtual ~IServer() = default;
  virtual QString Host() = 0;
  virtual void SetHost(const QString& host) = 0;
  virtual QString Alias() = 0;
  virtual void SetAlias(const QString& alias) = 0;
  virtual bool IsLocalMachine() = 0;
};

// Servers in collection order, the local machine ("Local Host") first.
class IServers {
 public:
  virtual ~IServers() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IServer> Item(int position) = 0;  // 1-based; 7006 outside
  // By alias, ignoring letter case; 7006 when not registered.
  virtual std::shared_ptr<IServer> Item(const QString& alias) = 0;
  virtual void AddServer(const std::shared_ptr<IServer>& server) = 0;
  // 7003 for the local machine, 7006 for an alias not registered.
  virtual void RemoveServer(const QString& alias) = 0;
};

// What findexes and orders share: stored information read anew on each call.
class IBuiltItem {
 public:
  virtual ~IBuiltItem() = default;
  virtual QString TableName() = 0;
  virtual QString KeyColumn() = 0;
  virtual QString Version() = 0;
  virtual QString ConnectionString() = 0;  // passwords masked
  virtual QString SelectSQL() = 0;
  virtual QString ConnectionDisplayName() = 0;
  virtual bool UsesSQLAsTable() = 0;
  virtual QString BuildTime() = 0;  // "Y-M-D H:M:S" as stored
  virtual bool HasConnectionString() = 0;
  // The connection takes the item's saved connection string whole (read by
  // the object model through a call that nothing displays) and its display
  // name; false, and nothing changes, when the item saves none.
  virtual bool UseSavedConnection() = 0;
};

class IIndex : public IBuiltItem {
 public:
  virtual QString IndexName() = 0;  // as listed; no engine request
  // Entries separated by ",", each a column optionally followed by "#" and
  // its weight, as stored.
  virtual QString IndexColumns() = 0;
  virtual QString IndexTypeName() = 0;
  virtual qint32 WordCount() = 0;
  virtual qint32 KeyCount() = 0;
  virtual QString Separators() = 0;
  virtual bool SupportsScore() = 0;
  virtual qint32 DistinctWordCount() = 0;
  virtual bool SupportsPhrases() = 0;
  virtual qint32 FracmentationLevel() = 0;
  virtual bool UsesStemming() = 0;
  virtual nvxIndexTypes IndexType() = 0;
  virtual QString ScriptIndexUpdate(bool rebuild, bool blocking) = 0;
};

class IOrder : public IBuiltItem {
 public:
  virtual QString OrderName() = 0;
  virtual QString OrderColumns() = 0;  // as stored
  virtual QString OrderTypeName() = 0;
  virtual QString ScriptOrderUpdate(bool rebuild, bool blocking) = 0;
};

// Findexes of one group in the engine's listing order; names ignore case.
class IIndexes {
 public:
  virtual ~IIndexes() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IIndex> Item(int position) = 0;  // 1-based
  virtual std::shared_ptr<IIndex> Item(const QString& name) = 0;  // 7004
  virtual void Refresh() = 0;
  virtual void DeleteIndex(const QString& name) = 0;  // 7004
};

class IOrders {
 public:
  virtual ~IOrders() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IOrder> Item(int position) = 0;
  virtual std::shared_ptr<IOrder> Item(const QString& name) = 0;  // 7005
  virtual void Refresh() = 0;
  virtual void DeleteOrder(const QString& name) = 0;  // 7005
};

class IGroup {
 public:
  virtual ~IGroup() = default;
  virtual QString GroupName() = 0;  // as the engine listed it
  virtual std::shared_ptr<IIndexes> Indexes() = 0;
  virtual std::shared_ptr<IOrders> Orders() = 0;
  virtual bool HasAllConnectionStrings() = 0;
  virtual QString ScriptItemsCreate(bool blocking) = 0;
};

// Groups of the current server; "PUBLIC" and "Public" are one group.
class IGroups {
 public:
  virtual ~IGroups() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IGroup> Item(int position) = 0;
  virtual std::shared_ptr<IGroup> Item(const QString& name) = 0;
  virtual void CreateGroup(const QString& name) = 0;
  virtual void RemoveGroup(const QString& name) = 0;  // 7002 for the public group
};

class IColumn {
 public:
  virtual ~IColumn() = default;
  virtual QString ColumnName() = 0;
  virtual bool IsNumeric() = 0;
};

class IColumns {
 public:
  virtual ~IColumns() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IColumn> Item(int position) = 0;
};

class ITable {
 public:
  virtual ~ITable() = default;
  virtual QString TableName() = 0;  // "owner.table" when the database names an owner
  virtual std::shared_ptr<IColumns> Columns() = 0;
};

class ITables {
 public:
  virtual ~ITables() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<ITable> Item(int position) = 0;
  virtual std::shared_ptr<ITable> Item(const QString& name) = 0;
};

class IDataSourceName {
 public:
  virtual ~IDataSourceName() = default;
  virtual QString DataSourceName() = 0;
  virtual QString Driver() = 0;
  virtual nvxDBTypes DatabaseType() = 0;
  virtual nvxDBTypes DatabaseBaseType() = 0;
};

// After a fill the first entry is "(None)"; names ignore case.
class IDataSourceNames {
 public:
  virtual ~IDataSourceNames() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IDataSourceName> Item(int position) = 0;
  virtual std::shared_ptr<IDataSourceName> Item(const QString& name) = 0;
};

// The connection's events as Qt signals, delivered on the window thread.
// The adapter drives the object model's polling timer with a QTimer and
// emits these from the object model's listener calls. A failed statement
// gives ExecutionError and then at once ExecutionDone(false); the polling
// stops before either is emitted, so a handler that shows a modal box sees
// no further tick of the same statement.
class CConnectionSignals : public QObject {
  Q_OBJECT
 signals:
  void ExecutionPercentDone(int percent_done);
  void ExecutionDone(bool successful, const QString& command);
  void ExecutionError(const QString& error_message, const QString& command);
  void ConnectionChange(const QString& new_connection_string,
                        const QString& new_connection_display_name);
  void ServerChange();
  void GroupChange();
};

// The object model's root object.
class IConnection {
 public:
  virtual ~IConnection() = default;
  virtual CConnectionSignals& Signals() = 0;

  virtual QString ConnectionString() = 0;
  virtual void SetConnectionString(const QString& text) = 0;
  virtual QString DSN() = 0;
  virtual void SetDSN(const QString& name) = 0;
  virtual QString UID() = 0;
  virtual void SetUID(const QString& user) = 0;
  virtual QString PWD() = 0;
  virtual void SetPWD(const QString& password) = 0;
  // "[No Connection]" while nothing is set.
  virtual QString ConnectionDisplayName() = 0;
  virtual void SetConnectionDisplayName(const QString& name) = 0;
  virtual void SetDatabaseType(nvxDBTypes type) = 0;
  // Stored and never read back: DatabaseBaseType gives the value last
  // stored through SetDatabaseType.
  virtual void SetDatabaseBaseType(nvxDBTypes type) = 0;
  virtual nvxDBTypes DatabaseBaseType() = 0;

  // "Public" while no group is set.
  virtual QString GroupName() = 0;
  virtual void SetGroupName(const QString& name) = 0;
  virtual std::shared_ptr<IServer> Server() = 0;
  // A failed connect throws; the new server is then stored already.
  virtual void SetServer(const std::shared_ptr<IServer>& server) = 0;

  virtual std::shared_ptr<IServers> Servers() = 0;
  virtual std::shared_ptr<IGroups> Groups() = 0;
  virtual std::shared_ptr<ITables> Tables() = 0;
  // May throw 8000 after filling; a second call of the same kind does not.
  virtual std::shared_ptr<IDataSourceNames> GetDataSourceNames(nvxDSNTypes type) = 0;

  // Each call may make a new object: keep the pointer while the object is
  // used (a reference taken from the temporary dangles).
  virtual std::shared_ptr<ISystemObject> APISystem() = 0;
  virtual std::shared_ptr<ISystemObject> APISystemLocal() = 0;
  virtual std::shared_ptr<IEngineObject> APIBuilder() = 0;
  virtual std::shared_ptr<IEngineObject> APISearch() = 0;
  virtual std::shared_ptr<IEngineObject> APIFlex() = 0;
  virtual std::shared_ptr<IDatabaseConnection> ADOConnection() = 0;
  virtual QString Version() = 0;

  // Search statements return a recordset (and may change `statement`);
  // build statements return null and, without blocking, start the polling
  // that raises the execution signals. 7001 for no valid statement.
  virtual std::shared_ptr<IRecordset> Execute(QString& statement, bool blocking) = 0;
};

// What a CONNECT, SET CONNECTIONSTRING or SET GROUP statement sets.
struct CSettingStatement {
  enum class Kind { kConnect, kConnectionString, kGroup };
  Kind kind = Kind::kConnect;
  // CONNECT: the data source, user and password.
  QString dsn;
  QString uid;
  QString pwd;
  // SET CONNECTIONSTRING: the string as typed and the display name that
  // the command server makes from its pairs ("No Display Name" when they
  // name no data source or database).
  QString connection_string;
  QString display_name;
  // SET GROUP: the group.
  QString group;

  // Whether it sets the connection (CONNECT, SET CONNECTIONSTRING).
  bool Connects() const { return kind != Kind::kGroup; }
};

// The creatable objects of the object model.
class IObjectModel {
 public:
  virtual ~IObjectModel() = default;
  virtual std::shared_ptr<IConnection> NewConnection() = 0;
  virtual std::shared_ptr<IServer> NewServer() = 0;  // not the local machine
  // True when the statement returns rows (a SELECT of at least two words).
  virtual bool SQLReturnsRecords(const QString& statement) = 0;
  // What a CONNECT, SET CONNECTIONSTRING or SET GROUP statement sets,
  // read as the command server reads it (the data source and the group
  // upper-cased, EMPTY for an empty user or password); nullopt for any
  // other statement. A CONNECT or SET statement that does not read throws
  // the command server's error; one beside other statements on its line
  // (cut at ";" as the command server cuts) throws 7001.
  virtual std::optional<CSettingStatement> ReadSettingStatement(const QString& statement) = 0;
};

}  // namespace console
