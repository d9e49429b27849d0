/*
 * Connects the object model's caller to the engines. Engine objects of each kind (system, builder,
 * flex, search) are created on first use and set up with the current server, data path, connection
 * and group. Later changes to the connection, group or server are pushed to the objects already
 * made, except the local system object. An object that fails a push is dropped, so it is made anew
 * on its next use, and listeners hear of the change before the first failure is thrown.
 * Non-blocking statements are kept in running_ and polled by the timer, which reports their end
 * and progress as events. The collections and the ADO connection are built on first request and
 * are reset or reopened when the settings they rest on change.
 */
#include "objectmodel/nvxConnection.h"

#include <algorithm>
#include <utility>

#include "core/GlobalDefs.h"
#include "core/connection/ProgramStart.h"
#include "core/data/ItemConnection.h"
#include "objectmodel/ObjectModelInternal.h"
#include "objectmodel/nvxDataSourceNames.h"
#include "objectmodel/nvxError.h"
#include "objectmodel/nvxGroups.h"
#include "objectmodel/nvxRecordset.h"
#include "objectmodel/nvxServers.h"
#include "objectmodel/nvxTables.h"
#include "objectmodel/nvxUtilities.h"
#include "platform/CodePage.h"

namespace {

constexpr const char16_t* kPublicGroupName = nvxGroups::kPublicGroupName;
// The prefix that ConnectionStringTranslated replaces with the engines' home path; the trailing
// backslash is part of what is replaced.
constexpr char16_t kHomeTokenText[] = u"[NORVEX_HOME]\\";

// An engine object of the class registered under progid.
template <class Engine>
std::shared_ptr<Engine> CreateEngine(const char* progid) {
  // A null object, when no class is registered under progid, raises kErrCannotCreateObject naming
  // the progid.
  std::shared_ptr<Engine> object = CreateObject<Engine>(progid);
  if (!object) RaiseRuntimeError(kErrCannotCreateObject, AnsiToWide(progid));
  return object;
}

// The configuring calls of each kind of engine object.
HRESULT SetConnectionOn(kestrin::Idb& o, const std::u16string& s, const std::u16string& n) {
  // The overload is chosen by the engine's static type, so each configuring template below
  // compiles against the right interface.
  return o.SetDBConnectionString(s, n);
}
HRESULT SetConnectionOn(::Idb& o, const std::u16string& s, const std::u16string& n) {
  return o.SetDBConnectionString(s, n);
}
HRESULT SetConnectionOn(dravel::Idb& o, const std::u16string& s, const std::u16string& n) {
  return o.SetDBConnectionString(s, n);
}
// The search object takes no connection string.
HRESULT SetConnectionOn(norvex::Idb&, const std::u16string&, const std::u16string&) { return S_OK; }
// The kestrin system object takes its group through setuser; the others take it through SetGroup.
HRESULT SetGroupOn(kestrin::Idb& o, const std::u16string& group) { return o.setuser(group); }
HRESULT SetGroupOn(::Idb& o, const std::u16string& group) { return o.SetGroup(group); }
HRESULT SetGroupOn(dravel::Idb& o, const std::u16string& group) { return o.SetGroup(group); }
HRESULT SetGroupOn(norvex::Idb& o, const std::u16string& group) { return o.SetGroup(group); }

using objectmodel_internal::ReplaceAll;

}  // namespace

// With no timer given, a pumped timer is used, which ticks only inside ProcessEvents or
// WaitForExecution. The object is always held by a shared_ptr because collections and recordsets
// are given shared_from_this().
std::shared_ptr<nvxConnection> nvxConnection::Create(std::unique_ptr<nvxTimer> timer) {
  if (!timer) timer = std::make_unique<nvxPumpedTimer>();
  return std::shared_ptr<nvxConnection>(new nvxConnection(std::move(timer)));
}

