#include "builder/SaCmd.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "builder/SaDelete.h"
#include "builder/SaFIndex.h"
#include "builder/SaOrder.h"
#include "core/connection/ShownLine.h"
#include "core/connection/SearchText.h"
#include "core/connection/StatementList.h"
#include "core/sharing/ReplicaLag.h"
#include "core/CaselessPath.h"
#include "core/data/ConnectionIdentity.h"
#include "core/connection/ConnectionRules.h"
#include "core/storage/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/ReplicaRecord.h"
#include "core/STDFUN.h"
#include "core/sharing/StatementLocks.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "core/data/VadudDatabase.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/LockFile.h"

namespace {

constexpr std::string_view kTranslate = "TranslateW";
// What may follow the key column, for the message of a word out of place.
constexpr std::string_view kFindexOptions =
    "after KEY and the key column come, in this order and each at most once, UPDATE KEY "
    "column, CREATE KEY column, SCORE, PHRASES, STEMMING, SEPARATORS \"chars\" [NO DEFAULTS], "
    "REBUILD, SAVE CONNECTION";
constexpr std::string_view kOrderOptions =
    "after KEY and the key column come, in this order and each at most once, UPDATE KEY "
    "column, CREATE KEY column, IGNORE CASE, IGNORE \"chars\", REBUILD, SAVE CONNECTION";

std::u16string_view ViewOf(const CWStr& text) {
  return text.Text() ? std::u16string_view(text.Text()) : std::u16string_view();
}

// Findex, order and group names become file and folder names.
void CheckName(const std::string& name, std::string_view what, std::string_view method) {
  if (CSTDFUN::IsPlainName(name)) return;
  throw CSaCmdException(std::string(what) +
                            " name must not be empty or contain \"/\", \"\\\", \"..\" or "
                            "control characters",
                        method, nullptr);
}

// The longest findex or order name: its longest file name, a companion's
// "<name>_ADD_<number>.sdx", stays within a file name's NAME_MAX bytes.
constexpr size_t kLongestName = NAME_MAX - (sizeof kCompanionMark - 1) - 10 - 4;

// The name of a findex or order that a statement writes files of (builds,
// deletes keys of, drops): a plain name whose files fit a file name,
// checked before anything is written.
void CheckItemName(const std::string& name, std::string_view what, std::string_view method) {
  CheckName(name, what, method);
  if (name.size() > kLongestName) {
    throw CSaCmdException(std::string(what) + " name %S is longer than %i characters", method,
                          nullptr, name, static_cast<int32_t>(kLongestName));
  }
}

// The name of a findex or order that a statement builds: also one that no
// other findex's files can share. A name carrying the companion mark would
// be taken for a companion of another findex (merged into its searches,
// removed by its rebuild).
void CheckBuildName(const std::string& name, std::string_view what, std::string_view method) {
  CheckItemName(name, what, method);
  if (AnsiUpper(name).find(kCompanionMark) != std::string::npos) {
    throw CSaCmdException(std::string(what) + " name %S must not contain \"_ADD_\", which marks "
                                              "the companions of a findex",
                          method, nullptr, name);
  }
}

// The leading decimal digits of a column's weight; 0 without digits or when
// the number does not fit an int32.
int32_t LeadingNumber(std::string_view text) {
  int64_t value = 0;
  for (size_t pos = 0; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10 + (text[pos] - '0');
    if (value > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(value);
}

// The fields of a comma-separated column list, quotes kept ("," inside
// double quotes belongs to the field; "#" has no meaning here).
std::vector<std::string> ListFields(const char* list) {
  std::string source = std::string(list ? list : "") + ",";
  std::string field(source.size() + 1, '\0');
  std::vector<std::string> fields;
  while (CSTDFUN::NextField(source.data(), field.data(), ',', 0) != nullptr) {
    fields.emplace_back(field.c_str());
  }
  return fields;
}

constexpr std::string_view kExecute = "ExecuteW";
constexpr char kExecuteTrace[] = "SALIB.cmd.ExecuteW";
// Statement locks: the prefix, then the findex or order name.
constexpr std::string_view kFindexLock = kFindexStatementLock;
constexpr std::string_view kOrderLock = kOrderStatementLock;
constexpr char kDeleteLock[] = "NORVEX_SYNCHRONIZE_DELETE_";
constexpr char kDropFindexLock[] = "NORVEX_SYNCHRONIZE_DROP_FINDEX_";
constexpr char kDropOrderLock[] = "NORVEX_SYNCHRONIZE_DROP_ORDER_";
// Lock names and the joined columns of a KEY statement, terminator included.
constexpr size_t kNameBuffer = 500;
// A findex or companion with fewer word entries takes the next update.
constexpr int32_t kFullCount = 2000;
constexpr int kOrderReadOnly = 3;

// The writer lock of one statement, held from construction to Release (or
// destruction, after a failure). Names match whatever their case. Release
// gives it back and raises a give-back that failed (a lock of the lock
// server that was lost): a statement that lost its lock never succeeds.
class CStatementLock {
 public:
  CStatementLock(std::string_view prefix, const std::string& name) {
    const std::string complete = std::string(prefix) + AnsiUpper(name);
    if (complete.size() >= kNameBuffer) {
      throw CSaCmdException("Lock name longer than %i characters", kExecute, nullptr,
                            static_cast<int32_t>(kNameBuffer - 1));
    }
    manager_.SetLockName(complete.c_str());
    manager_.LockWriter();
  }
  CStatementLock(const CStatementLock&) = delete;
  CStatementLock& operator=(const CStatementLock&) = delete;
  // The manager gives the writer lock back when it ends (a failure is
  // traced: the statement has failed already).
  ~CStatementLock() = default;

  void Release() { manager_.ReleaseWriter(); }

 private:
  CLockManager manager_;
};

// True when a builder failed only because its source has no rows: every
// message entry of the trail is error 47 (wrap entries aside), so that no
// failed fetch or other fault hides behind it.
bool OnlyNoRows(const CException& failure) {
  bool no_rows = false;
  for (const CError& entry : failure.GetErrors()) {
    if (entry.level >= 200) continue;
    if (entry.number != kErrTableHasNoRows) return false;
    no_rows = true;
  }
  return no_rows;
}

bool SameFindexKind(const CIndexHeader& wanted, const CIndexHeader& stored) {
  return wanted.SupportWeight == stored.SupportWeight &&
         wanted.SupportPhrases == stored.SupportPhrases;
}

// The stored header of a findex, read through a read-only open; a findex
// that does not open fails.
CIndexHeader StoredFindexHeader(CGlobalDefs& settings, const std::string& name) {
  CSaFIndex findex(settings);
  findex.OpenIndex(name.c_str(), kFindexReadOnly);
  CIndexHeader header = findex.Header();
  findex.CloseFiles();
  return header;
}

COrderInfo StoredOrderHeader(CGlobalDefs& settings, const std::string& name) {
  CSaOrder order(settings);
  order.OpenOrder(name.c_str(), kOrderReadOnly);
  COrderInfo header = order.Header();
  order.CloseOrder();
  return header;
}

// The header that read gives, or nothing when the findex or order does not
// exist (missing_number); any other failure (a damaged header, for one)
// passes on.
template <class Read>
auto ExistingHeader(int missing_number, Read&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const CException& failure) {
    if (failure.GetNumber() == missing_number) return std::nullopt;
    throw;
  }
}

// The connection identity that a build records (core/data/ConnectionIdentity.h).
// A new definition (stored_identity nullopt) takes the running
// connection's. An update keeps the item's: a definition read from the data
// folder runs, in a local program, only on the connection it was last
// defined on, so that one account's definition never runs with another
// account's credentials. A server connects with its client's credentials:
// there the stored definition runs with them and keeps its identity, and a
// definition that the statement brings (the full form) is the client's,
// recorded with the client's connection, so that no other connection's
// update runs it as the item's own. So is one brought to an item recorded
// before identities were (empty), which is otherwise updated as before.
// Without any connection set, the connect that follows says so.
std::string IdentityToRecord(CGlobalDefs& settings, const std::optional<std::string>& stored_identity,
                             bool definition_from_statement, std::string_view kind,
                             const std::string& name) {
  const std::string running = ConnectionIdentity(settings);
  if (!stored_identity) return running;
  if (running.empty() || *stored_identity == running) return *stored_identity;
  if (stored_identity->empty() || ConnectionsRestricted()) {
    return definition_from_statement ? running : *stored_identity;
  }
  throw CSaCmdException(
      "The %S %S was defined on the connection %S, not on this one (%S): a definition runs "
      "only on the connection it was defined on. Update it on that connection, or define it "
      "again on this one with CREATE %S %S ON ... REBUILD",
      kExecute, nullptr, std::string(kind), name, *stored_identity, running,
      AnsiUpper(kind), name);
}

// A connection is saved only where the statement asks for it (SAVE
// CONNECTION, the flag of a create call): a definition read from the file
// keeps the connection it holds, whatever its flag says. One that the
// reading of saved connections would refuse (UnsavableConnection) fails
// the statement before anything is built or written.
template <class Header>
void SaveConnectionIfAsked(CGlobalDefs& settings, Header& header, bool definition_from_statement,
                           std::string_view kind, const std::string& name) {
  if (!definition_from_statement) return;
  const char* running = header.HasConnectionString != 0 ? settings.GetConnectionString() : "";
  header.DBConnectionString = running != nullptr ? running : "";
  if (header.DBConnectionString.empty()) return;
  if (const auto refused = UnsavableConnection(header.DBConnectionString)) {
    throw CSaCmdException(
        "The connection cannot be saved with the %S %S, since it would be refused whenever it "
        "is read back (%S); nothing was built or saved",
        kExecute, nullptr, std::string(kind), name, *refused);
  }
}

// Error 63, with what the findex lacks: column weights need SCORE.
[[noreturn]] void ThrowNoWeight(std::string_view method) {
  const CSaCmdException needs_score(
      "Column weights (a column followed by #n) need a findex with SCORE: give the findex "
      "SCORE, or leave the weights out",
      method, nullptr);
  throw CSaCmdException(kErrNoWeight, method, &needs_score);
}

}  // namespace

std::string CheckedSavedConnection(const CHeaderFields& header, std::string_view kind,
                                   const std::string& name) {
  const std::string item = std::string(kind) + " " + name;
  if (header.HasConnectionString == 0 || header.DBConnectionString.empty()) {
    throw CSaCmdException("The %S saves no connection", "UseSavedConnection", nullptr, item);
  }
  const CheckedConnection checked =
      CheckConnectionString(header.DBConnectionString, ConnectionOrigin::kDataFolder);
  if (checked.refusal) {
    throw CSaCmdException("The connection saved with the %S is not used: %S",
                          "UseSavedConnection", nullptr, item, *checked.refusal);
  }
  return checked.written;
}

void UseSavedConnectionOf(CGlobalDefs& settings, const CHeaderFields& header,
                          std::string_view kind, const std::string& name) {
  const std::string written = CheckedSavedConnection(header, kind, name);
  CSTDFUN::SetDBConnectionString(settings, written.c_str(), header.DBDisplayName.c_str());
  // As a local update compares them: the identity of the connection that
  // the settings now connect with (folder placeholders expanded).
  const std::string saved = ConnectionIdentity(settings);
  if (header.defined_on_.empty() || header.defined_on_ != saved) {
    const std::string defined_on =
        header.defined_on_.empty() ? std::string("no recorded connection") : header.defined_on_;
    throw CSaCmdException(
        "The %S %S was defined on %S, not on the connection saved with it (%S): only a "
        "definition made on a connection runs on it. Define it again on that connection with "
        "CREATE %S %S ON ... REBUILD SAVE CONNECTION",
        "UseSavedConnection", nullptr, std::string(kind), name, defined_on, saved,
        AnsiUpper(kind), name);
  }
}

CSaCmd::CSaCmd(CGlobalDefs& settings)
    : FindexHeader(std::make_unique<CIndexHeader>()),
      OrderHeader(std::make_unique<COrderInfo>()),
      Settings(settings) {
  FindexHeader->Clear();
  OrderHeader->Clear();
}

CSaCmd::~CSaCmd() = default;

int CSaCmd::Execute(const char16_t* statements) {
  const std::u16string list(statements ? statements : u"");
  const std::vector<CStatementPiece> pieces = CutStatements(list);
  // Every trace of the list's statements masks what any reading of the
  // list takes for a password.
  const CRunPasswords list_passwords(list);
  for (const CStatementPiece& piece : pieces) {
    // A line where a search leaves a region open runs as no statement.
    if (!piece.refusal.empty()) throw CSaCmdException("%s", "Execute", nullptr, piece.refusal);
    // Only a double quote that is never closed keeps the end of the list
    // from ending its last statement.
    if (piece.unclosed && piece.end == list.size()) {
      throw CSaCmdException(kErrUnexpectedEnd, "Execute", nullptr);
    }
    // A statement of blanks alone (blanks, tabs, line ends) is left out.
    const std::u16string statement = CStringFuncU::TrimBlanksW(StatementText(list, piece));
    if (statement.empty()) continue;
    if (piece.in_password) throw CSaCmdException("%s", "Execute", nullptr, kPasswordPieceNotRun);
    ExecuteW(statement.c_str());
  }
  return 0;
}

int CSaCmd::ExecuteW(const char16_t* statement) {
  try {
    if (statement != nullptr) {
      WriteTrace(Settings.TraceFlag1, kExecuteTrace, "Translating.");
      TranslateW(statement);
      WriteTrace(Settings.TraceFlag1, kExecuteTrace, "Translation Done. CMD_TYPE: %i",
                 CommandType);
    } else {
      WriteTrace(Settings.TraceFlag1, kExecuteTrace, "No Translation. CMD_TYPE: %i",
                 CommandType);
    }
    // A statement on a findex or order sends what it published and what
    // earlier ones could not, and says when a replica still lags; other
    // statements (connection tests, group checks) leave replication alone.
    const bool on_items = CommandType == 8 || (CommandType >= 23 && CommandType <= 28);
    try {
      Dispatch();
    } catch (const CException&) {
      // What the statement published before it failed still goes out; its
      // own failure is the one reported.
      if (on_items) ReplicateQuietly();
      throw;
    }
    // Every lock of the statement is given back: a replica that is slow or
    // gone holds up nothing here.
    if (on_items) replica_lag::Replicate();
  } catch (const CException&) {
    throw;
  } catch (...) {
    WriteTrace(1,
               std::string(kCatchAllLibraries) + std::string(CSaCmdUnknownException::kClassName),
               "*** UNKNOWN EXCEPTION *** (Method:%s)", kExecute);
    throw CSaCmdUnknownException(kExecute);
  }
  return 0;
}

int CSaCmd::UpdateOnSavedConnection(const std::string& name, bool order, bool rebuild) {
  FindexHeader->Clear();
  OrderHeader->Clear();
  Create = 0;
  Rebuild = rebuild ? 1 : 0;
  WordCount = 0;
  WeightsGiven = 0;
  // Names match whatever their case; a statement would upper-case it.
  const std::string item = AnsiUpper(name);
  CheckName(item, order ? "Order" : "Findex", "UpdateOnSavedConnection");
  if (order) {
    OrderHeader->OrderName = item;
    CommandType = 26;
  } else {
    FindexHeader->IndexName = item;
    CommandType = 23;
  }
  on_saved_connection_ = true;
  struct EndRun {
    bool& flag;
    ~EndRun() { flag = false; }
  } end_run{on_saved_connection_};
  return ExecuteW(nullptr);
}

void CSaCmd::ReplicateQuietly() noexcept {
  try {
    replica_lag::Replicate();
  } catch (...) {
    // The notes stay; the next statement sends them and reports the lag.
  }
}

void CSaCmd::Dispatch() {
  const bool builds =
      CommandType == 23 || CommandType == 24 || CommandType == 26 || CommandType == 27;
  // A writer (a build, a deletion, a drop) first removes the work and
  // temporary files that writers killed in this group left behind: a
  // build anywhere in the group, a deletion or a findex's drop in the
  // Indexes folder and an order's drop in the Orders folder, the folders
  // they write in, so a run of deletions never reads the whole group.
  const bool writes = builds || CommandType == 8 || CommandType == 25 || CommandType == 28;
  const patPathEnum written = builds              ? patFullPathDataGroup
                              : CommandType == 28 ? patFullPathOrders
                                                  : patFullPathIndexes;
  // Statements that read or change the database need a connection: after
  // a failed connection test there is none (not even the one before it).
  const bool needs_database = builds || CommandType == 3 || CommandType == 6;
  if (needs_database && Settings.ConnectionFailed != 0) {
    throw CSaCmdException(kErrNotConnected, kExecute, nullptr);
  }
  if (writes) CSTDFUN::RemoveAbandonedTempFiles(Settings, written);
  switch (CommandType) {
    case 3: RunKey(); break;
    case 6: RunIndex(); break;
    case 8: RunDropFindex(); break;
    case 16:
    case 29: TestConnection(); break;
    case 17: CheckGroup(); break;
    case 23:
    case 24: RunFindex(); break;
    case 25: RunDelete(); break;
    case 26:
    case 27: RunOrder(); break;
    case 28: RunDropOrder(); break;
    default: RaiseUnrecognised();
  }
}

void CSaCmd::RaiseUnrecognised() const {
  // Only CREATE, UPDATE and DROP with a second word they do not take leave
  // the statement without a form.
  const std::string accepted = UpperWords[0] == u"DROP"
                                   ? "DROP is followed by FINDEX or ORDER"
                                   : "CREATE and UPDATE are followed by FINDEX, ORDER, KEY or INDEX";
  throw CSaCmdException("Command not recognised: %s %s (%S)", kExecute, nullptr, TypedWords[0],
                        TypedWords[1], accepted);
}

void CSaCmd::TestConnection() {
  CVadudDatabase database(&Settings);
  try {
    database.Connect();
    database.Disconnect();
  } catch (const CException& refused) {
    // The failed connection is no connection: later statements fail with
    // error 40 until a connection is set again.
    Settings.ConnectionFailed = 1;
    // The data source (or the connection string, its password masked).
    const bool named = Settings.UseConnectionString == 0;
    const std::string source =
        named ? std::string(Settings.DataSourceName.Text() ? Settings.DataSourceName.Text() : "")
              : MaskConnectionString(std::string_view(
                    Settings.ConnectionString.Text() ? Settings.ConnectionString.Text() : ""));
    // The driver's reason comes first, then the source and the
    // catalogue's text.
    CSaCmdException reason(named ? "Connecting to the data source %S failed"
                                 : "Connecting failed with the connection string %S",
                           "TestConnection", &refused, source);
    reason.ShowCauseFirst();
    CSaCmdException failure(kErrNotConnected, kExecute, &reason);
    failure.ShowCauseFirst();
    throw failure;
  }
}

void CSaCmd::CheckGroup() {
  CStr folder;
  CSTDFUN::GetDataPath(Settings, folder, patFullPathDataGroup);
  std::error_code failure;
  if (!std::filesystem::is_directory(folder.Text() ? folder.Text() : "", failure)) {
    Settings.GroupValid = 0;
    // A folder closed to an account outside the installation's group (a
    // data folder 2770) is no missing group: say how the account joins.
    const std::string outside =
        failure == std::errc::permission_denied ? NotOfTheInstallationsGroup(folder.Text()) : "";
    if (!outside.empty()) {
      throw CSaCmdException("Cannot open the group folder %S%S: %S", kExecute, nullptr,
                            std::string(folder.Text()), outside, failure.message());
    }
    // Which folder is missing: the group's, or the data folder itself.
    CStr data;
    CSTDFUN::GetDataPath(Settings, data, patFullDataPath);
    const std::string data_folder = data.Text() ? data.Text() : "";
    const bool no_data = !std::filesystem::is_directory(data_folder, failure);
    const CSaCmdException missing(no_data ? "The data folder %S does not exist"
                                          : "There is no folder %S",
                                  "CheckGroup", nullptr,
                                  no_data ? data_folder : std::string(folder.Text()));
    throw CSaCmdException(kErrGroupNotExist, kExecute, &missing);
  }
  Settings.GroupValid = 1;
}

void CSaCmd::RunDelete() {
  const std::string name = FindexHeader->IndexName;
  CStatementLock lock(kDeleteLock, name);
  replica_record::RefuseLocalChange(Settings, replica_record::Kind::kFindex, name, kExecute);
  CSaDelete deleted_keys(Settings);
  deleted_keys.DeleteID(name.c_str(), DeleteId, 1);
  lock.Release();
}

void CSaCmd::RunDropFindex() {
  const std::string name = FindexHeader->IndexName;
  CStatementLock lock(kDropFindexLock, name);
  CStatementLock build(kFindexLock, name);
  CSaFIndex findex(Settings);
  // The drop removes the findex it finds now, and nothing published later.
  findex.BeginWrite(name);
  findex.OpenIndex(name.c_str(), kFindexReadOnly);
  findex.DropFindex();
  // A replica dropped here is this installation's to build again.
  replica_record::Forget(Settings, replica_record::Kind::kFindex, name);
  build.Release();
  lock.Release();
}

void CSaCmd::RunDropOrder() {
  const std::string name = OrderHeader->OrderName;
  CStatementLock lock(kDropOrderLock, name);
  CStatementLock build(kOrderLock, name);
  CSaOrder order(Settings);
  order.BeginWrite(name);
  order.OpenOrder(name.c_str(), kOrderReadOnly);
  order.DropOrder();
  replica_record::Forget(Settings, replica_record::Kind::kOrder, name);
  build.Release();
  lock.Release();
}

void CSaCmd::RunKey() {
  const CIndexHeader& header = *FindexHeader;
  std::string columns;
  for (int i = 0; i < header.Columns.GetCount(); ++i) {
    CNameEntry column;
    header.Columns.GetAt(i, column);
    if (i > 0) columns += ",";
    columns += column.text;
  }
  if (columns.size() >= kNameBuffer) {
    throw CSaCmdException("Column list longer than %i characters", kExecute, nullptr,
                          static_cast<int32_t>(kNameBuffer - 1));
  }
  CVadudDatabase database(&Settings);
  if (header.TableName == KeyTableName) {
    throw CSaCmdException(kErrDestinationIsSource, kExecute, nullptr, WidenAnsi(KeyTableName));
  }
  const char* source = header.TableName.c_str();
  const char* key_table = KeyTableName.c_str();
  if (header.DBKind == "SQL") {
    database.CreateSqlKey(source, key_table, columns.c_str(), header.KeyName.c_str());
  } else if (header.DBKind == "ORACLE") {
    database.CreateOracleKey(source, key_table, columns.c_str(), header.KeyName.c_str());
  } else if (header.DBKind == "ACCESS") {
    database.CreateAccessKey(source, key_table, columns.c_str(), header.KeyName.c_str());
  } else {
    throw CSaCmdException(kErrSortKeyDatabase, kExecute, nullptr);
  }
}

void CSaCmd::RunIndex() {
  CVadudDatabase database(&Settings);
  database.CreateIndex(IndexStatement.c_str());
}

void CSaCmd::RunFindex() {
  WriteTrace(Settings.TraceFlag1, kExecuteTrace, "Starting findex update. CMD_TYPE: %i",
             CommandType);
  if (Settings.GroupValid == 0) throw CSaCmdException(kErrGroupNotExist, kExecute, nullptr);
  CIndexHeader& header = *FindexHeader;
  const std::string name = header.IndexName;
  CStatementLock lock(kFindexLock, name);
  // What the build reads of the findex is what it finds now: it publishes
  // only while nobody else has published the findex since.
  CSaFIndex findex(Settings);
  findex.BeginWrite(name);
  // A replica is built on its builder only, from its definition there.
  replica_record::RefuseLocalChange(Settings, replica_record::Kind::kFindex, name, kExecute);
  const bool short_form = CommandType == 23;
  int32_t sort_max = 0;
  CTimestamp last_update{};

  std::optional<std::string> stored_identity;  // nullopt: a new definition
  if (short_form && Rebuild != 0) {
    header = StoredFindexHeader(Settings, name);
    stored_identity = header.defined_on_;
  } else if (!short_form && Rebuild != 0 && Create == 0) {
    const std::optional<CIndexHeader> stored =
        ExistingHeader(kErrFindexNotExist, [&] { return StoredFindexHeader(Settings, name); });
    if (stored && !SameFindexKind(header, *stored)) {
      throw CSaCmdException(kErrFindexTypesDiffer, kExecute, nullptr);
    }
    if (stored) stored_identity = stored->defined_on_;
  } else if (Rebuild == 0) {
    ChooseIncremental(name, sort_max, last_update);
    stored_identity = header.defined_on_;
  }
  // A lent connection runs the definition read here, under the lock, and
  // only when that definition was made on it.
  if (on_saved_connection_) UseSavedConnectionOf(Settings, header, "findex", name);
  header.defined_on_ = IdentityToRecord(Settings, stored_identity, !short_form, "findex", name);
  SaveConnectionIfAsked(Settings, header, !short_form, "findex", name);

  header.SortMax = sort_max;
  if (Rebuild == 0) header.LastUpdateTime = last_update;
  WriteTrace(Settings.TraceFlag1, kExecuteTrace,
             "Status 2. IndexBuildName: %s, Rebuild: %i, SortMax: %i", header.IndexName,
             static_cast<int32_t>(Rebuild), sort_max);
  try {
    findex.BuildRowFindex(header, Rebuild);
  } catch (const CException& failure) {
    if (!OnlyNoRows(failure)) throw;
    WriteTrace(Settings.TraceFlag1, kExecuteTrace, "Source has no rows: nothing built");
  }
  findex.CloseFiles();
  lock.Release();
}

void CSaCmd::ChooseIncremental(const std::string& name, int32_t& sort_max,
                               CTimestamp& last_update) {
  CIndexHeader& header = *FindexHeader;
  const bool short_form = CommandType == 23;
  const CIndexHeader stored = StoredFindexHeader(Settings, name);
  if (short_form) {
    header = stored;
  } else if (!SameFindexKind(header, stored)) {
    throw CSaCmdException(kErrFindexTypesDiffer, kExecute, nullptr);
  } else {
    header.defined_on_ = stored.defined_on_;
  }
  WriteTrace(Settings.TraceFlag1, kExecuteTrace,
             "Status 1. IndexName: %s, Rebuild: %i, SortMax: %i, Count: %i", name, 0,
             stored.SortMax, stored.Count);
  if (stored.Count < kFullCount) {
    Rebuild = 1;
    return;
  }
  int32_t before_max = stored.SortMax;
  CTimestamp before_time = stored.LastUpdateTime;
  CStr folder_text;
  CSTDFUN::GetDataPath(Settings, folder_text, patFullPathIndexes);
  const std::string folder = folder_text.Text() ? folder_text.Text() : "";
  for (int32_t n = 1;; ++n) {
    const std::string companion = CompanionName(name, n);
    int32_t count = 0;
    int32_t companion_max = 0;
    CTimestamp companion_time{};
    // Only a companion with a file missing is empty and takes the next
    // rows; one that exists and does not open (damaged, locked) fails the
    // statement, or its keys would land in two companions.
    const bool exists = caseless_path::FindCaseless(folder, companion + ".fst") &&
                        caseless_path::FindCaseless(folder, companion + ".sdx");
    if (exists) {
      CSaFIndex findex(Settings);
      findex.OpenIndex(companion.c_str(), kFindexReadOnly);
      count = findex.Header().Count;
      companion_max = findex.Header().SortMax;
      companion_time = findex.Header().LastUpdateTime;
      findex.CloseFiles();
    }
    if (count < kFullCount) {
      header.IndexName = companion;
      sort_max = before_max;
      last_update = before_time;
      break;
    }
    before_max = companion_max;
    before_time = companion_time;
  }
  if (sort_max == 0 && short_form) throw CSaCmdException(kErrGeneral, kExecute, nullptr);
}

void CSaCmd::RunOrder() {
  if (Settings.GroupValid == 0) throw CSaCmdException(kErrGroupNotExist, kExecute, nullptr);
  COrderInfo& header = *OrderHeader;
  const std::string name = header.OrderName;
  CStatementLock lock(kOrderLock, name);
  CSaOrder order(Settings);
  order.BeginWrite(name);
  replica_record::RefuseLocalChange(Settings, replica_record::Kind::kOrder, name, kExecute);
  header.OrderType = 0;
  const bool short_form = CommandType == 26;
  std::optional<std::string> stored_identity;  // nullopt: a new definition
  if (short_form) {
    header = StoredOrderHeader(Settings, name);
    stored_identity = header.defined_on_;
  } else if (Rebuild == 0 || Create == 0) {
    const std::optional<COrderInfo> stored =
        ExistingHeader(kErrOrderNotExist, [&] { return StoredOrderHeader(Settings, name); });
    if (stored) {
      if (Rebuild == 0) header.KeyMax = stored->KeyMax;
      stored_identity = stored->defined_on_;
    } else {
      Rebuild = 1;
    }
  }
  if (on_saved_connection_) UseSavedConnectionOf(Settings, header, "order", name);
  header.defined_on_ = IdentityToRecord(Settings, stored_identity, !short_form, "order", name);
  SaveConnectionIfAsked(Settings, header, !short_form, "order", name);
  if (Rebuild != 0) header.KeyMax = 0;

  try {
    if (header.OrderType == kOrderTypeText) {
      order.BuildOrderAll(header, Rebuild);
    } else if (header.OrderType == kOrderTypeUndetermined ||
               header.OrderType == kOrderTypeNumeric) {
      order.BuildOrderInt(header, Rebuild);
    }
  } catch (const CException& failure) {
    if (!OnlyNoRows(failure)) throw;
    WriteTrace(Settings.TraceFlag1, kExecuteTrace, "Source has no rows: nothing built");
  }
  order.CloseOrder();
  lock.Release();
}

int CSaCmd::TranslateW(const char16_t* statement) {
  FindexHeader->Clear();
  OrderHeader->Clear();
  Create = 0;
  Rebuild = 0;
  WordCount = 0;
  WeightsGiven = 0;
  CommandType = 0;

  CWStr text(statement ? statement : u"");
  CStringFuncU::TrimAroundEqualsW(text);
  const std::u16string trimmed(ViewOf(text));
  SplitStrW(trimmed.c_str());
  WriteTrace(Settings.TraceFlag1, "SALIB.cmd.TranslateW", "Translating. Statement: %s, Words: %i",
             WideToAnsi(trimmed), WordCount);
  if (WordCount == 0) throw CSaCmdException(kErrCommandNotRecognised, kTranslate, nullptr);

  const std::u16string& first = UpperWords[0];
  if (first == u"CREATE" || first == u"UPDATE") {
    ParseCreateOrUpdate(trimmed);
  } else if (first == u"DROP") {
    ParseDrop();
  } else if (first == u"CONNECT") {
    ParseConnect();
  } else if (first == u"SET") {
    ParseSet();
  } else if (first == u"DELETE") {
    ParseDelete();
  } else if (IsSearchStatement(trimmed)) {
    // A search runs whole on the search server; nothing of it runs here.
    throw CSaCmdException(
        "A search statement (its first word SELECT or WITH, after blanks, comments and "
        "parentheses) runs on the search server, not on the command server: nothing of it was "
        "run",
        kTranslate, nullptr);
  } else {
    WriteTrace(Settings.TraceFlag1, "SALIB.cmd.TranslateW",
               "Could not find command. Statement: %s, Words: %i", WideToAnsi(trimmed), WordCount);
    // The first word of a statement that the reader could not read (one
    // typed with tabs between its words is all one word), masked as a
    // statement.
    throw CSaCmdException("Unknown command %s", kTranslate, nullptr, ShownLine(TypedWords[0]));
  }
  return 0;
}

int CSaCmd::SplitStrW(const char16_t* statement) {
  const std::u16string view(statement ? statement : u"");
  CWStr text((view + u" ").c_str());
  WordCount = 0;
  WriteTrace(Settings.TraceFlag1, "SALIB.cmd.SplitStrW", "Spliting. Statement: %s",
             WideToAnsi(view));
  CWStr word;
  while (CStringFuncU::NextFieldW(text, word, u' ', 1) != nullptr) {
    if (ViewOf(word).empty()) continue;
    if (WordCount == kMaxWords) {
      throw CSaCmdException("Statement has more than 200 words", "SplitStrW", nullptr);
    }
    TypedWords[WordCount] = ViewOf(word);
    UpperWords[WordCount] = WideUpper(ViewOf(word));
    ++WordCount;
  }
  if (Settings.TraceFlag2 != 0) {
    // Each word as the reader took it, while the statement's passwords are
    // held: a word that falls inside one (the words after a blank in a
    // pair's value included) is masked whole, one that holds one masks it.
    const CRunPasswords statement_passwords(view);
    for (int position = 0; position < WordCount; ++position) {
      WriteTrace(Settings.TraceFlag2, "SALIB.cmd.SplitStrW", "Spliting. Word: %s",
                 WideToAnsi(TypedWords[position]));
    }
  }
  // Only a double quote that is never closed keeps the appended blank from
  // ending the last word.
  if (ViewOf(text).find_first_not_of(u' ') != std::u16string_view::npos) {
    throw CSaCmdException(kErrUnexpectedEnd, "SplitStrW", nullptr);
  }
  return 0;
}

int CSaCmd::InsertCreate(const char* column) {
  try {
    const std::string word(column ? column : "");
    std::string rest = word + " ";
    std::string name(rest.size() + 1, '\0');
    if (CSTDFUN::NextField(rest.data(), name.data(), '#', 0) == nullptr) {
      FindexHeader->Columns.Add(CNameEntry(word, 0, 1, 0));
      return 0;
    }
    std::string weight_text(rest.c_str());
    weight_text.pop_back();  // the appended blank
    WeightsGiven = 1;
    if (weight_text.empty()) return 0;
    FindexHeader->Columns.Add(CNameEntry(name.c_str(), 0, LeadingNumber(weight_text), 0));
    return 0;
  } catch (...) {
    throw CSaCmdUnknownException("InsertCreate");
  }
}

int CSaCmd::CreateFindex(const char* name, const char* select, const char* columns,
                         const char* key, int16_t score, int16_t phrases, int32_t stemming,
                         const char16_t* separators, int32_t add_default_separators,
                         int32_t save_connection, const char* update_key,
                         const char* create_key) {
  FindexHeader->Clear();
  WeightsGiven = 0;
  CommandType = 0;
  Create = 1;
  Rebuild = 1;
  const std::string index_name(name ? name : "");
  CheckBuildName(index_name, "Findex", "CreateFindex");

  for (const std::string& column : ListFields(columns)) InsertCreate(column.c_str());

  CIndexHeader& header = *FindexHeader;
  header.IndexName = index_name;
  header.SQL = select ? select : "";
  header.UseSQLAsTable = 1;
  header.KeyName = key ? key : "";
  header.SupportWeight = score;
  header.SupportPhrases = phrases;
  header.SupportStemming = stemming;
  header.HasConnectionString = save_connection;
  header.Separators.clear();
  if (separators != nullptr) {
    CWStr parsed(separators);
    CStringFuncU::ParseSeparators(parsed, add_default_separators);
    header.Separators = ViewOf(parsed);
  }
  CommandType = 24;
  if (WeightsGiven == 1 && header.SupportWeight == 0) {
    ThrowNoWeight("ExecuteW");
  }
  if (update_key != nullptr && *update_key != '\0') {
    header.UseUpdateKey = 1;
    header.UpdateKeyName = update_key;
  }
  if (create_key != nullptr && *create_key != '\0') {
    header.UseCreateKey = 1;
    header.CreateKeyName = create_key;
  }
  return ExecuteW(nullptr);
}

int CSaCmd::CreateOrder(const char* name, const char* select, const char* columns,
                        const char* key, int32_t save_connection, const char* update_key,
                        const char* create_key) {
  OrderHeader->Clear();
  CommandType = 0;
  Create = 1;
  Rebuild = 1;
  const std::string order_name(name ? name : "");
  CheckBuildName(order_name, "Order", "CreateOrder");

  COrderInfo& header = *OrderHeader;
  for (const std::string& column : ListFields(columns)) header.Columns.Add(CNameEntry(column));
  header.OrderName = order_name;
  header.SQL = select ? select : "";
  header.UseSQLAsTable = 1;
  header.KeyName = key ? key : "";
  header.HasConnectionString = save_connection;
  if (update_key != nullptr && *update_key != '\0') {
    header.ReservedFlag1 = 1;
    header.ReservedText1 = update_key;
  }
  if (create_key != nullptr && *create_key != '\0') {
    header.ReservedFlag2 = 1;
    header.ReservedText2 = create_key;
  }
  CommandType = 27;
  return ExecuteW(nullptr);
}

bool CSaCmd::Is(int position, std::u16string_view keyword) const {
  return !Ends(position) && UpperWords[position] == keyword;
}

const std::u16string& CSaCmd::Required(int position) const {
  if (Ends(position)) throw CSaCmdException(kErrUnexpectedEnd, kTranslate, nullptr);
  return UpperWords[position];
}

std::optional<std::u16string> OutsideCodePageText(std::string_view subject,
                                                  std::u16string_view text,
                                                  std::string_view place) {
  const std::optional<COutsideAnsiCharacter> outside = FirstOutsideAnsi(text);
  if (!outside) return std::nullopt;
  char number[16];
  std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(outside->code));
  return WidenAnsi(std::string(subject) + " holds the character '") +
         std::u16string(text.substr(outside->at, outside->units)) + WidenAnsi("' (") +
         WidenAnsi(number) +
         WidenAnsi("), which " + std::string(place) +
                   " cannot hold: it keeps Windows-1252 text, where the character would be "
                   "\"?\"");
}

