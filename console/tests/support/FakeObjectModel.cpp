/*
 * An in-memory, scripted implementation of the console's object-model interfaces for tests. Every
 * fake object shares one CFakeState through shared_ptr: servers with their groups, findexes and
 * orders, tables, queued row sets and search results, test-connection answers, scripted failures
 * and a call log. A test scripts that state through CFakeObjectModel, then the code under test
 * reaches it from NewConnection through the connection's collections, and many calls go through
 * CFakeState::Call, which logs them and throws any failure set with Fail. Events queued with
 * QueueEvents are sent only by Tick, on the signals of the live connection made last. Positions
 * count from 1, and lookups by name ignore case.
 */
#include "console/tests/support/FakeObjectModel.h"
#include "core/GlobalDefs.h"


namespace console_test {

// Lives as long as the model or any fake object still holds it, so collections obtained earlier
// keep working after the model has gone.
struct CFakeState {
  std::deque<CFakeServerData> servers;
  // Keyed by the method name passed to Call, such as "AddServer"; a failure stays in force for
  // every later call until Heal removes it.
  std::map<QString, CObjectModelError> failures;
  // Taken front first by TestDBConnection; once the queue is empty, test_default answers every
  // call.
  std::deque<bool> test_answers;
  bool test_default = true;
  QString path_root;  // GetPath's folders lie under it when set
  std::deque<CFakeEvent> events;
  std::vector<CFakeTableData> tables;
  std::vector<CFakeDataSourceData> sources;
  // Each database Execute takes the front row set, whatever SQL it was given.
  std::deque<CFakeRows> direct_rows;
  // Each SELECT run through the connection's Execute takes one entry: the total record count and
  // the rows, if any.
  std::deque<std::pair<qint64, std::optional<CFakeRows>>> search_results;
  QStringList log;
  QString last_command;  // the statement of the last non-blocking Execute
  // Weak because the connection holds this state through a shared_ptr; a strong pointer here would
  // keep both alive in a cycle.
  std::weak_ptr<IConnection> connection;
  // Set by the connection's constructor and cleared by its destructor; Tick sends nothing while it
  // is null.
  CConnectionSignals* emitter = nullptr;

  // Logs the call and throws its scripted failure, if any.
  void Call(const QString& method, const QString& argument = {}) {
    // The log line is the method alone when the argument is empty, else "method argument", e.g.
    // "RemoveServer Build Server"; CountLog matches whole lines in this form.
    log << (argument.isEmpty() ? method : method + u' ' + argument);
    const auto failure = failures.find(method);
    // The call is logged before the failure is thrown, so calls that fail still show up in the
    // log.
    if (failure != failures.end()) throw failure->second;
  }

  // Returns the first server whose alias matches ignoring case, or null.
  CFakeServerData* FindServer(const QString& alias) {
    for (CFakeServerData& server : servers) {
      if (server.alias.compare(alias, Qt::CaseInsensitive) == 0) return &server;
    }
    return nullptr;
  }

  // Null when either the server or the group is missing.
  CFakeGroupData* FindGroup(const QString& alias, const QString& group) {
    CFakeServerData* server = FindServer(alias);
    if (!server) return nullptr;
    for (CFakeGroupData& data : server->groups) {
      if (data.name.compare(group, Qt::CaseInsensitive) == 0) return &data;
    }
    return nullptr;
  }
};

namespace {

// The generic error for a bad position, or an unknown name where no specific number applies.
CObjectModelError CollectionError() { return CObjectModelError(9, "Subscript out of range"); }

// Ignores case and accepts only "1", "YES" and "TRUE"; anything else, including the empty text of
// a missing property, is false.
bool IsTrueText(const QString& text) {
  const QString upper = text.toUpper();
  return upper == "1" || upper == "YES" || upper == "TRUE";
}

// A detached value: SetHost and SetAlias change only this object, never the scripted server data
// it was copied from.
class CFakeServer : public IServer {
 public:
  CFakeServer(QString alias, QString host, bool local)
      : alias_(std::move(alias)), host_(std::move(host)), local_(local) {}
  QString Host() override { return host_; }
  void SetHost(const QString& host) override { host_ = host; }
  QString Alias() override { return alias_; }
  void SetAlias(const QString& alias) override { alias_ = alias; }
  bool IsLocalMachine() override { return local_; }

 private:
  QString alias_, host_;
  bool local_;
};

// Copies the data into a new object on each call, so two lookups of one alias give two separate
// objects.
std::shared_ptr<IServer> ServerOf(const CFakeServerData& data) {
  return std::make_shared<CFakeServer>(data.alias, data.host, data.local);
}

class CFakeServers : public IServers {
 public:
  explicit CFakeServers(std::shared_ptr<CFakeState> state) : state_(std::move(state)) {}
  int Count() override { return static_cast<int>(state_->servers.size()); }
  std::shared_ptr<IServer> Item(int position) override {
    // Unlike the other collections, a bad position here gives the server-not-found number instead
    // of the generic collection error.
    if (position < 1 || position > Count()) throw CObjectModelError::OfNumber(errSERVER_DOES_NOT_EXIST);
    return ServerOf(state_->servers[position - 1]);
  }
  std::shared_ptr<IServer> Item(const QString& alias) override {
    const CFakeServerData* data = state_->FindServer(alias);
    if (!data) throw CObjectModelError::OfNumber(errSERVER_DOES_NOT_EXIST);
    return ServerOf(*data);
  }
  void AddServer(const std::shared_ptr<IServer>& server) override {
    state_->Call("AddServer", server->Alias());
    // A duplicate alias, compared ignoring case, is refused with error 457 after the call has been
    // logged.
    if (state_->FindServer(server->Alias())) throw CObjectModelError(457, "This key is already associated with an element of this collection");
    // An added server is never local, is reachable, and has no groups.
    state_->servers.push_back({server->Alias(), server->Host(), false, true, {}});
  }
  void RemoveServer(const QString& alias) override {
    state_->Call("RemoveServer", alias);
    // The local server is recognised by the alias text alone, before any search of the list.
    if (alias.toUpper() == QStringLiteral("LOCAL HOST")) {
      throw CObjectModelError::OfNumber(errCANNOT_REMOVE_LOCAL_HOST);
    }
    // Only the first server matching ignoring case is erased.
    for (auto it = state_->servers.begin(); it != state_->servers.end(); ++it) {
      if (it->alias.compare(alias, Qt::CaseInsensitive) == 0) {
        state_->servers.erase(it);
        return;
      }
    }
    throw CObjectModelError::OfNumber(errSERVER_DOES_NOT_EXIST);
  }