nvxConnection::nvxConnection(std::unique_ptr<nvxTimer> timer)
    : server_(std::make_shared<nvxServer>()), timer_(std::move(timer)) {
  // The object model's entry in a user's own program: the process starts as
  // our programs start (core/connection/ProgramStart.h).
  StartInUserProgram();
  // The connection starts on this machine, with the timer stopped at interval 0 until a background
  // statement starts (ExecuteDirect).
  server_->SetIsLocalMachine(true);
  timer_->SetEnabled(false);
  timer_->SetInterval(0);
  timer_->SetTimerHandler([this] { OnTimer(); });
}

// The timer is stopped and its handler, which captures this, is cleared first, so no tick reaches
// a half-destroyed object.
nvxConnection::~nvxConnection() {
  timer_->SetEnabled(false);
  timer_->SetTimerHandler({});
  if (ado_connection_) {
    try {
      ado_connection_->Close();
    } catch (...) {
      // Errors are ignored from here on.
    }
  }
}

// ---- Events and the timer ---------------------------------------------------

void nvxConnection::Advise(nvxConnectionEvents* listener) { listeners_.push_back(listener); }

// Only the first matching entry goes. Advise does not check for duplicates, so a listener added
// twice hears events twice until it is removed twice. An absent listener is ignored.
void nvxConnection::Unadvise(nvxConnectionEvents* listener) {
  const auto at = std::find(listeners_.begin(), listeners_.end(), listener);
  if (at != listeners_.end()) listeners_.erase(at);
}

// Listeners are called from a copy, and each is checked against the live list first, so one
// removed during the walk is skipped. One added during the walk is not called this time.
template <class Event>
void nvxConnection::Raise(Event event) {
  // A listener may remove itself or another one while it is called.
  const std::vector<nvxConnectionEvents*> listeners = listeners_;
  for (nvxConnectionEvents* listener : listeners) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) {
      event(*listener);
    }
  }
}

// Does nothing for a timer that is not pumped, since such a timer runs on its own.
void nvxConnection::ProcessEvents(std::chrono::milliseconds time) {
  if (auto* pumped = dynamic_cast<nvxPumpedTimer*>(timer_.get())) pumped->Pump(time);
}

// True once the timer is stopped, which OnTimer does when no statement is still running. With a
// timer that is not pumped, the answer is given at once without waiting.
bool nvxConnection::WaitForExecution(std::chrono::milliseconds time) {
  auto done = [this] { return !timer_->Enabled(); };
  if (auto* pumped = dynamic_cast<nvxPumpedTimer*>(timer_.get())) return pumped->Pump(time, done);
  return done();
}

void nvxConnection::OnTimer() {
  // A listener that waits in a nested event loop (a modal box) lets the
  // timer tick inside it: such a tick waits for the next one.
  if (raising_) return;
  struct Ended {
    std::u16string command;
    int32_t error = 0;
    std::u16string message;
  };
  std::vector<Ended> ended;
  // least is the lowest progress among the statements still running. For example, with 30 and 70
  // it is 30, and ExecutionPercentDone(30) is raised.
  int32_t least = 100;
  for (auto at = running_.begin(); at != running_.end();) {
    int32_t progress = 0;
    Ended end{at->command, 0, {}};
    try {
      CheckEngine(at->object->GetProgress(&progress));
      CheckEngine(at->object->GetErrorNumber(&end.error));
      if (end.error != 0) CheckEngine(at->object->GetErrorMsg(&end.message));
    } catch (const nvxException& failure) {
      // The command object cannot be asked any more: the statement's fate
      // is unknown, which the client learns as a failure.
      end.error = failure.Number() != 0 ? failure.Number() : 1;
      end.message = failure.Description();
    }
    // A statement counts as ended on a nonzero error or at 100. A failure to query it whose number
    // was 0 was turned into 1 above, so it also ends here and is not polled forever.
    if (end.error != 0 || progress == 100) {
      // The statement has ended: its object may go now without waiting.
      ended.push_back(std::move(end));
      at = running_.erase(at);
    } else {
      // A statement still running reports at most 99, so the percent event never claims 100 while
      // work remains.
      least = std::min(least, std::clamp(progress, 0, 99));
      ++at;
    }
  }
  // The timer is stopped before any event is raised, so a listener that starts a new background
  // statement finds it stopped and enables it again in ExecuteDirect.
  const bool still_running = !running_.empty();
  if (!still_running) {
    timer_->SetEnabled(false);
    timer_->SetInterval(0);
  }
  // Sets raising_ while the events run and clears it even when a listener throws, so OnTimer is
  // not shut out for good.
  struct RaisingGuard {
    bool& flag;
    explicit RaisingGuard(bool& raising) : flag(raising) { flag = true; }
    ~RaisingGuard() { flag = false; }
  } raising(raising_);
  // Events follow the order in which statements were started. A failed statement gets
  // ExecutionError and then ExecutionDone(false).
  for (const Ended& end : ended) {
    if (end.error != 0) {
      Raise([&](nvxConnectionEvents& l) { l.ExecutionError(end.message, end.command); });
      Raise([&](nvxConnectionEvents& l) { l.ExecutionDone(false, end.command); });
    } else {
      Raise([&](nvxConnectionEvents& l) { l.ExecutionDone(true, end.command); });
    }
  }
  // The percent event is raised only while something is still running, after all end events of
  // this tick.
  if (still_running) {
    const auto percent = static_cast<int16_t>(least);
    Raise([&](nvxConnectionEvents& l) { l.ExecutionPercentDone(percent); });
  }
}

