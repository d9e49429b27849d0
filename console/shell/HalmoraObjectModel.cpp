/*
 * Adapts the object model library (its connection, collections, recordsets and engine objects) to
 * the console's interfaces. Each wrapper holds a shared pointer to the library's object, converts
 * between QString and UTF-16 strings, and runs calls through Forward so that a library
 * nvxException reaches the console as CObjectModelError with the same number and text.
 * OpenHalmoraObjectModel hands out CHalmoraObjectModel, whose NewConnection builds a library
 * connection driven by a Qt polling timer and wraps it in CConnection. From the connection,
 * servers, groups, findexes, orders, tables, data source names, engine objects and statement
 * results are reached, each in a new wrapper on every call. CConnection is the library
 * connection's listener from construction to destruction and turns each event into a Qt signal,
 * while ReadSettingStatement reads CONNECT and SET lines with the command server's own parser
 * without connecting anywhere.
 */
#include "console/shell/HalmoraObjectModel.h"

#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ObjectModelError.h"
#include "builder/SaCmd.h"
#include "core/GlobalDefs.h"
#include "core/StringFuncU.h"
#include "core/connection/ShownLine.h"
#include "core/connection/StatementList.h"
#include "objectmodel/Ado.h"
#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxDataSourceNames.h"
#include "objectmodel/nvxGroups.h"
#include "objectmodel/nvxIndexes.h"
#include "objectmodel/nvxOrders.h"
#include "objectmodel/nvxRecordset.h"
#include "objectmodel/nvxServers.h"
#include "objectmodel/nvxTables.h"
#include "objectmodel/nvxTimer.h"
#include "objectmodel/nvxUtilities.h"
#include "platform/CodePage.h"
#include "platform/NumberText.h"

#include <QByteArray>
#include <QTimer>
#include <QtGlobal>
#include <vector>

#include <sql.h>
#include <sqlext.h>

namespace console {

namespace {

// Q and U keep the UTF-16 code units as they are in both directions, so text crosses between Qt
// and the library without any code page step.
QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }
std::u16string U(const QString& text) { return text.toStdU16String(); }

// Runs one call of the library; its failure becomes the console's error
// with the same number and text.
template <class Call>
auto Forward(Call call) -> decltype(call()) {
  // Only nvxException is translated; any other exception passes through untouched. The return type
  // is exactly that of the call, so void calls, value returns and the reference returned for
  // Current all take this same path.
  try {
    return call();
  } catch (const nvxException& failure) {
    throw CObjectModelError(failure.Number(), Q(failure.Description()));
  }
}

// The statements of a line as the command server cuts a statement list
// (CutStatements, core/connection/StatementList.h); outer blanks go as the
// command server trims them (CStringFuncU::TrimBlanksW), and statements of
// blanks alone are left out.
std::vector<QString> CommandServerStatements(const QString& line) {
  // Each piece holds begin and end offsets into text, which therefore stays alive for the whole
  // loop; a piece of blanks alone trims to empty and is dropped, so it never counts toward the
  // number of statements.
  const std::u16string text = U(line);
  std::vector<QString> statements;
  for (const CStatementPiece& piece : CutStatements(text)) {
    const std::u16string statement = CStringFuncU::TrimBlanksW(
        std::u16string_view(text).substr(piece.begin, piece.end - piece.begin));
    if (!statement.empty()) statements.push_back(Q(statement));
  }
  return statements;
}

// Whether a statement begins with CONNECT or SET (in any case).
bool BeginsWithSetting(const QString& statement) {
  // SectionSkipEmpty skips leading spaces, so "  set group g" yields "SET"; the whole first word
  // must match, so "SETTINGS x" does not count as a setting.
  const QString first = statement.section(u' ', 0, 0, QString::SectionSkipEmpty).toUpper();
  return first == QStringLiteral("CONNECT") || first == QStringLiteral("SET");
}

// One call of an engine object: a failed status becomes the console's error.
void Check(HRESULT status) {
  // Any nvxException that CheckEngine throws for a failed status leaves here as CObjectModelError,
  // like every other library call in this file.
  Forward([status] { CheckEngine(status); });
}

// The connection's polling timer: a QTimer on the window thread that runs
// the connection's handler at every timeout while enabled with a positive
// interval. What the handler throws cannot cross the event loop: it is
// reported as a warning and polling goes on as the connection left it.
class CQtPollTimer : public nvxTimerBase {
 public:
  CQtPollTimer() {
    // The connection lives in timer_, a member, so it ends with this object; the lambda's captured
    // this is used only while the QTimer exists.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // Nothing of this object is used after the tick: a listener may end
      // the connection, and this timer with it.
      try {
        Tick();
      } catch (const std::exception& failure) {
        qWarning("nvxconsole: polling a statement failed: %s",
                 ShownLine(std::string_view(failure.what())).c_str());
      }
    });
  }
  void SetInterval(int32_t milliseconds) override {
    // The base state is stored first because Follow reads it back through Enabled and Interval;
    // the QTimer then matches the latest pair whichever setter came last.
    nvxTimerBase::SetInterval(milliseconds);
    Follow();
  }
  void SetEnabled(bool enabled) override {
    nvxTimerBase::SetEnabled(enabled);
    Follow();
  }

 private:
  // Starts or stops the QTimer as the state asks.
  void Follow() {
    // Example: enabled with 500 starts a 500 ms timer; calling SetInterval(500) again while it
    // runs changes nothing, so the pending tick is not pushed back; SetInterval(0) or
    // SetEnabled(false) stops it.
    if (!Enabled() || Interval() <= 0) {
      timer_.stop();
    } else if (!timer_.isActive() || timer_.interval() != Interval()) {
      timer_.start(Interval());
    }
  }

  QTimer timer_;
};