 private:
  std::shared_ptr<CFakeState> state_;
};

// A findex or an order: every read looks its data up again, so a test can
// change or remove it meanwhile.
template <class Interface>
class CFakeItem : public Interface {
 public:
  CFakeItem(std::shared_ptr<CFakeState> state, QString alias, QString group, QString name,
            bool is_index)
      : state_(std::move(state)),
        alias_(std::move(alias)),
        group_(std::move(group)),
        name_(std::move(name)),
        is_index_(is_index) {}

  // Logs "Info NAME.Property", then finds the group and the item afresh; a missing property gives
  // an empty string, while a missing group or item throws 24 for a findex and 25 for an order.
  QString Info(const char* property) {
    state_->Call(QStringLiteral("Info"), name_ + u'.' + QLatin1String(property));
    CFakeGroupData* group = state_->FindGroup(alias_, group_);
    if (group) {
      for (const CFakeItemData& item : is_index_ ? group->indexes : group->orders) {
        if (item.name.compare(name_, Qt::CaseInsensitive) != 0) continue;
        const auto value = item.info.find(QLatin1String(property));
        return value == item.info.end() ? QString() : value->second;
      }
    }
    throw CObjectModelError(is_index_ ? 24 : 25,
                            "The item " + name_ + " does not exist in group " + group_);
  }

  QString TableName() override { return Info("TableName"); }
  QString KeyColumn() override { return Info("KeyColumn"); }
  QString Version() override { return Info("Version"); }
  QString ConnectionString() override { return Info("ConnectionString"); }
  QString SelectSQL() override { return Info("SelectSQL"); }
  QString ConnectionDisplayName() override { return Info("ConnectionDisplayName"); }
  bool UsesSQLAsTable() override { return IsTrueText(Info("UsesSQLAsTable")); }
  QString BuildTime() override { return Info("BuildTime"); }
  bool HasConnectionString() override { return IsTrueText(Info("HasConnectionString")); }
  // The saved string whole is "SavedConnectionString" (what the engine
  // keeps), else "ConnectionString" (what it shows, passwords masked).
  bool UseSavedConnection() override {
    // Each Info call is logged, so one call here leaves several Info lines in the log.
    if (!HasConnectionString()) return false;
    QString whole = Info("SavedConnectionString");
    if (whole.isEmpty()) whole = Info("ConnectionString");
    const std::shared_ptr<IConnection> connection = state_->connection.lock();
    // Needs a live connection; once it has been destroyed this throws errCONNECTION_NOT_SET.
    if (!connection) throw CObjectModelError::OfNumber(errCONNECTION_NOT_SET);
    // The display name goes first, because SetConnectionString emits ConnectionChange carrying the
    // current display name.
    connection->SetConnectionDisplayName(Info("ConnectionDisplayName"));
    connection->SetConnectionString(whole);
    return true;
  }

 protected:
  std::shared_ptr<CFakeState> state_;
  QString alias_, group_, name_;
  bool is_index_;
};

class CFakeIndex : public CFakeItem<IIndex> {
 public:
  using CFakeItem::CFakeItem;
  QString IndexName() override { return name_; }
  QString IndexColumns() override { return Info("IndexColumns"); }
  QString IndexTypeName() override { return Info("IndexTypeName"); }
  // toInt gives 0 for a missing or non-numeric property, as do the other counts.
  qint32 WordCount() override { return Info("WordCount").toInt(); }
  qint32 KeyCount() override { return Info("KeyCount").toInt(); }
  QString Separators() override { return Info("Separators"); }
  bool SupportsScore() override { return IsTrueText(Info("SupportsScore")); }
  qint32 DistinctWordCount() override { return Info("DistinctWordCount").toInt(); }
  bool SupportsPhrases() override { return IsTrueText(Info("SupportsPhrases")); }
  qint32 FracmentationLevel() override { return Info("FracmentationLevel").toInt(); }
  bool UsesStemming() override { return IsTrueText(Info("UsesStemming")); }
  nvxIndexTypes IndexType() override {
    // A missing IndexType reads as the enum value 0.
    return static_cast<nvxIndexTypes>(Info("IndexType").toInt());
  }
  // The second flag is not used; e.g. PACKAGES with rebuild gives "UPDATE FINDEX PACKAGES
  // REBUILD".
  QString ScriptIndexUpdate(bool rebuild, bool) override {
    state_->Call("ScriptIndexUpdate", name_);
    return "UPDATE FINDEX " + name_ + (rebuild ? " REBUILD" : "");
  }
};

class CFakeOrder : public CFakeItem<IOrder> {
 public:
  using CFakeItem::CFakeItem;
  QString OrderName() override { return name_; }
  QString OrderColumns() override { return Info("OrderColumns"); }
  QString OrderTypeName() override { return Info("OrderTypeName"); }
  QString ScriptOrderUpdate(bool rebuild, bool) override {
    state_->Call("ScriptOrderUpdate", name_);
    // e.g. BY_NAME without rebuild gives "UPDATE ORDER BY_NAME".
    return "UPDATE ORDER " + name_ + (rebuild ? " REBUILD" : "");
  }
};

// The findexes or orders of one group as listed at the last fill.
template <class Interface, class ItemInterface, class Fake>
class CFakeItems : public Interface {
 public:
  CFakeItems(std::shared_ptr<CFakeState> state, QString alias, QString group, bool is_index)
      : state_(std::move(state)),
        alias_(std::move(alias)),
        group_(std::move(group)),
        is_index_(is_index) {
    // Creating the collection for a group that no longer exists throws error 60 from Fill.
    Fill();
  }
  // Counts the names listed at the last fill; items added to the state later show up only after
  // Refresh or Delete.
  int Count() override { return static_cast<int>(names_.size()); }
  std::shared_ptr<ItemInterface> Item(int position) override {
    if (position < 1 || position > Count()) throw CollectionError();
    return Make(names_[position - 1]);
  }
  // Searches the listed names and builds the item under its listed spelling, not the spelling that
  // was asked for.
  std::shared_ptr<ItemInterface> Item(const QString& name) override {
    for (const QString& listed : names_) {
      if (listed.compare(name, Qt::CaseInsensitive) == 0) return Make(listed);
    }
    throw CObjectModelError::OfNumber(is_index_ ? errINDEX_DOES_NOT_EXIST
                                                : errORDER_DOES_NOT_EXIST);
  }
  void Refresh() override {
    state_->Call(is_index_ ? "Indexes.Refresh" : "Orders.Refresh", group_);
    Fill();
  }
  void Delete(const QString& name) {
    state_->Call(is_index_ ? "DeleteIndex" : "DeleteOrder", name);
    // Throws the not-found number for an unknown name before anything is erased, so the state is
    // left unchanged.
    Item(name);
    CFakeGroupData* group = state_->FindGroup(alias_, group_);
    auto& items = is_index_ ? group->indexes : group->orders;
    // Removes every item whose name matches ignoring case, then lists the group again.
    std::erase_if(items, [&](const CFakeItemData& item) {
      return item.name.compare(name, Qt::CaseInsensitive) == 0;
    });
    Fill();
  }