// ---- Engine objects ---------------------------------------------------------

template <class Engine>
HRESULT nvxConnection::ConnectOn(Engine& object, const std::u16string& connection,
                                 const std::u16string& display_name, const ServerItem* item) {
  // When an item is given and the engine object supports IItemConnection, the object connects with
  // the item's saved connection by kind, group and name. Otherwise it takes the plain string and
  // display name.
  auto* through_item = item != nullptr ? dynamic_cast<IItemConnection*>(&object) : nullptr;
  if (through_item == nullptr) return SetConnectionOn(object, connection, display_name);
  return through_item->UseSavedConnection(item->orders ? VARIANT_TRUE : VARIANT_FALSE,
                                          item->group, item->name);
}

// The steps run in this order: the server first, then the data path, then the connection, and the
// group last, because an item's saved connection is read in the item's own group.
template <class Engine>
std::shared_ptr<Engine> nvxConnection::ConfigureOn(std::shared_ptr<Engine> object,
                                                   bool follows_server,
                                                   const std::u16string& connection,
                                                   const std::u16string& display_name,
                                                   const std::u16string& group,
                                                   const ServerItem* item) {
  // Should a call fail, object is released on the way out: nothing half
  // configured is kept.
  if (follows_server && IsRemote()) CheckEngine(object->ConnectToServer(server_->Host()));
  // An empty data path is not sent, so the object keeps its own default.
  if (!data_path_.empty()) CheckEngine(object->SetDataPath(data_path_));
  // The item is read in its own group; the object then takes the group.
  CheckEngine(ConnectOn(*object, connection, display_name, follows_server ? item : nullptr));
  CheckEngine(SetGroupOn(*object, group));
  return object;
}

// Uses the settings current at the time of the call. With follows_server false, the object neither
// connects to a remote server nor uses the server item.
template <class Engine>
std::shared_ptr<Engine> nvxConnection::Configure(std::shared_ptr<Engine> object,
                                                 bool follows_server) {
  const std::u16string connection = ConnectionString();
  return ConfigureOn(std::move(object), follows_server, connection, ConnectionDisplayName(),
                     GroupName(), server_item_ ? &*server_item_ : nullptr);
}

// The local system object stays on this machine and is not in PushToEngines, so later changes of
// connection, group or data path do not reach it.
std::shared_ptr<kestrin::Idb> nvxConnection::APISystemLocal() {
  if (!system_local_) {
    system_local_ = Configure(CreateEngine<kestrin::Idb>(kestrin::kKestrinProgId), false);
  }
  return system_local_;
}