std::string CSaCmd::CheckedAnsi(std::u16string_view text) const {
  // Where the statement's 8-bit text goes, by its form.
  const std::string_view place = Is(1, u"FINDEX")  ? "a findex's stored definition"
                                 : Is(1, u"ORDER") ? "an order's stored definition"
                                 : Is(1, u"KEY")   ? "the SQL of a sort key"
                                 : Is(1, u"INDEX") ? "the statement of a database index"
                                 : Is(1, u"GROUP") ? "a group name"
                                                   : "the setting";
  if (const auto refused = OutsideCodePageText("The statement", text, place)) {
    throw CSaCmdException("%s", kTranslate, nullptr, *refused);
  }
  return WideToAnsi(text);
}

std::string CSaCmd::RequiredAnsi(int position) const { return CheckedAnsi(Required(position)); }

std::string CSaCmd::RequiredSource(int position) const {
  Required(position);
  const std::u16string& typed = TypedWords[position];
  std::u16string source;
  source.reserve(typed.size());
  char16_t quote = 0;
  size_t plain_from = 0;
  // Plain runs are upper-cased whole; quoted runs, quotes included, stay.
  for (size_t at = 0; at <= typed.size(); ++at) {
    const bool end = at == typed.size();
    const char16_t c = end ? 0 : typed[at];
    if (quote != 0) {
      if (end || c == quote) {
        source.append(typed, plain_from, at + (end ? 0 : 1) - plain_from);
        plain_from = at + 1;
        quote = 0;
      }
    } else if (end || c == u'\'' || c == u'"') {
      source += WideUpper(std::u16string_view(typed).substr(plain_from, at - plain_from));
      plain_from = at;
      quote = c;
    }
  }
  return CheckedAnsi(source);
}