// ---- Engine objects ---------------------------------------------------------

// An engine object's version; Interface is IEngineObject or one derived.
template <class Engine, class Interface = IEngineObject>
class CEngineObject : public Interface {
 public:
  // The shared pointer keeps the engine object alive for as long as this wrapper lives, whoever
  // else holds it.
  explicit CEngineObject(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  QString GetVersion() override {
    std::u16string version;
    // Check throws on a failed status before the text is converted, so a partly filled version is
    // never returned.
    Check(engine_->GetVersion(&version));
    return Q(version);
  }

 protected:
  std::shared_ptr<Engine> engine_;
};

// Each method forwards to the kestrin engine object and checks its status; out values start empty
// or zero and are returned only after a successful call.
class CSystemObject : public CEngineObject<kestrin::Idb, ISystemObject> {
 public:
  using CEngineObject::CEngineObject;
  bool TestDBConnection() override {
    VARIANT_BOOL tested = VARIANT_FALSE;
    Check(engine_->TestDBConnection(&tested));
    // Any value other than VARIANT_FALSE counts as true, not only VARIANT_TRUE.
    return tested != VARIANT_FALSE;
  }
  QString GetPath(patPathEnum kind) override {
    std::u16string path;
    // The cast relies on the console's patPathEnum holding the same values as the library's.
    Check(engine_->GetPath(static_cast<::patPathEnum>(kind), &path));
    return Q(path);
  }
  QString getskmkey(const QString& name) override {
    std::u16string value;
    Check(engine_->getskmkey(U(name), &value));
    return Q(value);
  }
  void setskmkey(const QString& name, const QString& value) override {
    Check(engine_->setskmkey(U(name), U(value)));
  }
  void SaveText(const QString& path, const QString& text) override {
    Check(engine_->SaveText(U(path), U(text)));
  }
  QString LoadText(const QString& path) override {
    std::u16string text;
    Check(engine_->LoadText(U(path), &text));
    return Q(text);
  }
  void DeleteFile(const QString& path) override { Check(engine_->DeleteFile(U(path))); }
  void CheckRules(const QString& path) override { Check(engine_->CheckRules(U(path))); }
  int GetTraceLevel() override {
    int32_t level = 0;
    Check(engine_->GetTraceLevel(&level));
    return level;
  }
  void SetTraceLevel(int level) override { Check(engine_->SetTraceLevel(level)); }
  void DoAccessOperation(const QString& path, int operation) override {
    Check(engine_->DoAccessOperation(U(path), operation));
  }
};

// ---- Rows ---------------------------------------------------------------------

// Type codes of the plain values a row page holds.
constexpr int kFieldBigInt = 20;
constexpr int kFieldDouble = 5;
constexpr int kFieldWideText = 202;
// Used with the text "Invalid use of Null" when Value or GetChunk is asked for a null field.
constexpr int kInvalidUseOfNull = 94;

// One field of a row page's current row. Long text columns give the long
// text codes and byte data of any length 205; chunks are read from the
// start of the value. Byte data arrives as hexadecimal text from the
// driver (bare or as X'...') and is handed out one character per byte.
class CField : public IField {
 public:
  // A field knows only its column position and reads the recordset's current row each time, so
  // after MoveNext the same CField shows the next row's value.
  CField(const ado::Recordset& rows, int32_t position) : rows_(rows), position_(position) {}
  QString Name() override { return Forward([&] { return Q(rows_.FieldName(position_)); }); }
  int Type() override {
    // The column's SQL type decides first: long text, long wide text and every byte kind keep
    // their code on every row. Other columns are typed by the current value, so a numeric column
    // reports kFieldBigInt on a row with 7 and kFieldWideText on a null row.
    switch (Forward([&] { return rows_.FieldType(position_); })) {
      case SQL_LONGVARCHAR:
        return kFieldLongText;
      case SQL_WLONGVARCHAR:
        return kFieldLongWideText;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        return kFieldLongBinary;
      default:
        break;
    }
    const ado::Value& value = Current();
    if (std::holds_alternative<int64_t>(value)) return kFieldBigInt;
    if (std::holds_alternative<double>(value)) return kFieldDouble;
    return kFieldWideText;
  }
  // Byte data counts decoded bytes, long text counts characters, and every other kind counts two
  // bytes per UTF-16 unit; for example, the number 12345 gives the text "12345", five units, so
  // 10.
  qint64 ActualSize() override {
    const int type = Type();
    const QString text = Text();
    if (type == kFieldLongBinary) return Bytes().size();
    return type == kFieldLongText ? text.size() : text.size() * 2;
  }
  // Null is the empty alternative of the value; Text gives an empty string for it, which is why
  // Value and GetChunk check first.
  bool IsNull() override { return std::holds_alternative<std::monostate>(Current()); }
  QString Value() override {
    // Refuses a null value with the run time's error instead of returning the empty text Text
    // would give.
    NeedValue();
    return Text();
  }
  QString GetChunk(qint64 count) override {
    NeedValue();
    // Each decoded byte becomes one character from U+0000 to U+00FF; for example, hex "0A0B0C"
    // with count 2 gives the two characters U+000A and U+000B, and a count beyond the length gives
    // the whole value.
    if (Type() == kFieldLongBinary) return QString::fromLatin1(Bytes().left(count));
    return Text().left(count);
  }