std::shared_ptr<kestrin::Idb> nvxConnection::APISystem() {
  if (!system_) system_ = Configure(CreateEngine<kestrin::Idb>(kestrin::kKestrinProgId), true);
  return system_;
}

std::shared_ptr<dravel::Idb> nvxConnection::APIFlex() {
  if (!flex_) flex_ = Configure(CreateEngine<dravel::Idb>(dravel::kDravelProgId), true);
  return flex_;
}

std::shared_ptr<norvex::Idb> nvxConnection::APISearch() {
  if (!search_) search_ = Configure(CreateEngine<norvex::Idb>(norvex::kNorvexProgId), true);
  return search_;
}

std::shared_ptr<::Idb> nvxConnection::APIBuilder() {
  if (!builder_) builder_ = Configure(CreateEngine<::Idb>(kSarnicProgId), true);
  return builder_;
}

// A new builder on each call, not kept by the connection; later setting changes are not pushed to
// it.
std::shared_ptr<::Idb> nvxConnection::NewBuilderOn(const std::u16string& connection_string,
                                                   const std::u16string& display_name,
                                                   const std::u16string& group) {
  return ConfigureOn(CreateEngine<::Idb>(kSarnicProgId), true, connection_string, display_name,
                     group, nullptr);
}

// The item's group serves both for reading its saved connection and as the new object's group.
std::shared_ptr<::Idb> nvxConnection::NewBuilderOnServerItem(bool orders,
                                                             const std::u16string& group,
                                                             const std::u16string& name) {
  const ServerItem item{orders, group, name};
  return ConfigureOn(CreateEngine<::Idb>(kSarnicProgId), true, ConnectionString(),
                     ConnectionDisplayName(), group, &item);
}

// Calls go to system, builder, flex and search in that order, skipping those not yet made. A
// failing object is reset, so the matching API accessor rebuilds it with current settings, and the
// walk goes on. Only the first failure is returned.
template <class Call>
std::optional<nvxException> nvxConnection::PushToEngines(Call call) {
  std::optional<nvxException> first;
  auto push = [&](auto& object) {
    if (!object) return;
    try {
      CheckEngine(call(*object));
    } catch (const nvxException& failure) {
      object.reset();
      if (!first) first = failure;
    }
  };
  push(system_);
  push(builder_);
  push(flex_);
  push(search_);
  return first;
}

// ---- Settings ---------------------------------------------------------------

std::u16string nvxConnection::Version() const { return u"5.0"; }

std::u16string nvxConnection::LocalMachine() const { return nvxServer::kLocalHostAlias; }

// An empty value is stored but not pushed. Objects already made keep their last path, and new ones
// get none (ConfigureOn).
void nvxConnection::SetDataPath(const std::u16string& value) {
  data_path_ = value;
  if (value.empty()) return;
  auto set = [&](auto& object) { return object.SetDataPath(value); };
  if (auto failure = PushToEngines(set)) throw *failure;
}

// With a DSN set, the string is rebuilt from DSN, UID and PWD on every call and stored,
// overwriting any string set before.
std::u16string nvxConnection::ConnectionString() {
  if (!dsn_.empty()) {
    // Through UTF-8, which keeps every character.
    connection_string_ = Utf8ToWide(
        DataSourceConnectionString(WideToUtf8(dsn_), WideToUtf8(uid_), WideToUtf8(pwd_)));
  }
  return connection_string_;
}

// A plain string replaces any DSN and any server item.
void nvxConnection::SetConnectionString(const std::u16string& value) {
  connection_string_ = value;
  dsn_.clear();
  server_item_.reset();
  ApplyConnectionChange();
}