std::u16string NameOutsideCodePageText(std::string_view what, const std::u16string& name) {
  return WidenAnsi(std::string(what) + " name ") + name +
         u" holds characters that the Windows-1252 code page of file names lacks";
}

std::string CSaCmd::RequiredName(int position, std::string_view what) const {
  const std::u16string& word = Required(position);
  std::string name = WideToAnsi(word);
  // Two names that differ only in such characters would share files.
  if (AnsiToWide(name) != word) {
    throw CSaCmdException("%s", kTranslate, nullptr, NameOutsideCodePageText(what, word));
  }
  return name;
}

void CSaCmd::ParseCreateOrUpdate(std::u16string_view statement) {
  if (UpperWords[0] == u"CREATE") {
    Create = 1;
    Rebuild = 1;
  }
  const std::u16string& kind = Required(1);
  if (kind == u"FINDEX") {
    ParseFindex();
  } else if (kind == u"ORDER") {
    ParseOrder();
  } else if (kind == u"KEY") {
    ParseKey();
  } else if (kind == u"INDEX") {
    IndexStatement = CheckedAnsi(statement);
    CommandType = 6;
  }
}

void CSaCmd::ParseFindex() {
  CIndexHeader& header = *FindexHeader;
  // "CREATE FINDEX ON table ...": the name is missing, not ON.
  if (Create == 1 && Is(2, u"ON") && !Ends(3) && !Is(3, u"ON")) {
    throw CSaCmdException(
        "The findex name is missing: ON stands where the name should, as in CREATE FINDEX name "
        "ON table column ... KEY keycolumn",
        kTranslate, nullptr);
  }
  header.IndexName = RequiredName(2, "Findex");
  CheckBuildName(header.IndexName, "Findex", kTranslate);
  if (Ends(3)) {
    CommandType = 23;
    return;
  }
  if (Is(3, u"REBUILD")) {
    if (!Ends(4)) throw CSaCmdException(kErrUnexpectedEnd, kTranslate, nullptr);
    Rebuild = 1;
    CommandType = 23;
    return;
  }
  if (!Is(3, u"ON")) throw CSaCmdException(kErrExpectedOn, kTranslate, nullptr);
  header.TableName = RequiredSource(4);
  int position = 5;
  for (; !Is(position, u"KEY"); ++position) InsertCreate(RequiredAnsi(position).c_str());
  header.KeyName = RequiredAnsi(position + 1);
  position += 2;

  if (Is(position, u"UPDATE")) {
    header.UpdateKeyName = KeyOption(position);
    header.UseUpdateKey = 1;
  }
  if (Is(position, u"CREATE")) {
    header.CreateKeyName = KeyOption(position);
    header.UseCreateKey = 1;
  }
  if (Is(position, u"SCORE")) {
    header.SupportWeight = 1;
    ++position;
  }
  if (Is(position, u"PHRASES")) {
    header.SupportPhrases = 1;
    ++position;
  }
  if (Is(position, u"STEMMING")) {
    header.SupportStemming = 1;
    ++position;
  }
  int add_defaults = 1;
  header.Separators.clear();
  if (Is(position, u"SEPARATORS")) {
    header.Separators = Required(position + 1);
    position += 2;
    if (Is(position, u"NO")) {
      if (Required(position + 1) != u"DEFAULTS") {
        throw CSaCmdException("Missing keyword: <DEFAULTS>", kTranslate, nullptr);
      }
      add_defaults = 0;
      position += 2;
    }
  }
  if (Is(position, u"REBUILD")) {
    Rebuild = 1;
    ++position;
  }
  if (ConnectionOption(position) == 1) header.HasConnectionString = 1;
  ExpectEnd(position, kFindexOptions);

  CWStr separators(header.Separators.c_str());
  CStringFuncU::ParseSeparators(separators, add_defaults);
  header.Separators = ViewOf(separators);
  CommandType = 24;
  if (WeightsGiven == 1 && header.SupportWeight == 0) {
    ThrowNoWeight(kTranslate);
  }
}