 private:
  // The run time's "Invalid use of Null".
  void NeedValue() {
    if (IsNull()) throw CObjectModelError(kInvalidUseOfNull, QStringLiteral("Invalid use of Null"));
  }
  const ado::Value& Current() {
    // The lambda's explicit reference return type carries through Forward, so callers read the
    // value held by the recordset for its current row.
    return Forward([&]() -> const ado::Value& { return rows_.Fields(position_); });
  }
  QString Text() {
    const ado::Value& value = Current();
    if (const auto* number = std::get_if<int64_t>(&value)) return QString::number(*number);
    if (const auto* real = std::get_if<double>(&value)) {
      // Doubles are formatted by NumberText with 15 as its second argument; integers use plain
      // decimal digits.
      return QString::fromStdString(NumberText(*real, 15));
    }
    if (const auto* text = std::get_if<std::u16string>(&value)) return Q(*text);
    // The empty alternative, and any other alternative, gives an empty string.
    return {};
  }

  QByteArray Bytes() {
    QString hex = Text();
    // The prefix test ignores case, so "x'0a0B'" and "X'0A0B'" both lose the three quote
    // characters: size 7 gives mid(2, 4), "0a0B", decoded to the bytes 0x0A and 0x0B. Bare hex is
    // decoded as it stands, and fromHex skips characters that are not hexadecimal.
    if (hex.startsWith(u"X'", Qt::CaseInsensitive) && hex.endsWith(u'\'')) {
      hex = hex.mid(2, hex.size() - 3);
    }
    return QByteArray::fromHex(hex.toLatin1());
  }

  // Refers to the recordset object itself, which CRowPage keeps alive through its shared pointer;
  // copying a CField while the vector grows therefore leaves the reference pointing at the right
  // recordset.
  const ado::Recordset& rows_;
  int32_t position_;
};

class CRowPage : public IRowPage {
 public:
  explicit CRowPage(std::shared_ptr<ado::Recordset> rows) : rows_(std::move(rows)) {
    // Fields are made once, for the columns counted at construction; FieldCount below asks the
    // recordset again on every call.
    for (int32_t i = 0; i < rows_->FieldCount(); ++i) fields_.emplace_back(*rows_, i);
  }
  int FieldCount() override { return rows_->FieldCount(); }
  // A bad index throws std::out_of_range from at, not the console's error.
  IField& Field(int index) override { return fields_.at(static_cast<size_t>(index)); }
  bool EndOfRows() override { return rows_->get_EOF(); }
  void MoveNext() override { rows_->MoveNext(); }