void nvxConnection::UseServerItemConnection(bool orders, const std::u16string& group,
                                            const std::u16string& name,
                                            const std::u16string& masked,
                                            const std::u16string& display_name) {
  // The held string is the one built from any DSN. Since dsn_ is cleared below, a restore brings
  // back that string, not the DSN itself.
  const std::u16string held_string = ConnectionString(), held_display = display_name_;
  const std::optional<ServerItem> held_item = server_item_;
  connection_string_ = masked;
  display_name_ = display_name;
  dsn_.clear();
  server_item_ = ServerItem{orders, group, name};
  try {
    ApplyConnectionChange();
  } catch (const nvxException&) {
    // A server that refuses the item's connection leaves the one before.
    connection_string_ = held_string;
    display_name_ = held_display;
    server_item_ = held_item;
    // Re-applying the held settings may fail too. That failure is swallowed, and the item's
    // refusal is rethrown.
    try {
      ApplyConnectionChange();
    } catch (const nvxException&) {
      // The refusal is what the caller gets.
    }
    throw;
  }
}

// Every occurrence of the home token is replaced. The path is asked of the system object, which is
// created here if needed; a string without the token returns with no engine call.
std::u16string nvxConnection::ConnectionStringTranslated() {
  std::u16string text = ConnectionString();
  if (text.find(kHomeTokenText) == std::u16string::npos) return text;
  std::u16string home;
  CheckEngine(APISystem()->GetPath(patFullPathHome, &home));
  ReplaceAll(text, kHomeTokenText, home);
  return text;
}

// "[No Connection]" means neither a DSN nor a string is set. An empty display name gives "No
// Display Name".
std::u16string nvxConnection::ConnectionDisplayName() const {
  if (dsn_.empty() && connection_string_.empty()) return u"[No Connection]";
  return display_name_.empty() ? u"No Display Name" : display_name_;
}

// Each of the DSN, UID and PWD setters drops the server item and pushes a full change. UID and PWD
// change the string only while a DSN is set.
void nvxConnection::SetDSN(const std::u16string& value) {
  server_item_.reset();
  dsn_ = value;
  ApplyConnectionChange();
}

void nvxConnection::SetUID(const std::u16string& value) {
  server_item_.reset();
  uid_ = value;
  ApplyConnectionChange();
}

void nvxConnection::SetPWD(const std::u16string& value) {
  server_item_.reset();
  pwd_ = value;
  ApplyConnectionChange();
}

// The tables collection is dropped and ConnectionChange is raised even when a push failed; the
// failure is thrown only after that.
void nvxConnection::ApplyConnectionChange() {
  const std::u16string connection = ConnectionString();
  const std::u16string name = ConnectionDisplayName();
  const ServerItem* item = server_item_ ? &*server_item_ : nullptr;
  auto set = [&](auto& object) { return ConnectOn(object, connection, name, item); };
  const auto failure = PushToEngines(set);
  tables_.reset();
  Raise([&](nvxConnectionEvents& l) { l.ConnectionChange(connection, name); });
  if (failure) throw *failure;
}

// An empty group name reads as the public group.
std::u16string nvxConnection::GroupName() const {
  return group_name_.empty() ? kPublicGroupName : group_name_;
}

void nvxConnection::SetGroupName(const std::u16string& value) {
  group_name_ = value;
  // The value is pushed as given. An empty name goes to the engines as empty while GroupName
  // reports the public group.
  auto set = [&](auto& object) { return SetGroupOn(object, value); };
  const auto failure = PushToEngines(set);
  Raise([&](nvxConnectionEvents& l) { l.GroupChange(value); });
  if (failure) throw *failure;
}

// ---- Servers ----------------------------------------------------------------

void nvxConnection::SetServer(const std::u16string& HostName, const std::u16string& ServerAlias) {
  // Both empty selects this machine. A host alone makes a new server. An alias alone takes it from
  // Servers, where a missing alias raises. When both are given, nothing changes.
  if (HostName.empty() && ServerAlias.empty()) {
    SetServer(NewLocalMachineServer());
  } else if (ServerAlias.empty()) {
    auto server = std::make_shared<nvxServer>();
    server->SetHost(HostName);
    SetServer(std::move(server));
  } else if (HostName.empty()) {
    SetServer(Servers()->Item(ServerAlias));
  }
}