 private:
  std::shared_ptr<ItemInterface> Make(const QString& name) {
    return std::make_shared<Fake>(state_, alias_, group_, name, is_index_);
  }
  // Throws error 60 when the server or the group is missing, leaving names_ empty.
  void Fill() {
    names_.clear();
    CFakeGroupData* group = state_->FindGroup(alias_, group_);
    if (!group) throw CObjectModelError(60, "The group " + group_ + " does not exist");
    for (const CFakeItemData& item : is_index_ ? group->indexes : group->orders) {
      names_ << item.name;
    }
  }

  std::shared_ptr<CFakeState> state_;
  QString alias_, group_;
  bool is_index_;
  QStringList names_;
};

class CFakeIndexes : public CFakeItems<IIndexes, IIndex, CFakeIndex> {
 public:
  using CFakeItems::CFakeItems;
  void DeleteIndex(const QString& name) override { Delete(name); }
};

class CFakeOrders : public CFakeItems<IOrders, IOrder, CFakeOrder> {
 public:
  using CFakeItems::CFakeItems;
  void DeleteOrder(const QString& name) override { Delete(name); }
};

class CFakeGroup : public IGroup {
 public:
  CFakeGroup(std::shared_ptr<CFakeState> state, QString alias, QString name)
      : state_(std::move(state)), alias_(std::move(alias)), name_(std::move(name)) {}
  QString GroupName() override { return name_; }
  std::shared_ptr<IIndexes> Indexes() override {
    // Made on first use and kept, so later calls on this group object share one listing until it
    // is refreshed.
    if (!indexes_) indexes_ = std::make_shared<CFakeIndexes>(state_, alias_, name_, true);
    return indexes_;
  }
  std::shared_ptr<IOrders> Orders() override {
    if (!orders_) orders_ = std::make_shared<CFakeOrders>(state_, alias_, name_, false);
    return orders_;
  }
  // Always true in the fake.
  bool HasAllConnectionStrings() override { return true; }
  QString ScriptItemsCreate(bool) override {
    state_->Call("ScriptItemsCreate", name_);
    // The script is a single line, a quote followed by "Group" and the group's name.
    return "'Group " + name_;
  }

 private:
  std::shared_ptr<CFakeState> state_;
  QString alias_, name_;
  std::shared_ptr<IIndexes> indexes_;
  std::shared_ptr<IOrders> orders_;
};

class CFakeGroups : public IGroups {
 public:
  CFakeGroups(std::shared_ptr<CFakeState> state, QString alias)
      : state_(std::move(state)), alias_(std::move(alias)) {
    // Builds one group object per group of the server at construction time.
    Fill();
  }
  int Count() override { return static_cast<int>(groups_.size()); }
  std::shared_ptr<IGroup> Item(int position) override {
    if (position < 1 || position > Count()) throw CollectionError();
    return groups_[position - 1];
  }
  // Returns the stored group object, so repeated lookups share its cached findex and order
  // collections.
  std::shared_ptr<IGroup> Item(const QString& name) override {
    for (const auto& group : groups_) {
      if (group->GroupName().compare(name, Qt::CaseInsensitive) == 0) return group;
    }
    // An unknown group name gives the generic collection error, not a specific number.
    throw CollectionError();
  }
  void CreateGroup(const QString& name) override {
    state_->Call("CreateGroup", name);
    // Appends without checking for duplicates; Fill then replaces every group object, so objects
    // obtained earlier lose their link to this listing.
    state_->FindServer(alias_)->groups.push_back({name, {}, {}});
    Fill();
  }
  void RemoveGroup(const QString& name) override {
    state_->Call("RemoveGroup", name);
    // PUBLIC, in any case, is refused after logging and before any change.
    if (name.toUpper() == QStringLiteral("PUBLIC")) {
      throw CObjectModelError::OfNumber(errCANNOT_DELETE_PUBLIC_GROUP);
    }
    std::erase_if(state_->FindServer(alias_)->groups, [&](const CFakeGroupData& group) {
      return group.name.compare(name, Qt::CaseInsensitive) == 0;
    });
    Fill();
    // As the object model does: the removed group's place goes to the public group.
    if (const auto connection = state_->connection.lock();
        connection && connection->GroupName().compare(name, Qt::CaseInsensitive) == 0) {
      // An empty name reads back as "Public"; SetGroupName logs the call and emits GroupChange.
      connection->SetGroupName({});
    }
  }