void CSaCmd::ParseOrder() {
  COrderInfo& header = *OrderHeader;
  int position = 0;
  if (Required(2) == u"ON") {
    header.OrderName = RequiredName(3, "Order");
    CheckBuildName(header.OrderName, "Order", kTranslate);
    header.TableName = header.OrderName;
    position = 4;
  } else {
    header.OrderName = RequiredName(2, "Order");
    CheckBuildName(header.OrderName, "Order", kTranslate);
    if (Ends(3)) {
      CommandType = 26;
      return;
    }
    if (Is(3, u"REBUILD")) {
      if (!Ends(4)) throw CSaCmdException(kErrUnexpectedEnd, kTranslate, nullptr);
      Rebuild = 1;
      CommandType = 26;
      return;
    }
    if (!Is(3, u"ON")) throw CSaCmdException(kErrExpectedOn, kTranslate, nullptr);
    header.TableName = RequiredSource(4);
    position = 5;
  }
  Required(position);
  for (; !Is(position, u"KEY"); ++position) {
    header.Columns.Add(CNameEntry(RequiredAnsi(position)));
  }
  header.KeyName = RequiredAnsi(position + 1);
  position += 2;

  if (Is(position, u"UPDATE")) KeyOption(position);
  if (Is(position, u"CREATE")) KeyOption(position);
  if (Is(position, u"IGNORE")) {
    const std::u16string& what = Required(position + 1);
    if (what == u"CASE") {
      header.IgnoreCase = 0;
    } else {
      header.IgnoreChars = what;
    }
    position += 2;
  }
  if (Is(position, u"IGNORE")) {
    header.IgnoreChars = Required(position + 1);
    position += 2;
  }
  if (Is(position, u"REBUILD")) {
    Rebuild = 1;
    ++position;
  }
  if (ConnectionOption(position) == 1) header.HasConnectionString = 1;
  ExpectEnd(position, kOrderOptions);
  CommandType = 27;
}