// An old remote server is left first. Then the collections that depend on the server are dropped
// and a new remote server is joined. ServerChange is raised before the first failure of either
// step is thrown.
void nvxConnection::SetServer(std::shared_ptr<nvxServer> server) {
  if (!server) RaiseRuntimeError(kErrInvalidArgument, u"no server");
  std::optional<nvxException> failure;
  if (IsRemote()) {
    auto disconnect = [](auto& object) { return object.DisconnectFromServer(); };
    failure = PushToEngines(disconnect);
  }
  server_ = std::move(server);
  server_item_.reset();  // an item of the server left behind
  groups_.reset();
  tables_.reset();
  data_source_names_.reset();
  if (IsRemote()) {
    const std::u16string host = server_->Host();
    auto connect = [&](auto& object) { return object.ConnectToServer(host); };
    const auto connect_failure = PushToEngines(connect);
    if (!failure) failure = connect_failure;
  }
  const std::u16string host = server_->Host();
  Raise([&](nvxConnectionEvents& l) { l.ServerChange(host); });
  if (failure) throw *failure;
}

void nvxConnection::SetConnection(const std::u16string& NewConnectionString,
                                  const std::u16string& NewConnectionDisplayName,
                                  const std::u16string& NewGroupName,
                                  const std::u16string& NewServer,
                                  const std::u16string& NewServerAlias) {
  // The server goes first, since SetServer drops the server item. The group is set only when one
  // is given. The display name is set before the string, so that ConnectionChange carries the new
  // name.
  SetServer(NewServer, NewServerAlias);
  if (!NewGroupName.empty()) SetGroupName(NewGroupName);
  display_name_ = NewConnectionDisplayName;
  SetConnectionString(NewConnectionString);
}

// ---- Collections ------------------------------------------------------------

std::shared_ptr<nvxGroups> nvxConnection::Groups() {
  // groups_ is set only after Refresh succeeds, so a failed refresh leaves nothing cached and the
  // next call tries again.
  if (!groups_) {
    auto groups = std::make_shared<nvxGroups>();
    groups->SetConnection(shared_from_this());
    groups->Refresh();
    groups_ = std::move(groups);
  }
  return groups_;
}

std::shared_ptr<nvxTables> nvxConnection::Tables() {
  if (!tables_) {
    auto tables = std::make_shared<nvxTables>();
    tables->SetConnection(shared_from_this());
    tables->Refresh();
    tables_ = std::move(tables);
  }
  return tables_;
}

std::shared_ptr<nvxServers> nvxConnection::Servers() {
  if (!servers_) {
    auto servers = std::make_shared<nvxServers>();
    servers->SetConnection(shared_from_this());
    servers->LoadServers();
    servers_ = std::move(servers);
  }
  return servers_;
}

std::shared_ptr<nvxDataSourceNames> nvxConnection::GetDataSourceNames(int32_t DSNType) {
  const auto type = static_cast<nvxDSNTypes>(DSNType);
  // A cached collection of the asked type is returned without asking the server; another type
  // refills the same collection.
  if (data_source_names_ && data_source_names_->DSNType() == type) return data_source_names_;
  if (!data_source_names_) {
    data_source_names_ = std::make_shared<nvxDataSourceNames>();
    data_source_names_->SetConnection(shared_from_this());
  }
  try {
    data_source_names_->Refresh(type);
  } catch (const nvxException& failure) {
    // warDSN_NOT_ADDED keeps the filled collection and is handed to ReRaise; any other failure
    // drops the collection and rethrows.
    if (failure.Number() != warDSN_NOT_ADDED) {
      // Nothing filled is kept: the next call asks the server again.
      data_source_names_.reset();
      throw;
    }
    nvxError::ThreadError().ReRaise();
  }
  return data_source_names_;
}

// ---- The ADO connection -----------------------------------------------------