 private:
  void Fill() {
    groups_.clear();
    const CFakeServerData* server = state_->FindServer(alias_);
    // An unknown server gives an empty listing instead of an error.
    if (!server) return;
    for (const CFakeGroupData& group : server->groups) {
      groups_.push_back(std::make_shared<CFakeGroup>(state_, alias_, group.name));
    }
  }

  std::shared_ptr<CFakeState> state_;
  QString alias_;
  std::vector<std::shared_ptr<IGroup>> groups_;
};

// Each connection makes one object for the server and one for the local machine; each keeps its
// own settings and files in memory and touches no disk.
class CFakeSystem : public ISystemObject {
 public:
  CFakeSystem(std::shared_ptr<CFakeState> state, bool local)
      : state_(std::move(state)), local_(local) {}
  QString GetVersion() override { return "5.07"; }
  bool TestDBConnection() override {
    state_->Call("TestDBConnection");
    // Queued answers come first, front first; test_default answers once the queue is empty.
    if (state_->test_answers.empty()) return state_->test_default;
    const bool answer = state_->test_answers.front();
    state_->test_answers.pop_front();
    return answer;
  }
  QString GetPath(patPathEnum kind) override {
    // With a root set, every kind gives the same folder, the root with a trailing slash;
    // otherwise, e.g., kind value 3 on the local object gives "/fake/local/3/".
    if (!state_->path_root.isEmpty()) return state_->path_root + u'/';
    return QStringLiteral("/fake/%1/%2/").arg(local_ ? "local" : "server").arg(int(kind));
  }
  // Not logged; a name never set gives an empty string.
  QString getskmkey(const QString& name) override { return settings_.value(name); }
  void setskmkey(const QString& name, const QString& value) override {
    state_->Call("setskmkey", name + u'=' + value);
    settings_[name] = value;
  }
  void SaveText(const QString& path, const QString& text) override {
    state_->Call("SaveText", path);
    files_[path] = text;
  }
  QString LoadText(const QString& path) override {
    state_->Call("LoadText", path);
    // Reading a file never saved through this object throws error 2.
    if (!files_.contains(path)) throw CObjectModelError(2, "Cannot open the file " + path);
    return files_.value(path);
  }
  void DeleteFile(const QString& path) override {
    state_->Call("DeleteFile", path);
    // QMap::remove returns the number removed, so 0 means the file was never saved here and error
    // 2 is thrown.
    if (files_.remove(path) == 0) throw CObjectModelError(2, "Cannot delete the file " + path);
  }
  void CheckRules(const QString& path) override { state_->Call("CheckRules", path); }
  int GetTraceLevel() override { return trace_level_; }
  void SetTraceLevel(int level) override { trace_level_ = level; }
  void DoAccessOperation(const QString& path, int operation) override {
    state_->Call("DoAccessOperation", path + u' ' + QString::number(operation));
  }

 private:
  std::shared_ptr<CFakeState> state_;
  bool local_;
  QMap<QString, QString> settings_, files_;
  int trace_level_ = 0;
};

class CFakeEngine : public IEngineObject {
 public:
  QString GetVersion() override { return "5.07"; }
};

class CFakeDataSourceName : public IDataSourceName {
 public:
  explicit CFakeDataSourceName(CFakeDataSourceData data) : data_(std::move(data)) {}
  QString DataSourceName() override { return data_.name; }
  QString Driver() override { return data_.driver; }
  nvxDBTypes DatabaseType() override { return data_.type; }
  nvxDBTypes DatabaseBaseType() override { return data_.base_type; }

 private:
  CFakeDataSourceData data_;
};

class CFakeDataSourceNames : public IDataSourceNames {
 public:
  CFakeDataSourceNames(const std::vector<CFakeDataSourceData>& sources, nvxDSNTypes kind) {
    // A "(None)" entry always comes first, so Count is one more than the matching sources and
    // Item(1) is that entry.
    entries_.push_back({"(None)", "", dbNotSupported, dbDefault, kind});
    for (const CFakeDataSourceData& source : sources) {
      // dsnAll keeps every source; any other kind keeps only the sources of that kind.
      if (kind == dsnAll || source.kind == kind) entries_.push_back(source);
    }
  }
  int Count() override { return static_cast<int>(entries_.size()); }
  std::shared_ptr<IDataSourceName> Item(int position) override {
    if (position < 1 || position > Count()) throw CollectionError();
    return std::make_shared<CFakeDataSourceName>(entries_[position - 1]);
  }
  std::shared_ptr<IDataSourceName> Item(const QString& name) override {
    for (const CFakeDataSourceData& entry : entries_) {
      if (entry.name.compare(name, Qt::CaseInsensitive) == 0) {
        return std::make_shared<CFakeDataSourceName>(entry);
      }
    }
    throw CollectionError();
  }

 private:
  std::vector<CFakeDataSourceData> entries_;
};

class CFakeColumn : public IColumn {
 public:
  CFakeColumn(QString name, bool numeric) : name_(std::move(name)), numeric_(numeric) {}
  QString ColumnName() override { return name_; }
  bool IsNumeric() override { return numeric_; }

 private:
  QString name_;
  bool numeric_;
};

class CFakeColumns : public IColumns {
 public:
  // Takes a copy of the table data at the time Columns was called.
  explicit CFakeColumns(CFakeTableData table) : table_(std::move(table)) {}
  int Count() override { return static_cast<int>(table_.columns.size()); }
  std::shared_ptr<IColumn> Item(int position) override {
    if (position < 1 || position > Count()) throw CollectionError();
    const auto& column = table_.columns[position - 1];
    // Each column pair gives its name first and its numeric flag second.
    return std::make_shared<CFakeColumn>(column.first, column.second);
  }

 private:
  CFakeTableData table_;
};

class CFakeTable : public ITable {
 public:
  // Holds a copy of the table data, so later AddTable calls do not reach it.
  CFakeTable(std::shared_ptr<CFakeState> state, CFakeTableData table)
      : state_(std::move(state)), table_(std::move(table)) {}
  QString TableName() override { return table_.name; }
  std::shared_ptr<IColumns> Columns() override {
    state_->Call("Columns", table_.name);
    return std::make_shared<CFakeColumns>(table_);
  }