void CSaCmd::ParseKey() {
  CIndexHeader& header = *FindexHeader;
  header.KeyName = RequiredAnsi(2);
  Required(3);
  if (!Is(3, u"ON")) throw CSaCmdException(kErrExpectedOn, kTranslate, nullptr);
  header.TableName = RequiredSource(4);
  int position = 5;
  Required(position);
  for (; !Is(position, u"INTO"); ++position) {
    InsertCreate(RequiredAnsi(position).c_str());
  }
  KeyTableName = RequiredAnsi(position + 1);
  if (!Is(position + 2, u"DATABASE")) {
    throw CSaCmdException(kErrUnexpectedEnd, kTranslate, nullptr);
  }
  header.DBKind = RequiredAnsi(position + 3);
  ExpectEnd(position + 4, "the statement ends with the database kind after DATABASE");
  CommandType = 3;
}

void CSaCmd::ParseDrop() {
  const std::u16string& kind = Required(1);
  if (kind == u"FINDEX") {
    FindexHeader->IndexName = RequiredName(2, "Findex");
    CheckItemName(FindexHeader->IndexName, "Findex", kTranslate);
    CommandType = 8;
  } else if (kind == u"ORDER") {
    OrderHeader->OrderName = RequiredName(2, "Order");
    CheckItemName(OrderHeader->OrderName, "Order", kTranslate);
    CommandType = 28;
  }
}