 private:
  std::shared_ptr<ado::Recordset> rows_;
  std::vector<CField> fields_;
};

class CDatabaseConnection : public IDatabaseConnection {
 public:
  explicit CDatabaseConnection(std::shared_ptr<ado::Connection> connection)
      : connection_(std::move(connection)) {}
  // Every call runs the statement on this connection and wraps the whole result in a new page.
  std::shared_ptr<IRowPage> Execute(const QString& sql) override {
    return std::make_shared<CRowPage>(Forward([&] { return connection_->Execute(U(sql)); }));
  }

 private:
  std::shared_ptr<ado::Connection> connection_;
};

class CRecordset : public IRecordset {
 public:
  explicit CRecordset(std::shared_ptr<nvxRecordset> recordset)
      : recordset_(std::move(recordset)) {}
  void SetRecordsToDiplay(qint32 count) override {
    Forward([&] { recordset_->SetRecordsToDiplay(count); });
  }
  qint64 TotalRecordCount() override { return recordset_->TotalRecordCount(); }
  qint32 CurrentStartIndex() override { return recordset_->CurrentStartIndex(); }
  qint32 CurrentRecordCount() override { return recordset_->CurrentRecordCount(); }
  std::shared_ptr<IRowPage> ADORecordSet() override { return RowsOrNull(recordset_->ADORecordSet()); }
  std::shared_ptr<IRowPage> StatementRows() override {
    return RowsOrNull(Forward([&] { return recordset_->StatementRows(); }));
  }
  void MoveNextPage() override { Forward([&] { recordset_->MoveNextPage(); }); }
  void MovePrevPage() override { Forward([&] { recordset_->MovePrevPage(); }); }

 private:
  static std::shared_ptr<IRowPage> RowsOrNull(std::shared_ptr<ado::Recordset> rows) {
    // No result and a result of no records both give null, so callers need only one test for "no
    // rows".
    if (!rows || rows->RecordCount() == 0) return nullptr;
    return std::make_shared<CRowPage>(std::move(rows));
  }

  std::shared_ptr<nvxRecordset> recordset_;
};

// ---- Collections ---------------------------------------------------------

// What every collection shares: its count and its items by 1-based
// position, each handed out in its wrapper.
template <class Interface, class ItemInterface, class Wrapper, class Library>
class CCollection : public Interface {
 public:
  // Item passes the position straight to the library, so the 1-based rule is the library's; every
  // call makes a new wrapper, so two calls for the same item give two distinct wrapper objects.
  explicit CCollection(std::shared_ptr<Library> items) : items_(std::move(items)) {}
  int Count() override { return items_->Count(); }
  std::shared_ptr<ItemInterface> Item(int position) override {
    return std::make_shared<Wrapper>(Forward([&] { return items_->Item(position); }));
  }

 protected:
  std::shared_ptr<Library> items_;
};

// A collection whose items are found by name as well.
template <class Interface, class ItemInterface, class Wrapper, class Library>
class CNamedCollection : public CCollection<Interface, ItemInterface, Wrapper, Library> {
 public:
  using CCollection<Interface, ItemInterface, Wrapper, Library>::CCollection;
  using CCollection<Interface, ItemInterface, Wrapper, Library>::Item;
  std::shared_ptr<ItemInterface> Item(const QString& name) override {
    // this-> is needed because items_ lives in a dependent base class.
    return std::make_shared<Wrapper>(Forward([&] { return this->items_->Item(U(name)); }));
  }
};

// ---- Servers --------------------------------------------------------------------

class CServer : public IServer {
 public:
  explicit CServer(std::shared_ptr<nvxServer> server) : server_(std::move(server)) {}
  QString Host() override { return Q(server_->Host()); }
  void SetHost(const QString& host) override { server_->SetHost(U(host)); }
  QString Alias() override { return Q(server_->Alias()); }
  void SetAlias(const QString& alias) override { server_->SetAlias(U(alias)); }
  bool IsLocalMachine() override { return server_->IsLocalMachine(); }

  // The library's entry of a server handed out here; null for any other.
  static std::shared_ptr<nvxServer> Of(const std::shared_ptr<IServer>& server) {
    // A server made by another IServer implementation, or a null pointer, yields null, and that
    // null is what AddServer and SetServer then pass to the library.
    const auto* ours = dynamic_cast<const CServer*>(server.get());
    return ours ? ours->server_ : nullptr;
  }