 private:
  std::shared_ptr<CFakeState> state_;
  CFakeTableData table_;
};

class CFakeTables : public ITables {
 public:
  explicit CFakeTables(std::shared_ptr<CFakeState> state) : state_(std::move(state)) {}
  // Reads the state's tables on each call, so tables added later are counted at once.
  int Count() override { return static_cast<int>(state_->tables.size()); }
  std::shared_ptr<ITable> Item(int position) override {
    if (position < 1 || position > Count()) throw CollectionError();
    return std::make_shared<CFakeTable>(state_, state_->tables[position - 1]);
  }
  std::shared_ptr<ITable> Item(const QString& name) override {
    for (const CFakeTableData& table : state_->tables) {
      if (table.name.compare(name, Qt::CaseInsensitive) == 0) {
        return std::make_shared<CFakeTable>(state_, table);
      }
    }
    throw CollectionError();
  }

 private:
  std::shared_ptr<CFakeState> state_;
};

class CFakeField : public IField {
 public:
  // cell points into the row page that owns it; null means there is no cell, past the end or
  // beyond a short row.
  CFakeField(QString name, const std::optional<QString>* cell) : name_(std::move(name)), cell_(cell) {}
  QString Name() override { return name_; }
  int Type() override { return 200; }
  // The size is the character count, or 0 for a null or missing cell.
  qint64 ActualSize() override { return cell_ && *cell_ ? (*cell_)->size() : 0; }
  bool IsNull() override { return !cell_ || !*cell_; }
  QString Value() override {
    // Reading the value of a null field throws error 94.
    if (IsNull()) throw CObjectModelError(94, "Invalid use of Null");
    return **cell_;
  }
  // Gives the first count characters of the value, and throws as Value does on a null field.
  QString GetChunk(qint64 count) override { return Value().left(count); }

 private:
  QString name_;
  const std::optional<QString>* cell_;
};

class CFakeRowPage : public IRowPage {
 public:
  // Fields for the first row are built at once, so they can be read before any MoveNext.
  explicit CFakeRowPage(CFakeRows rows) : rows_(std::move(rows)) { Point(); }
  int FieldCount() override { return static_cast<int>(rows_.names.size()); }
  // Indexes count from 0; at() throws std::out_of_range for a bad index, and a returned reference
  // stays valid only until the next MoveNext rebuilds the fields.
  IField& Field(int index) override { return *fields_.at(index); }
  // An empty row list is at its end from the start.
  bool EndOfRows() override { return row_ >= rows_.rows.size(); }
  void MoveNext() override {
    // Moving past the end throws error 3021, so at most one move per row succeeds.
    if (EndOfRows()) throw CObjectModelError(3021, "Either BOF or EOF is True");
    ++row_;
    Point();
  }

 private:
  void Point() {
    fields_.clear();
    for (int index = 0; index < rows_.names.size(); ++index) {
      // Past the end every field has no cell, and a row shorter than the names leaves its trailing
      // fields null.
      const bool has_cell = !EndOfRows() && index < static_cast<int>(rows_.rows[row_].size());
      fields_.push_back(std::make_unique<CFakeField>(
          rows_.names[index], has_cell ? &rows_.rows[row_][index] : nullptr));
    }
  }

  CFakeRows rows_;
  size_t row_ = 0;
  std::vector<std::unique_ptr<CFakeField>> fields_;
};

class CFakeDatabase : public IDatabaseConnection {
 public:
  explicit CFakeDatabase(std::shared_ptr<CFakeState> state) : state_(std::move(state)) {}
  std::shared_ptr<IRowPage> Execute(const QString& sql) override {
    state_->Call("Database.Execute", sql);
    if (state_->direct_rows.empty()) {
      // With nothing queued, error 0 is thrown with the SQL's first word in the message, e.g.
      // "SELECT ID ..." gives near "SELECT".
      throw CObjectModelError(0, "[SQLite]near \"" + sql.section(u' ', 0, 0) + "\": syntax error");
    }
    CFakeRows rows = std::move(state_->direct_rows.front());
    state_->direct_rows.pop_front();
    return std::make_shared<CFakeRowPage>(std::move(rows));
  }

 private:
  std::shared_ptr<CFakeState> state_;
};

class CFakeRecordset : public IRecordset {
 public:
  CFakeRecordset(qint64 total, std::optional<CFakeRows> rows)
      : total_(total), rows_(std::move(rows)) {}
  void SetRecordsToDiplay(qint32 count) override { size_ = count; }
  qint64 TotalRecordCount() override { return total_; }
  qint32 CurrentStartIndex() override { return start_; }
  // With 25 records and pages of 10: from start 1 this gives 10, from start 21 it gives min(10, 25
  // - 21 + 1) = 5; with no records it gives 0.
  qint32 CurrentRecordCount() override {
    if (total_ <= 0 || start_ > total_) return 0;
    return static_cast<qint32>(std::min<qint64>(size_, total_ - start_ + 1));
  }
  // Each call copies the rows into a new page that starts at the first row; null when the search
  // result had no rows.
  std::shared_ptr<IRowPage> ADORecordSet() override {
    if (!rows_) return nullptr;
    return std::make_shared<CFakeRowPage>(*rows_);
  }
  std::shared_ptr<IRowPage> StatementRows() override { return ADORecordSet(); }
  void MoveNextPage() override {
    // Moves only when the next page still starts within the total: with 25 records the start goes
    // 1, 11, 21 and then stays at 21.
    if (start_ + size_ <= total_) start_ += size_;
  }
  // Never goes below 1: from start 5 with pages of 10 the start becomes 1.
  void MovePrevPage() override { start_ = std::max(1, start_ - size_); }

