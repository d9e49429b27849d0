// The "nvxConnection" unit: the root object of the object model, through
// which programs and the console drive every engine, and the listener
// interface of its events. The first connection that a user's own program
// creates starts the process as the system's programs start
// (core/connection/ProgramStart.h): a UTF-8 character type unless the
// program set one, so that text is read alike whatever the locale it was
// started with, and the masking of every error record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/Idb.h"
#include "flexdata/Idb.h"
#include "objectmodel/Ado.h"
#include "objectmodel/nvxError.h"
#include "objectmodel/nvxServer.h"
#include "objectmodel/nvxTimer.h"
#include "platform/ComStatus.h"
#include "search/Idb.h"
#include "system/Idb.h"

class nvxDataSourceNames;
class nvxGroups;
class nvxRecordset;
class nvxServers;
class nvxTables;

enum nvxDBTypes : int32_t {
  dbtMSAccess = 1,
  dbtFoxPro = 2,
  dbtOracle = 3,
  dbtSQLServer = 4,
  dbtDefault = 5,
  dbtNotSupported = 6,
};

// The events of a connection, in their order. A listener overrides those
// it wants; every call comes on the connection's own thread, from the
// member that caused it or from a tick of the connection's timer. What a
// listener throws passes to that member's caller (or to whoever made the
// timer tick).
class nvxConnectionEvents {
 public:
  virtual ~nvxConnectionEvents() = default;
  virtual void ExecutionPercentDone(int16_t /*Percent*/) {}
  virtual void ExecutionDone(bool /*Successful*/, const std::u16string& /*Command*/) {}
  virtual void ExecutionError(const std::u16string& /*ErrorMessage*/,
                              const std::u16string& /*Command*/) {}
  virtual void ConnectionChange(const std::u16string& /*NewConnectionString*/,
                                const std::u16string& /*NewConnectionDisplayName*/) {}
  // NewServer: the new server's Host.
  virtual void ServerChange(const std::u16string& /*NewServer*/) {}
  virtual void GroupChange(const std::u16string& /*NewGroup*/) {}
};

// nvxConnection holds one current server, one database connection string
// (or a data source name, user and password), one current group and one
// data path, and the engine objects that do the work: a command object
// ("Sarnic.db"), a search object ("Norvex.db") and two system objects
// ("Kestrin.db"), one that follows the current server and one that always
// works on this machine. Each is created by ProgID through the class
// registry at its first read and configured from the connection's
// settings; a later change of server, connection string, group or data
// path is pushed at once to the objects that exist, in the order system,
// command, search (the local system object takes none). An engine object
// whose configuring or pushed call fails is released, so that the next
// read creates and configures it anew, and the failure reaches the caller.
//
// Search statements run in a new nvxRecordset; all other statements go to
// the command object, blocking or in the background. Background statements
// are polled every 1000 ms by the connection's timer, which raises
// ExecutionPercentDone, ExecutionDone and ExecutionError. Each background
// statement runs on a command object that runs no other: the connection's
// own when it is free, else a new one configured as the connection's. The
// polling asks each statement's object and holds it until the statement
// ends: a push that fails meanwhile releases the connection's object at once
// (the next read creates a new one) without waiting for the statement, and
// the statement's end is reported as it happened. At each tick, every
// statement that has ended raises its own ExecutionError and
// ExecutionDone(False), or ExecutionDone(True), with its own text, in the
// order the statements started; then, while some still run, one
// ExecutionPercentDone gives the least progress among them. The timer
// stops when none runs. A tick that comes while the events of the last one
// are still being raised (a listener in a nested event loop) does nothing.
// The default timer ticks only while the owner pumps it (ProcessEvents,
// WaitForExecution).
//
// Ownership: shared by std::shared_ptr (create with Create); owns its
// engine objects, its ADO connection, its server and its timer; listeners
// are borrowed and must be removed (Unadvise) before they die. The
// connection, everything it creates and its listeners live on one thread;
// no other thread calls an engine object. Members throw nvxException: the
// object model's own errors, or an engine failure unchanged. The password
// is handed to the engines and the ADO connection and shown by the
// ConnectionString Get; it never goes into an error text.
// Registered as "Halmora.nvxConnection".
//
// Names: a property is read by its own name (GroupName()) and written by
// Set<name> (SetGroupName); the events interface nvxConnectionEvents
// stands for the connection's outgoing event interface.
class nvxConnection : public ComObject, public std::enable_shared_from_this<nvxConnection> {
 public:
  // The polling interval of a background statement.
  static constexpr int32_t kPollMilliseconds = 1000;