 private:
  std::shared_ptr<nvxServer> server_;
};

class CServers : public CNamedCollection<IServers, IServer, CServer, nvxServers> {
 public:
  using CNamedCollection::CNamedCollection;
  void AddServer(const std::shared_ptr<IServer>& server) override {
    // Only servers handed out by this file, through NewServer, Server or a servers collection,
    // carry a library entry to add.
    Forward([&] { items_->AddServer(CServer::Of(server)); });
  }
  void RemoveServer(const QString& alias) override {
    Forward([&] { items_->RemoveServer(U(alias)); });
  }
};

// ---- Findexes, orders and groups -------------------------------------------

// What findexes and orders share, read from the library's item.
template <class Interface, class Item>
class CBuiltItem : public Interface {
 public:
  explicit CBuiltItem(std::shared_ptr<Item> item) : item_(std::move(item)) {}
  QString TableName() override { return Read(&Item::TableName); }
  QString KeyColumn() override { return Read(&Item::KeyColumn); }
  QString Version() override { return Read(&Item::Version); }
  // The engine masks the password.
  QString ConnectionString() override { return Read(&Item::ConnectionString); }
  QString SelectSQL() override { return Read(&Item::SelectSQL); }
  QString ConnectionDisplayName() override { return Read(&Item::ConnectionDisplayName); }
  bool UsesSQLAsTable() override { return Ask(&Item::UsesSQLAsTable); }
  QString BuildTime() override { return Read(&Item::BuildTime); }
  bool HasConnectionString() override { return Ask(&Item::HasConnectionString); }
  bool UseSavedConnection() override { return Ask(&Item::UseSavedConnection); }

 protected:
  // Read serves every member that takes nothing and returns UTF-16 text; Ask is a template so the
  // bool and int32 members share one path.
  QString Read(std::u16string (Item::*member)()) {
    return Forward([&] { return Q(((*item_).*member)()); });
  }
  template <class Member>
  auto Ask(Member member) {
    return Forward([&] { return ((*item_).*member)(); });
  }

  std::shared_ptr<Item> item_;
};

class CIndex : public CBuiltItem<IIndex, nvxIndex> {
 public:
  using CBuiltItem::CBuiltItem;
  QString IndexName() override { return Q(item_->IndexName()); }
  QString IndexColumns() override { return Read(&nvxIndex::IndexColumns); }
  QString IndexTypeName() override { return Read(&nvxIndex::IndexTypeName); }
  qint32 WordCount() override { return Ask(&nvxIndex::WordCount); }
  qint32 KeyCount() override { return Ask(&nvxIndex::KeyCount); }
  QString Separators() override { return Read(&nvxIndex::Separators); }
  bool SupportsScore() override { return Ask(&nvxIndex::SupportsScore); }
  qint32 DistinctWordCount() override { return Ask(&nvxIndex::DistinctWordCount); }
  bool SupportsPhrases() override { return Ask(&nvxIndex::SupportsPhrases); }
  qint32 FracmentationLevel() override { return Ask(&nvxIndex::FracmentationLevel); }
  bool UsesStemming() override { return Ask(&nvxIndex::UsesStemming); }
  // The library's kinds have the console's values.
  nvxIndexTypes IndexType() override {
    // The cast relies on the console's kinds having the library's values.
    return static_cast<nvxIndexTypes>(Ask(&nvxIndex::IndexType));
  }
  QString ScriptIndexUpdate(bool rebuild, bool blocking) override {
    return Forward([&] { return Q(item_->ScriptIndexUpdate(rebuild, blocking)); });
  }
};

class COrder : public CBuiltItem<IOrder, nvxOrder> {
 public:
  using CBuiltItem::CBuiltItem;
  QString OrderName() override { return Q(item_->OrderName()); }
  QString OrderColumns() override { return Read(&nvxOrder::OrderColumns); }
  QString OrderTypeName() override { return Read(&nvxOrder::OrderTypeName); }
  QString ScriptOrderUpdate(bool rebuild, bool blocking) override {
    return Forward([&] { return Q(item_->ScriptOrderUpdate(rebuild, blocking)); });
  }
};

class CIndexes : public CNamedCollection<IIndexes, IIndex, CIndex, nvxIndexes> {
 public:
  using CNamedCollection::CNamedCollection;
  void Refresh() override { Forward([&] { items_->Refresh(); }); }
  void DeleteIndex(const QString& name) override { Forward([&] { items_->DeleteIndex(U(name)); }); }
};

class COrders : public CNamedCollection<IOrders, IOrder, COrder, nvxOrders> {
 public:
  using CNamedCollection::CNamedCollection;
  void Refresh() override { Forward([&] { items_->Refresh(); }); }
  void DeleteOrder(const QString& name) override { Forward([&] { items_->DeleteOrder(U(name)); }); }
};

class CGroup : public IGroup {
 public:
  explicit CGroup(std::shared_ptr<nvxGroup> group) : group_(std::move(group)) {}
  QString GroupName() override { return Q(group_->GroupName()); }
  std::shared_ptr<IIndexes> Indexes() override {
    // Every call wraps the group's collection anew, so a maintainer comparing wrappers by address
    // will see a new one each time.
    return std::make_shared<CIndexes>(Forward([&] { return group_->Indexes(); }));
  }
  std::shared_ptr<IOrders> Orders() override {
    return std::make_shared<COrders>(Forward([&] { return group_->Orders(); }));
  }
  bool HasAllConnectionStrings() override {
    return Forward([&] { return group_->HasAllConnectionStrings(); });
  }
  QString ScriptItemsCreate(bool blocking) override {
    return Forward([&] { return Q(group_->ScriptItemsCreate(blocking)); });
  }