 private:
  qint64 total_;
  std::optional<CFakeRows> rows_;
  qint32 size_ = 10;
  qint32 start_ = 1;
};

class CFakeConnection : public IConnection {
 public:
  explicit CFakeConnection(std::shared_ptr<CFakeState> state) : state_(std::move(state)) {
    // Begins on the state's first server, the local one set up by the model's constructor, and
    // makes its own signals the ones Tick uses.
    server_ = ServerOf(state_->servers.front());
    state_->emitter = &signals_;
  }
  ~CFakeConnection() override { state_->emitter = nullptr; }

  CConnectionSignals& Signals() override { return signals_; }

  QString ConnectionString() override {
    // With a DSN set, the string is rebuilt from DSN, UID and PWD on each read and stored;
    // otherwise it is the last text written.
    if (!dsn_.isEmpty()) {
      string_ = QString::fromStdString(DataSourceConnectionString(
          dsn_.toStdString(), uid_.toStdString(), pwd_.toStdString()));
    }
    return string_;
  }
  void SetConnectionString(const QString& text) override {
    state_->Call("SetConnectionString", text);
    string_ = text;
    // Clearing the DSN makes later reads return this text; ConnectionChange is emitted even when
    // the text is unchanged.
    dsn_.clear();
    emit signals_.ConnectionChange(string_, ConnectionDisplayName());
  }
  QString DSN() override { return dsn_; }
  void SetDSN(const QString& name) override { dsn_ = name; ApplyDsn(); }
  QString UID() override { return uid_; }
  // Logs "SetUID user", then ApplyDsn logs "SetDSN" with the current DSN and emits
  // ConnectionChange.
  void SetUID(const QString& user) override {
    state_->Call("SetUID", user);
    uid_ = user;
    ApplyDsn();
  }
  QString PWD() override { return pwd_; }
  void SetPWD(const QString& password) override { pwd_ = password; ApplyDsn(); }
  QString ConnectionDisplayName() override {
    // Reports "[No Connection]" when nothing is set and "No Display Name" when connected without a
    // name.
    if (dsn_.isEmpty() && string_.isEmpty()) return "[No Connection]";
    return display_name_.isEmpty() ? QStringLiteral("No Display Name") : display_name_;
  }
  void SetConnectionDisplayName(const QString& name) override {
    state_->Call("SetConnectionDisplayName", name);
    display_name_ = name;
  }
  void SetDatabaseType(nvxDBTypes type) override {
    state_->Call("SetDatabaseType", QString::number(int(type)));
    database_type_ = type;
  }
  void SetDatabaseBaseType(nvxDBTypes type) override {
    state_->Call("SetDatabaseBaseType", QString::number(int(type)));
  }
  nvxDBTypes DatabaseBaseType() override { return database_type_; }

  // An empty group reads as "Public"; any other value comes back exactly as it was set.
  QString GroupName() override { return group_.isEmpty() ? QStringLiteral("Public") : group_; }
  void SetGroupName(const QString& name) override {
    state_->Call("SetGroupName", name);
    group_ = name;
    emit signals_.GroupChange();
  }
  std::shared_ptr<IServer> Server() override { return server_; }
  void SetServer(const std::shared_ptr<IServer>& server) override {
    state_->Call("SetServer", server->Alias());
    // The server is switched and the groups dropped before the availability check, so after error
    // 1003 the new server remains current; ServerChange is emitted only when the check passes.
    server_ = server;
    groups_.reset();
    const CFakeServerData* data = state_->FindServer(server->Alias());
    // A server that is not local must be scripted and reachable; an alias missing from the state
    // counts as unreachable.
    if (!server->IsLocalMachine() && (!data || !data->reachable)) {
      throw CObjectModelError(1003, "The Norvex server on " + server->Host() +
                                        " is not available");
    }
    emit signals_.ServerChange();
  }

  std::shared_ptr<IServers> Servers() override {
    // Made once and kept for the connection's life.
    if (!servers_) servers_ = std::make_shared<CFakeServers>(state_);
    return servers_;
  }
  std::shared_ptr<IGroups> Groups() override {
    // Made once per current server; "Groups alias" is logged only when the listing is made again,
    // e.g. after SetServer.
    if (!groups_) {
      state_->Call("Groups", server_->Alias());
      groups_ = std::make_shared<CFakeGroups>(state_, server_->Alias());
    }
    return groups_;
  }
  std::shared_ptr<ITables> Tables() override {
    // A new listing on each call, and each call is logged.
    state_->Call("Tables");
    return std::make_shared<CFakeTables>(state_);
  }
  std::shared_ptr<IDataSourceNames> GetDataSourceNames(nvxDSNTypes type) override {
    state_->Call("GetDataSourceNames", QString::number(int(type)));
    return std::make_shared<CFakeDataSourceNames>(state_->sources, type);
  }
  std::shared_ptr<ISystemObject> APISystem() override {
    if (!system_) system_ = std::make_shared<CFakeSystem>(state_, false);
    return system_;
  }
  std::shared_ptr<ISystemObject> APISystemLocal() override {
    if (!system_local_) system_local_ = std::make_shared<CFakeSystem>(state_, true);
    return system_local_;
  }
  // The engine objects are new on each call and hold no state.
  std::shared_ptr<IEngineObject> APIBuilder() override { return std::make_shared<CFakeEngine>(); }
  std::shared_ptr<IEngineObject> APISearch() override { return std::make_shared<CFakeEngine>(); }
  std::shared_ptr<IEngineObject> APIFlex() override { return std::make_shared<CFakeEngine>(); }
  std::shared_ptr<IDatabaseConnection> ADOConnection() override {
    // Logged on each call; every database object shares the state's queue of row sets.
    state_->Call("ADOConnection");
    return std::make_shared<CFakeDatabase>(state_);
  }
  QString Version() override { return "5.0"; }