std::shared_ptr<ado::Connection> nvxConnection::ADOConnection() {
  const std::u16string translated = ConnectionStringTranslated();
  // "Default" resolves through the data path and the group as well.
  const std::u16string opened_for = translated + u'\n' + data_path_ + u'\n' + GroupName();
  if (!ado_connection_) ado_connection_ = std::make_shared<ado::Connection>();
  if (ado_connection_->State() == ado::adStateOpen && ado_opened_for_ == opened_for) {
    return ado_connection_;
  }
  ado_connection_->Close();
  // The key is cleared before Open, so an open that throws leaves no match, and the next call
  // tries again.
  ado_opened_for_.clear();
  ado_connection_->SetConnectionString(translated);
  ado_connection_->SetDefaultStore(data_path_, GroupName());
  ado_connection_->Open();
  ado_opened_for_ = opened_for;
  return ado_connection_;
}

// The adopted connection's string becomes the connection's string, but nothing is pushed to the
// engines. The cleared key makes the next ADOConnection call close it and reopen it with the
// translated string.
void nvxConnection::SetADOConnection(std::shared_ptr<ado::Connection> connection) {
  if (!connection) RaiseRuntimeError(kErrInvalidArgument, u"no ADO connection");
  ado_connection_ = std::move(connection);
  ado_opened_for_.clear();
  connection_string_ = ado_connection_->ConnectionString();
  server_item_.reset();
}

// ---- Statements -------------------------------------------------------------

void nvxConnection::CloseConnection() {
  // Only the search object is closed; it is not made just to close it.
  if (search_) CheckEngine(search_->Close());
}

std::shared_ptr<nvxRecordset> nvxConnection::Execute(const std::u16string& NorvexSQL,
                                                     bool Blocking) {
  bool returns_records = false;
  // An invalid statement raises errINVALID_NORVEX_SQL. A statement that returns records gets a new
  // recordset, and any other one runs through ExecuteDirect and gives null.
  if (!ClassifyNorvexSQL(NorvexSQL, returns_records)) {
    nvxError::ThreadError().RaiseError(errINVALID_NORVEX_SQL);
  }
  if (returns_records) {
    auto recordset = std::make_shared<nvxRecordset>();
    recordset->SetConnection(shared_from_this());
    recordset->Execute(NorvexSQL);
    return recordset;
  }
  ExecuteDirect(NorvexSQL, Blocking);
  return nullptr;
}

void nvxConnection::ExecuteDirect(const std::u16string& NorvexSQL, bool Blocking) {
  bool returns_records = false;
  if (!ClassifyNorvexSQL(NorvexSQL, returns_records)) {
    nvxError::ThreadError().RaiseError(errINVALID_NORVEX_SQL);
  }
  if (returns_records) {
    // Statements that return records always run blocking on the search object, whatever Blocking
    // says.
    CheckEngine(APISearch()->Execute(NorvexSQL, norvex::VARIANT_TRUE));
    return;
  }
  if (Blocking) {
    CheckEngine(APIBuilder()->Execute(NorvexSQL, VARIANT_TRUE));
    return;
  }
  // A command object reports on one background statement at a time: while
  // the connection's own object runs one, the next runs on an object of its
  // own, configured as the connection's.
  std::shared_ptr<::Idb> builder = APIBuilder();
  // Only the connection's own builder can be busy. A second background statement gets a fresh
  // builder, and running_ keeps it alive until OnTimer sees it end.
  const bool busy = std::any_of(running_.begin(), running_.end(),
                                [&](const RunningStatement& r) { return r.object == builder; });
  if (busy) builder = Configure(CreateEngine<::Idb>(kSarnicProgId), true);
  CheckEngine(builder->Execute(NorvexSQL, VARIANT_FALSE));
  running_.push_back({std::move(builder), NorvexSQL});
  // The timer is started only when stopped, so starting a second statement does not reset its
  // interval.
  if (!timer_->Enabled()) {
    timer_->SetInterval(kPollMilliseconds);
    timer_->SetEnabled(true);
  }
}

std::u16string nvxConnection::GetSQL(int32_t StartIndex, int32_t NumberOfRecords) {
  std::u16string sql;
  // Reads the SQL text for the given range from the search object, which is created here if
  // needed.
  CheckEngine(APISearch()->GetSql(StartIndex, NumberOfRecords, &sql));
  return sql;
}