  // A connection whose timer is timer, or an nvxPumpedTimer when null.
  static std::shared_ptr<nvxConnection> Create(std::unique_ptr<nvxTimer> timer = nullptr);
  ~nvxConnection() override;
  nvxConnection(const nvxConnection&) = delete;
  nvxConnection& operator=(const nvxConnection&) = delete;

  // ---- Events and the timer ----
  // Requires: listener != nullptr. Adding one twice calls it twice.
  void Advise(nvxConnectionEvents* listener);
  void Unadvise(nvxConnectionEvents* listener);
  nvxTimer& Timer() { return *timer_; }
  // With the default timer: runs its ticks for the given time. With
  // another kind of timer these only report (its owner makes it tick).
  void ProcessEvents(std::chrono::milliseconds time);
  // Runs ticks until every background statement is done or the time is
  // spent; true when no background statement is running any more.
  bool WaitForExecution(std::chrono::milliseconds time);

  // ---- Properties and methods ----
  // "5.0".
  std::u16string Version() const;
  const std::u16string& DataPath() const { return data_path_; }
  // Stores the path; a non-empty one is pushed (SetDataPath). No event.
  void SetDataPath(const std::u16string& value);
  // "Local Host".
  std::u16string LocalMachine() const;

  // The ADO connection on the translated connection string, opened; it is
  // reopened when the translated string (or, for "Default", the data path
  // or group) changed or the connection is closed. Opening failures pass on.
  std::shared_ptr<ado::Connection> ADOConnection();
  // Stores connection and copies its connection string into the stored
  // one (the data source name stays, nothing is pushed, no event).
  void SetADOConnection(std::shared_ptr<ado::Connection> connection);

  // SetServer(NewServer, NewServerAlias); GroupName when NewGroupName is
  // not empty; the display name; ConnectionString.
  void SetConnection(const std::u16string& NewConnectionString,
                     const std::u16string& NewConnectionDisplayName = u"",
                     const std::u16string& NewGroupName = u"",
                     const std::u16string& NewServer = u"",
                     const std::u16string& NewServerAlias = u"");
  // With a data source name: the string DataSourceConnectionString
  // (core/GlobalDefs.h) makes of it, the user and the password, as a
  // CONNECT statement's; it is then also the stored string. Else the
  // stored string.
  std::u16string ConnectionString();
  // Stores the string, clears the data source name, pushes the connection
  // (SetDBConnectionString) and raises ConnectionChange.
  void SetConnectionString(const std::u16string& value);
  // Remote mode: the connection becomes the one saved with a findex
  // (orders false) or an order of group on the server, which the server's
  // sessions read and use themselves (core/data/ItemConnection.h), so that the
  // saved password never reaches this machine. masked (the saved string
  // with its passwords masked) becomes the stored string and display_name
  // the display name; the data source name is cleared; engine objects that
  // exist now or later connect through the item (an object that cannot is
  // given the masked string); ConnectionChange is raised. Any later change
  // of the connection or of the server ends it. When a server refuses it,
  // the connection before is set again and the refusal passes on.
  void UseServerItemConnection(bool orders, const std::u16string& group,
                               const std::u16string& name, const std::u16string& masked,
                               const std::u16string& display_name);
  // ConnectionString with every "[NORVEX_HOME]\" (exact case) replaced by
  // the home folder of the current server's system object.
  std::u16string ConnectionStringTranslated();
  // "[No Connection]" with neither a data source name nor a connection
  // string; else the stored name or "No Display Name".
  std::u16string ConnectionDisplayName() const;
  // Stores the name only.
  void SetConnectionDisplayName(const std::u16string& value) { display_name_ = value; }
  const std::u16string& DSN() const { return dsn_; }
  const std::u16string& UID() const { return uid_; }
  const std::u16string& PWD() const { return pwd_; }
  // Each stores the value and pushes the connection as SetConnectionString.
  void SetDSN(const std::u16string& value);
  void SetUID(const std::u16string& value);
  void SetPWD(const std::u16string& value);
  // The Get returns DatabaseType; the Let is kept but never read.
  nvxDBTypes DatabaseBaseType() const { return database_type_; }
  void SetDatabaseBaseType(nvxDBTypes value) { base_type_ = value; }
  nvxDBTypes DatabaseType() const { return database_type_; }
  void SetDatabaseType(nvxDBTypes value) { database_type_ = value; }
  // The stored group, or "Public" when it is empty.
  std::u16string GroupName() const;
  // Stores the name as given and pushes it as given (an empty name is
  // sent empty: setuser, SetGroup); raises GroupChange.
  void SetGroupName(const std::u16string& value);