  std::shared_ptr<IRecordset> Execute(QString& statement, bool blocking) override {
    // Logged first, with " [blocking]" appended when blocking, so refused statements also appear
    // in the log.
    state_->Call("Execute", statement + (blocking ? " [blocking]" : ""));
    static const QStringList kFirstWords = {"SELECT", "CREATE", "UPDATE", "DROP",
                                            "DELETE", "CONNECT", "SET"};
    // The first word is taken after runs of blanks are collapsed, so "  select  x" counts as
    // SELECT.
    const QString first = statement.simplified().section(u' ', 0, 0).toUpper();
    // A refused statement throws before it is recorded or answered, so Tick has no new command to
    // report for it.
    if (!kFirstWords.contains(first)) throw CObjectModelError::OfNumber(errINVALID_NORVEX_SQL);
    // Only non-blocking runs are recorded, for the events that Tick sends without a command of
    // their own.
    if (!blocking) state_->last_command = statement;
    // SET GROUP, run blocking, checks the group of the current server as
    // the command server does.
    const QStringList words = statement.simplified().toUpper().split(u' ');
    // e.g. "SET GROUP ARCHIVE" passes on the local server once AddSampleInstallation has run,
    // while "SET GROUP NIGHT" fails there with error 41, because Night exists only on Build
    // Server.
    if (blocking && words.size() >= 3 && first == QStringLiteral("SET") &&
        words[1] == QStringLiteral("GROUP") && !state_->FindGroup(server_->Alias(), words[2])) {
      throw CObjectModelError(41, QStringLiteral("The group does not exist"));
    }
    // Each SELECT takes the next scripted search result; other statements, or an empty queue, give
    // null.
    if (first == QStringLiteral("SELECT") && !state_->search_results.empty()) {
      auto result = std::move(state_->search_results.front());
      state_->search_results.pop_front();
      return std::make_shared<CFakeRecordset>(result.first, std::move(result.second));
    }
    return nullptr;
  }

 private:
  void ApplyDsn() {
    state_->Call("SetDSN", dsn_);
    // Emits the string rebuilt from DSN, UID and PWD together with the current display name.
    emit signals_.ConnectionChange(ConnectionString(), ConnectionDisplayName());
  }