void CSaCmd::ParseDelete() {
  if (!Is(1, u"FROM") || !Is(2, u"FINDEX")) {
    throw CSaCmdException(kErrUnexpectedEnd, kTranslate, nullptr);
  }
  FindexHeader->IndexName = RequiredName(3, "Findex");
  CheckItemName(FindexHeader->IndexName, "Findex", kTranslate);
  // Every key a findex holds can be deleted, 0 and the ends of the 32 bits
  // included; a number beyond them says so.
  const std::u16string& key = Required(4);
  const CWholeNumber read = ReadWholeNumber(key);
  if (read.kind == CWholeNumber::CKind::kBeyond) {
    const CSaCmdException beyond(
        "The key %s lies beyond the keys of a findex, the whole numbers from -2147483648 to "
        "2147483647",
        kTranslate, nullptr, key);
    throw CSaCmdException(kErrIdNotNumber, kTranslate, &beyond);
  }
  if (read.kind != CWholeNumber::CKind::kNumber) {
    throw CSaCmdException(kErrIdNotNumber, kTranslate, nullptr);
  }
  DeleteId = read.value;
  ExpectEnd(5, "the statement ends with the key");
  CommandType = 25;
}

namespace {

// The connection string of a statement as the settings keep it; one
// holding a character that Windows-1252 lacks, or a user name or a
// password holding a control character, is refused (LoginTextRefusal),
// never stored altered.
std::string ConnectionStringAnsi(std::u16string_view text, std::string_view statement) {
  if (const auto refused = LoginTextRefusal(text, LoginValue::kConnectionString, statement)) {
    throw CSaCmdException("%s", kTranslate, nullptr, *refused);
  }
  return WideToAnsi(text);
}

}  // namespace