  // Both empty: the local machine becomes the server; HostName only: a new
  // remote entry of that host. ServerAlias only: the entry of that alias in
  // Servers, and an alias not in the list raises 7006. Both given: nothing
  // changes.
  void SetServer(const std::u16string& HostName = u"", const std::u16string& ServerAlias = u"");
  const std::shared_ptr<nvxServer>& Server() const { return server_; }
  // When the current server is remote, the existing engine objects are
  // disconnected; the server is stored; when the new one is remote, they
  // are connected to its Host; the cached groups, tables and data source
  // names are dropped; ServerChange is raised.
  // Requires: server != nullptr (else kErrInvalidArgument).
  void SetServer(std::shared_ptr<nvxServer> server);

  // ---- Collections, created and filled on first use and then kept ----
  // The groups of the current server (dropped when the server changes).
  std::shared_ptr<nvxGroups> Groups();
  // The tables of the database (dropped when the connection or the server
  // changes).
  std::shared_ptr<nvxTables> Tables();
  // The server list of this machine.
  std::shared_ptr<nvxServers> Servers();
  // The data source names of the current server, of DSNType (0 all, 1
  // system, 2 user: nvxDSNTypes); filled again only when DSNType differs
  // from the kept collection's. Names met twice fill it all the same and
  // then raise warning 8000 (through nvxError's ReRaise); a later call of
  // the same kind returns it without the warning. An engine failure passes
  // on as itself and keeps nothing.
  std::shared_ptr<nvxDataSourceNames> GetDataSourceNames(int32_t DSNType = 0);

  // The engine objects, created and configured on first read.
  std::shared_ptr<kestrin::Idb> APISystemLocal();
  std::shared_ptr<kestrin::Idb> APISystem();
  std::shared_ptr<dravel::Idb> APIFlex();
  std::shared_ptr<norvex::Idb> APISearch();
  std::shared_ptr<::Idb> APIBuilder();
  // A new command object configured as APIBuilder's would be, but on
  // connection_string and display_name (an item's saved connection) and in
  // group; the connection's own objects, settings and events are untouched.
  // Configuring failures pass on (the object is then released).
  std::shared_ptr<::Idb> NewBuilderOn(const std::u16string& connection_string,
                                      const std::u16string& display_name,
                                      const std::u16string& group);
  // Remote mode: a new command object configured as APIBuilder's would be,
  // in group, connected by the server with the connection saved with the
  // item (core/data/ItemConnection.h).
  std::shared_ptr<::Idb> NewBuilderOnServerItem(bool orders, const std::u16string& group,
                                                const std::u16string& name);