  std::shared_ptr<CFakeState> state_;
  CConnectionSignals signals_;
  QString string_, dsn_, uid_, pwd_, display_name_, group_;
  nvxDBTypes database_type_ = dbDefault;
  std::shared_ptr<IServer> server_;
  std::shared_ptr<IServers> servers_;
  std::shared_ptr<IGroups> groups_;
  std::shared_ptr<ISystemObject> system_, system_local_;
};

}  // namespace

CFakeObjectModel::CFakeObjectModel() : state_(std::make_shared<CFakeState>()) {
  // The installation every test starts from: only the local server "Local Host" holding the group
  // PUBLIC.
  CFakeServerData local{"Local Host", "localhost", true, true, {}};
  local.groups.push_back({"PUBLIC", {}, {}});
  state_->servers.push_back(std::move(local));
}

CFakeObjectModel::~CFakeObjectModel() = default;

CFakeServerData& CFakeObjectModel::AddServer(const QString& alias, const QString& host,
                                             bool reachable) {
  // References into the deque stay valid when more servers are appended, but not once RemoveServer
  // erases one.
  state_->servers.push_back({alias, host, false, reachable, {}});
  return state_->servers.back();
}

CFakeServerData& CFakeObjectModel::LocalServer() { return state_->servers.front(); }

CFakeGroupData& CFakeObjectModel::AddGroup(CFakeServerData& server, const QString& name) {
  server.groups.push_back({name, {}, {}});
  return server.groups.back();
}

CFakeItemData& CFakeObjectModel::AddIndex(CFakeGroupData& group, const QString& name,
                                          std::map<QString, QString> info) {
  group.indexes.push_back({name, std::move(info)});
  return group.indexes.back();
}

CFakeItemData& CFakeObjectModel::AddOrder(CFakeGroupData& group, const QString& name,
                                          std::map<QString, QString> info) {
  group.orders.push_back({name, std::move(info)});
  return group.orders.back();
}

void CFakeObjectModel::AddSampleInstallation() {
  // Relies on PUBLIC still being the local server's first group, as the constructor left it.
  CFakeGroupData& pub = LocalServer().groups.front();
  AddIndex(pub, "PACKAGES",
           {{"TableName", "PACKAGES"},
            {"IndexColumns", "NAME#1,DESCRIPTION#2,"},
            {"BuildTime", "2026-12-14 20:41:07"}});
  // This findex reads its rows through SQL and carries a build time that cannot be parsed.
  AddIndex(pub, "NEWS_SQL",
           {{"UsesSQLAsTable", "1"}, {"TableName", "NEWS"}, {"BuildTime", "not a date"}});
  AddOrder(pub, "BY_NAME",
           {{"TableName", "PACKAGES"},
            {"OrderColumns", "NAME,VERSION"},
            {"BuildTime", "2026-12-14 20:41:09"}});
  AddGroup(LocalServer(), "Archive");
  CFakeServerData& remote = AddServer("Build Server", "10.0.0.7");
  AddGroup(remote, "PUBLIC");
  AddGroup(remote, "Night");
  // Down is scripted unreachable, so SetServer to it throws error 1003.
  AddServer("Down", "10.0.0.9", false);
  AddTable({"PACKAGES", {{"ID", true}, {"NAME", false}, {"VERSION", false},
                         {"DESCRIPTION", false}, {"SIZE", true}}});
  // The table name carries a "main." prefix, while NEWS_SQL names the table plain NEWS.
  AddTable({"main.NEWS", {{"ID", true}, {"TITLE", false}, {"BODY", false}, {"s", true}}});
  AddTable({"AUTHORS", {{"NAME", false}, {"BIO", false}}});
}

void CFakeObjectModel::AddTable(CFakeTableData table) {
  state_->tables.push_back(std::move(table));
}

void CFakeObjectModel::AddDataSourceName(CFakeDataSourceData source) {
  state_->sources.push_back(std::move(source));
}

void CFakeObjectModel::QueueDirectRows(CFakeRows rows) {
  state_->direct_rows.push_back(std::move(rows));
}

void CFakeObjectModel::QueueSearchResult(qint64 total, std::optional<CFakeRows> rows) {
  state_->search_results.emplace_back(total, std::move(rows));
}

// Applies only once the queued answers are used up.
void CFakeObjectModel::SetTestDBConnection(bool works) { state_->test_default = works; }

void CFakeObjectModel::QueueTestDBConnection(std::vector<bool> answers) {
  state_->test_answers.insert(state_->test_answers.end(), answers.begin(), answers.end());
}

void CFakeObjectModel::Fail(const QString& method, const CObjectModelError& error) {
  // A new failure for the same method replaces the earlier one.
  state_->failures.insert_or_assign(method, error);
}

void CFakeObjectModel::Heal(const QString& method) { state_->failures.erase(method); }

void CFakeObjectModel::QueueEvents(std::vector<CFakeEvent> events) {
  state_->events.insert(state_->events.end(), events.begin(), events.end());
}

bool CFakeObjectModel::Tick() {
  // With no live connection the event stays queued and nothing is sent.
  if (state_->events.empty() || !state_->emitter) return false;
  const CFakeEvent event = state_->events.front();
  state_->events.pop_front();
  CConnectionSignals& events = *state_->emitter;
  // An event without a command of its own reports the last non-blocking statement.
  const QString command = event.command.isEmpty() ? state_->last_command : event.command;
  switch (event.kind) {
    case CFakeEvent::Percent:
      emit events.ExecutionPercentDone(event.percent);
      break;
    case CFakeEvent::Done:
      emit events.ExecutionDone(event.successful, command);
      break;
    case CFakeEvent::Error:
      // An error event sends ExecutionError followed by ExecutionDone(false), so listeners of
      // either signal see the failure.
      emit events.ExecutionError(event.message, command);
      emit events.ExecutionDone(false, command);
      break;
  }
  return true;
}

const QStringList& CFakeObjectModel::Log() const { return state_->log; }

// Counts log lines equal to the whole given line, in the form written by Call.
int CFakeObjectModel::CountLog(const QString& line) const { return state_->log.count(line); }

void CFakeObjectModel::ClearLog() { state_->log.clear(); }

void CFakeObjectModel::SetPathRoot(const QString& folder) { state_->path_root = folder; }

// Null when no connection was made or the last one has been destroyed.
IConnection* CFakeObjectModel::Connection() { return state_->connection.lock().get(); }

std::shared_ptr<IConnection> CFakeObjectModel::NewConnection() {
  // Each new connection replaces the earlier one in the state, and takes over the signals that
  // Tick uses.
  auto connection = std::make_shared<CFakeConnection>(state_);
  state_->connection = connection;
  return connection;
}

std::shared_ptr<IServer> CFakeObjectModel::NewServer() {
  // An empty alias and host, not local, and absent from the servers until AddServer.
  return std::make_shared<CFakeServer>(QString(), QString(), false);
}

bool CFakeObjectModel::SQLReturnsRecords(const QString& statement) {
  QString text = statement;
  text.replace(u'(', u' ').replace(u')', u' ');
  // Splits on single blanks and keeps empty pieces, so the first piece must be exactly SELECT;
  // "SELECT " gives "SELECT" and "" and counts as returning rows.
  const QStringList words = text.toUpper().split(u' ');
  return words.size() >= 2 && words[0] == QStringLiteral("SELECT");
}

std::optional<CSettingStatement> CFakeObjectModel::ReadSettingStatement(
    const QString& statement) {
  // Empty pieces are dropped here, unlike in SQLReturnsRecords.
  const QStringList words = statement.trimmed().split(u' ', Qt::SkipEmptyParts);
  if (words.isEmpty()) return std::nullopt;
  const QString first = words[0].toUpper();
  // Any statement other than CONNECT or SET is not a setting, and gives no value instead of an
  // error.
  if (first != QStringLiteral("CONNECT") && first != QStringLiteral("SET")) return std::nullopt;
  const qsizetype needed = first == QStringLiteral("CONNECT") ? 2 : 3;
  // CONNECT needs a DSN, SET needs a keyword and a value; fewer words throw error 13.
  if (words.size() < needed) {
    throw CObjectModelError(13, QStringLiteral("Unexpected end of command or missing keyword"));
  }
  CSettingStatement setting;
  if (first == QStringLiteral("CONNECT")) {
    auto typed_or_empty = [&](qsizetype at) {
      // A missing word, or the word EMPTY in any case, gives an empty value.
      return at >= words.size() || words[at].toUpper() == QStringLiteral("EMPTY") ? QString()
                                                                                   : words[at];
    };
    // e.g. "connect nvxdemo admin EMPTY" gives DSN NVXDEMO, UID admin and an empty PWD; the DSN is
    // uppercased, UID and PWD keep their case.
    setting.dsn = words[1].toUpper();
    setting.uid = typed_or_empty(2);
    setting.pwd = typed_or_empty(3);
  } else if (words[1].toUpper() == QStringLiteral("GROUP")) {
    setting.kind = CSettingStatement::Kind::kGroup;
    setting.group = words[2].toUpper();
  } else if (words[1].toUpper() == QStringLiteral("CONNECTIONSTRING")) {
    setting.kind = CSettingStatement::Kind::kConnectionString;
    // Only the third word is taken, so a string with blanks keeps only its first piece; quotes at
    // both ends are removed, e.g. "\"DSN=X;\"" gives DSN=X;.
    setting.connection_string = words[2];
    if (setting.connection_string.startsWith(u'"') && setting.connection_string.endsWith(u'"')) {
      setting.connection_string = setting.connection_string.mid(1).chopped(1);
    }
    setting.display_name = QStringLiteral("No Display Name");
    // The last DSN= pair sets the name, uppercased: "DSN=docs;UID=a" gives DOCS, and a string
    // without a DSN keeps "No Display Name".
    for (const QString& pair : setting.connection_string.split(u';')) {
      if (pair.section(u'=', 0, 0).trimmed().toUpper() == QStringLiteral("DSN")) {
        setting.display_name = pair.section(u'=', 1).trimmed().toUpper();
      }
    }
  } else {
    // Any other SET keyword throws error 13.
    throw CObjectModelError(13, QStringLiteral("Unexpected end of command or missing keyword"));
  }
  return setting;
}

}  // namespace console_test