 private:
  std::shared_ptr<nvxGroup> group_;
};

class CGroups : public CNamedCollection<IGroups, IGroup, CGroup, nvxGroups> {
 public:
  using CNamedCollection::CNamedCollection;
  void CreateGroup(const QString& name) override { Forward([&] { items_->CreateGroup(U(name)); }); }
  void RemoveGroup(const QString& name) override { Forward([&] { items_->RemoveGroup(U(name)); }); }
};

// ---- Tables and data source names -----------------------------------------

class CColumn : public IColumn {
 public:
  explicit CColumn(std::shared_ptr<nvxColumn> column) : column_(std::move(column)) {}
  QString ColumnName() override { return Q(column_->ColumnName()); }
  bool IsNumeric() override { return column_->IsNumeric(); }

 private:
  std::shared_ptr<nvxColumn> column_;
};

using CColumns = CCollection<IColumns, IColumn, CColumn, nvxColumns>;

class CTable : public ITable {
 public:
  explicit CTable(std::shared_ptr<nvxTable> table) : table_(std::move(table)) {}
  QString TableName() override { return Q(table_->TableName()); }
  std::shared_ptr<IColumns> Columns() override {
    return std::make_shared<CColumns>(Forward([&] { return table_->Columns(); }));
  }

 private:
  std::shared_ptr<nvxTable> table_;
};

using CTables = CNamedCollection<ITables, ITable, CTable, nvxTables>;

// The library's database kinds have the console's values.
nvxDBTypes ConsoleType(::nvxDBTypes type) { return static_cast<nvxDBTypes>(type); }

class CDataSourceName : public IDataSourceName {
 public:
  explicit CDataSourceName(std::shared_ptr<nvxDataSourceName> name) : name_(std::move(name)) {}
  QString DataSourceName() override { return Q(name_->DataSourceName()); }
  QString Driver() override { return Q(name_->Driver()); }
  nvxDBTypes DatabaseType() override { return ConsoleType(name_->DatabaseType()); }
  nvxDBTypes DatabaseBaseType() override { return ConsoleType(name_->DatabaseBaseType()); }

 private:
  std::shared_ptr<nvxDataSourceName> name_;
};

using CDataSourceNames =
    CNamedCollection<IDataSourceNames, IDataSourceName, CDataSourceName, nvxDataSourceNames>;

// ---- The connection ----------------------------------------------------------

// The connection and its listener: every listener call is emitted at once
// as the matching signal.
class CConnection : public IConnection, private nvxConnectionEvents {
 public:
  explicit CConnection(std::shared_ptr<nvxConnection> connection)
      : connection_(std::move(connection)) {
    // Advise here and Unadvise in the destructor bound the listener to this object's life; copying
    // is deleted so the registered object is always exactly this one.
    connection_->Advise(this);
  }
  // The destructor's body runs before any member is destroyed, so the library stops calling back
  // while signals_ still exists.
  ~CConnection() override { connection_->Unadvise(this); }
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  CConnectionSignals& Signals() override { return signals_; }

  QString ConnectionString() override { return Read(&nvxConnection::ConnectionString); }
  void SetConnectionString(const QString& text) override {
    Forward([&] { connection_->SetConnectionString(U(text)); });
  }
  QString DSN() override { return Q(connection_->DSN()); }
  void SetDSN(const QString& name) override { Forward([&] { connection_->SetDSN(U(name)); }); }
  QString UID() override { return Q(connection_->UID()); }
  void SetUID(const QString& user) override { Forward([&] { connection_->SetUID(U(user)); }); }
  QString PWD() override { return Q(connection_->PWD()); }
  void SetPWD(const QString& password) override {
    Forward([&] { connection_->SetPWD(U(password)); });
  }
  QString ConnectionDisplayName() override { return Q(connection_->ConnectionDisplayName()); }
  void SetConnectionDisplayName(const QString& name) override {
    connection_->SetConnectionDisplayName(U(name));
  }
  void SetDatabaseType(nvxDBTypes type) override {
    connection_->SetDatabaseType(static_cast<::nvxDBTypes>(type));
  }
  void SetDatabaseBaseType(nvxDBTypes type) override {
    connection_->SetDatabaseBaseType(static_cast<::nvxDBTypes>(type));
  }
  nvxDBTypes DatabaseBaseType() override { return ConsoleType(connection_->DatabaseBaseType()); }