  // Close on the search object, when it exists.
  void CloseConnection();
  // Classifies the statement (an invalid one raises 7001 and runs
  // nothing). A search runs in a new recordset, which is returned; any
  // other statement runs on the command object and null is returned; with
  // Blocking false it is polled until it ends, beside any other background
  // statement (see above). The statement is passed on as given.
  std::shared_ptr<nvxRecordset> Execute(const std::u16string& NorvexSQL, bool Blocking = true);
  // As Execute, but a search runs on the connection's own search object
  // (a new result set), read back with GetSQL.
  void ExecuteDirect(const std::u16string& NorvexSQL, bool Blocking = true);
  // The SQL of a range of the last search of ExecuteDirect.
  std::u16string GetSQL(int32_t StartIndex = 1, int32_t NumberOfRecords = 100);

 private:
  explicit nvxConnection(std::unique_ptr<nvxTimer> timer);

  // One engine object's configuring calls, in their order.
  template <class Engine>
  std::shared_ptr<Engine> Configure(std::shared_ptr<Engine> object, bool follows_server);
  // An item whose saved connection the server's sessions use.
  struct ServerItem {
    bool orders = false;
    std::u16string group;
    std::u16string name;
  };
  template <class Engine>
  std::shared_ptr<Engine> ConfigureOn(std::shared_ptr<Engine> object, bool follows_server,
                                      const std::u16string& connection,
                                      const std::u16string& display_name,
                                      const std::u16string& group, const ServerItem* item);
  // Connects one engine object: through item when it is given and the
  // object can, else with the string.
  template <class Engine>
  HRESULT ConnectOn(Engine& object, const std::u16string& connection,
                    const std::u16string& display_name, const ServerItem* item);
  // Pushes: call on every existing engine object in the order system,
  // command, flex-data, search (never the local system object); an object
  // whose call fails is released and the first failure is returned.
  template <class Call>
  std::optional<nvxException> PushToEngines(Call call);
  void ApplyConnectionChange();
  void OnTimer();
  bool IsRemote() const { return !server_->IsLocalMachine(); }
  template <class Event>
  void Raise(Event event);

  std::u16string connection_string_;
  // Set while the connection is a server item's (UseServerItemConnection).
  std::optional<ServerItem> server_item_;
  std::u16string display_name_;
  std::u16string dsn_;
  std::u16string uid_;
  std::u16string pwd_;
  nvxDBTypes base_type_ = static_cast<nvxDBTypes>(0);
  nvxDBTypes database_type_ = static_cast<nvxDBTypes>(0);
  std::u16string group_name_;
  std::u16string data_path_;
  std::shared_ptr<nvxServer> server_;
  std::shared_ptr<kestrin::Idb> system_;
  std::shared_ptr<kestrin::Idb> system_local_;
  std::shared_ptr<::Idb> builder_;
  // A background statement being polled and the command object that runs
  // it, held until the statement ends: a failed push that releases
  // builder_ meanwhile neither waits for the statement nor loses its end.
  struct RunningStatement {
    std::shared_ptr<::Idb> object;
    std::u16string command;
  };
  // In start order.
  std::vector<RunningStatement> running_;
  // True while a tick raises its events.
  bool raising_ = false;
  std::shared_ptr<dravel::Idb> flex_;
  std::shared_ptr<norvex::Idb> search_;
  std::shared_ptr<ado::Connection> ado_connection_;
  // What the ADO connection was opened on: the translated string, the
  // data path and the group.
  std::u16string ado_opened_for_;
  std::unique_ptr<nvxTimer> timer_;
  std::vector<nvxConnectionEvents*> listeners_;
  // The collections hold the connection weakly.
  std::shared_ptr<nvxGroups> groups_;
  std::shared_ptr<nvxTables> tables_;
  std::shared_ptr<nvxServers> servers_;
  std::shared_ptr<nvxDataSourceNames> data_source_names_;
};