void CSaCmd::ParseConnect() {
  // A CONNECT that does not parse leaves no connection either; storing the
  // new one clears the mark.
  Settings.ConnectionFailed = 1;
  const std::u16string& data_source = Required(1);
  auto typed_or_empty = [this](int position) {
    if (Ends(position) || UpperWords[position] == u"EMPTY") return std::u16string();
    return TypedWords[position];
  };
  const std::u16string user = typed_or_empty(2);
  const std::u16string password = typed_or_empty(3);
  if (const auto refused = LoginRefusal(data_source, user, password, "CONNECT")) {
    throw CSaCmdException("%s", kTranslate, nullptr, *refused);
  }
  Settings.set_connection(WideToAnsi(data_source).c_str(), WideToAnsi(user).c_str(),
                          WideToAnsi(password).c_str());
  CommandType = 16;
}

void CSaCmd::ParseSet() {
  const std::u16string& kind = Required(1);
  if (kind == u"GROUP") {
    const std::string group = RequiredAnsi(2);
    CheckName(group, "Group", kTranslate);
    Settings.SetGroup(group.c_str());
    CommandType = 17;
  } else if (kind == u"CONNECTIONSTRING") {
    Settings.ConnectionFailed = 1;  // as in ParseConnect
    Required(2);
    const std::string text = ConnectionStringAnsi(TypedWords[2], "SET CONNECTIONSTRING");
    CSTDFUN::SetDBConnectionString(Settings, text.c_str(), "");
    CommandType = 29;
  } else {
    throw CSaCmdException(kErrUnexpectedEnd, kTranslate, nullptr);
  }
}

std::string CSaCmd::KeyOption(int& position) const {
  if (!Is(position + 1, u"KEY")) {
    throw CSaCmdException("Expected keyword <KEY>", kTranslate, nullptr);
  }
  std::string column = RequiredAnsi(position + 2);
  position += 3;
  return column;
}

void CSaCmd::ExpectEnd(int position, std::string_view accepted) const {
  if (Ends(position)) return;
  const CSaCmdException cause("The word %s is not expected here: %S", kTranslate, nullptr,
                              TypedWords[position], accepted);
  throw CSaCmdException(kErrExpectedEnd, kTranslate, &cause);
}

int32_t CSaCmd::ConnectionOption(int& position) const {
  if (Is(position, u"SAVE")) {
    if (Required(position + 1) != u"CONNECTION") {
      ExpectEnd(position + 1, "SAVE is followed by CONNECTION");
    }
    position += 2;
    return 1;
  }
  if (Is(position, u"CONNECTION")) {
    ++position;
    return 1;
  }
  return 0;
}