  QString GroupName() override { return Q(connection_->GroupName()); }
  void SetGroupName(const QString& name) override {
    Forward([&] { connection_->SetGroupName(U(name)); });
  }
  std::shared_ptr<IServer> Server() override {
    // A new wrapper on each call; CServer::Of recovers the library entry when it is passed back
    // through SetServer.
    return std::make_shared<CServer>(connection_->Server());
  }
  void SetServer(const std::shared_ptr<IServer>& server) override {
    Forward([&] { connection_->SetServer(CServer::Of(server)); });
  }

  std::shared_ptr<IServers> Servers() override {
    return std::make_shared<CServers>(Forward([&] { return connection_->Servers(); }));
  }
  std::shared_ptr<IGroups> Groups() override {
    return std::make_shared<CGroups>(Forward([&] { return connection_->Groups(); }));
  }
  std::shared_ptr<ITables> Tables() override {
    return std::make_shared<CTables>(Forward([&] { return connection_->Tables(); }));
  }
  std::shared_ptr<IDataSourceNames> GetDataSourceNames(nvxDSNTypes type) override {
    return std::make_shared<CDataSourceNames>(
        Forward([&] { return connection_->GetDataSourceNames(type); }));
  }

  std::shared_ptr<ISystemObject> APISystem() override {
    return std::make_shared<CSystemObject>(Forward([&] { return connection_->APISystem(); }));
  }
  std::shared_ptr<ISystemObject> APISystemLocal() override {
    return std::make_shared<CSystemObject>(
        Forward([&] { return connection_->APISystemLocal(); }));
  }
  std::shared_ptr<IEngineObject> APIBuilder() override {
    return std::make_shared<CEngineObject<::Idb>>(
        Forward([&] { return connection_->APIBuilder(); }));
  }
  std::shared_ptr<IEngineObject> APISearch() override {
    return std::make_shared<CEngineObject<norvex::Idb>>(
        Forward([&] { return connection_->APISearch(); }));
  }
  std::shared_ptr<IEngineObject> APIFlex() override {
    return std::make_shared<CEngineObject<dravel::Idb>>(
        Forward([&] { return connection_->APIFlex(); }));
  }
  // A connection of its own on the current connection string, so that the
  // console's reads see the database as it is now.
  std::shared_ptr<IDatabaseConnection> ADOConnection() override {
    // Every step runs inside Forward, so a failure to open becomes the console's error. The
    // connection uses the translated string and the data path and group's default store, and is
    // opened before it is handed out, so callers get an open connection or an exception.
    return Forward([&] {
      auto database = std::make_shared<ado::Connection>();
      database->SetConnectionString(connection_->ConnectionStringTranslated());
      database->SetDefaultStore(connection_->DataPath(), connection_->GroupName());
      database->Open();
      return std::make_shared<CDatabaseConnection>(std::move(database));
    });
  }
  QString Version() override { return Q(connection_->Version()); }

  // The statement is only read here; a null recordset from the library is returned as null rather
  // than as an empty wrapper.
  std::shared_ptr<IRecordset> Execute(QString& statement, bool blocking) override {
    std::shared_ptr<nvxRecordset> recordset =
        Forward([&] { return connection_->Execute(U(statement), blocking); });
    return recordset ? std::make_shared<CRecordset>(std::move(recordset)) : nullptr;
  }

 private:
  // Same as CBuiltItem's Read, applied to the connection's members.
  QString Read(std::u16string (nvxConnection::*member)()) {
    return Forward([&] { return Q(((*connection_).*member)()); });
  }

  // nvxConnectionEvents
  void ExecutionPercentDone(int16_t percent) override { emit signals_.ExecutionPercentDone(percent); }
  void ExecutionDone(bool successful, const std::u16string& command) override {
    emit signals_.ExecutionDone(successful, Q(command));
  }
  void ExecutionError(const std::u16string& message, const std::u16string& command) override {
    emit signals_.ExecutionError(Q(message), Q(command));
  }
  void ConnectionChange(const std::u16string& text, const std::u16string& name) override {
    emit signals_.ConnectionChange(Q(text), Q(name));
  }
  void ServerChange(const std::u16string&) override { emit signals_.ServerChange(); }
  void GroupChange(const std::u16string&) override { emit signals_.GroupChange(); }

  CConnectionSignals signals_;
  std::shared_ptr<nvxConnection> connection_;
};

class CHalmoraObjectModel : public IObjectModel {
 public:
  // The library takes ownership of the timer through the unique_ptr, so polling lives exactly as
  // long as the library connection.
  std::shared_ptr<IConnection> NewConnection() override {
    return Forward([] {
      std::shared_ptr<nvxConnection> connection =
          nvxConnection::Create(std::make_unique<CQtPollTimer>());
      // The servers' own entry of this machine, not a bare local server.
      connection->SetServer(u"", nvxServer::kLocalHostAlias);
      return std::make_shared<CConnection>(std::move(connection));
    });
  }
  std::shared_ptr<IServer> NewServer() override {
    return std::make_shared<CServer>(std::make_shared<nvxServer>());
  }
  bool SQLReturnsRecords(const QString& statement) override {
    // A new utilities object is made for each call; no state is kept between calls.
    return nvxUtilities().SQLReturnsRecords(U(statement));
  }
  std::optional<CSettingStatement> ReadSettingStatement(const QString& statement) override {
    // A search is no statement list (a ";" in its condition is text).
    if (statement.trimmed().section(u' ', 0, 0).toUpper() == QStringLiteral("SELECT")) {
      return std::nullopt;
    }
    // The command server would run every statement of the line on the
    // settings of that one call: a setting beside other statements is
    // refused, not read as one statement.
    const std::vector<QString> statements = CommandServerStatements(statement);
    // Example: "CONNECT; UPDATE t SET a = 1" cuts into two statements; "CONNECT" begins with a
    // setting, so the error names it. "UPDATE a; UPDATE b" has no setting and returns nullopt, to
    // run as an ordinary line.
    if (statements.size() > 1) {
      for (const QString& one : statements) {
        if (BeginsWithSetting(one)) {
          throw CObjectModelError(
              errINVALID_NORVEX_SQL,
              QStringLiteral("CONNECT, SET CONNECTIONSTRING and SET GROUP stand alone on "
                             "their line: put the statements beside \"%1\" on lines of "
                             "their own")
                  .arg(ShownLines(one)));
        }
      }
      return std::nullopt;
    }
    // An empty line, or a single statement whose first word is neither CONNECT nor SET, is no
    // setting.
    if (statements.empty() || !BeginsWithSetting(statements.front())) return std::nullopt;
    // The command server's own reading, on settings of no one's: nothing
    // is connected or tested here.
    CGlobalDefs settings;
    CSettingStatement setting;
    try {
      CSaCmd command(settings);
      command.TranslateW(U(statements.front()).c_str());
      switch (command.CommandType) {
        case kConnectCommand:
          setting.kind = CSettingStatement::Kind::kConnect;
          break;
        case kSetConnectionStringCommand:
          setting.kind = CSettingStatement::Kind::kConnectionString;
          // The connection string is the third of the command's typed words.
          setting.connection_string = Q(command.TypedWords[2]);
          break;
        case kSetGroupCommand:
          setting.kind = CSettingStatement::Kind::kGroup;
          break;
        // Any other command type, such as another SET form, is left to run as an ordinary
        // statement.
        default:
          return std::nullopt;
      }
    } catch (CException& failure) {
      throw CObjectModelError(failure.GetNumber(), Q(failure.GetErrorString(100)).trimmed());
    } catch (CUnknownException& failure) {
      throw CObjectModelError(failure.GetNumber(), Q(failure.GetErrorString(100)).trimmed());
    }
    auto text = [](const CStr& value) {
      // A null text counts as empty; the ANSI text is widened by AnsiToWide before conversion.
      return Q(AnsiToWide(value.Text() ? value.Text() : ""));
    };
    setting.dsn = text(settings.DataSourceName);
    setting.uid = text(settings.User);
    setting.pwd = text(settings.Password);
    setting.group = text(settings.Group);
    // Only a connection string setting carries a display name; the other kinds leave it empty.
    if (setting.kind == CSettingStatement::Kind::kConnectionString) {
      setting.display_name = Q(AnsiToWide(settings.GetDisplayName()));
    }
    return setting;
  }

 private:
  // The command types of CONNECT, SET GROUP and SET CONNECTIONSTRING.
  static constexpr int32_t kConnectCommand = 16;
  static constexpr int32_t kSetGroupCommand = 17;
  static constexpr int32_t kSetConnectionStringCommand = 29;
};

}  // namespace

// Each call makes a new object model; CHalmoraObjectModel holds no state, so models do not share
// anything through it.
std::unique_ptr<IObjectModel> OpenHalmoraObjectModel() {
  return std::make_unique<CHalmoraObjectModel>();
}

}  // namespace console
