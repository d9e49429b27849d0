/*
 * Fake engine objects for four engine kinds, each logging every call through one helper into a
 * process-wide script and answering getters from that script's fields. A call is formatted as
 * "<Kind><n>.<Method>(<args>)", with the object number drawn from a per-kind counter at
 * construction, and fails with an error record when "<Kind>.<Method>" is listed as failing.
 * RegisterFakeEngines resets the script and the counters and then registers a factory per ProgID,
 * so it has to run before a test creates any engine object. LogOf then picks the entries made by
 * one object or kind.
 */
#include "objectmodel/tests/support/FakeEngines.h"

#include <memory>

#include "builder/Idb.h"
#include "builder/SavedItem.h"
#include "flexdata/Idb.h"
#include "platform/CodePage.h"
#include "platform/ComStatus.h"
#include "search/Idb.h"
#include "system/Idb.h"

namespace nvx_test {

namespace {

// Formats one logged argument: wide strings are narrowed with WideToAnsi, integers printed in
// decimal.
std::string Text(const std::u16string& text) { return WideToAnsi(text); }
std::string Text(int32_t number) { return std::to_string(number); }
std::string Text(int16_t number) { return std::to_string(number); }

// Joins the arguments with commas through a comma fold: Arguments(u"docs", int32_t(3)) gives
// "docs,3", and no arguments give "", so a call logs as "Sarnic1.DisconnectFromServer()".
template <class... Args>
std::string Arguments(const Args&... args) {
  std::string joined;
  bool first = true;
  ((joined += (first ? "" : ",") + Text(args), first = false), ...);
  return joined;
}

// The state of one fake object: its name, the kind's ProgID for errors.
class FakeBase : public ComObject {
 protected:
  // name_ is built from kind_, which works only because kind_ is declared before name_; kind
  // "Sarnic" with number 1 gives "Sarnic1".
  FakeBase(std::string kind, const char* source, int number)
      : kind_(std::move(kind)), source_(source), name_(kind_ + std::to_string(number)) {}

  // Logs the call before checking failing, so a failing call still shows in the log. The failing
  // set is keyed by kind, not object, so every object of that kind fails that method. Getters fill
  // their out value before calling this, so they do so even when it fails.
  template <class... Args>
  HRESULT Call(const char* method, const Args&... args) {
    FakeEngines().log.push_back(name_ + "." + method + "(" + Arguments(args...) + ")");
    if (FakeEngines().failing.count(kind_ + "." + method) != 0) {
      return FailWithErrorRecord(source_, AnsiToWide("fake failure of " + kind_ + "." + method));
    }
    return S_OK;
  }

 private:
  std::string kind_;
  const char* source_;
  std::string name_;
};

// Objects created so far per kind: index 0 Sarnic, 1 Norvex, 2 Kestrin, 3 Dravel. Each constructor
// pre-increments its slot, so the first object of a kind is number 1.
int g_counts[4];

// The scripted answer for an info kind, or info_default when the kind has no entry.
std::u16string Info(int32_t kind) {
  const auto found = FakeEngines().info.find(kind);
  return found != FakeEngines().info.end() ? found->second : FakeEngines().info_default;
}

// Uppercases, then matches exactly "YES", "TRUE" or "1"; surrounding blanks make it false.
bool Yes(const std::u16string& text) {
  const std::string upper = WideToAnsi(WideUpper(text));
  return upper == "YES" || upper == "TRUE" || upper == "1";
}

class FakeSarnic : public FakeBase, public ::Idb, public ISavedItem {
 public:
  // The base is built first and increments g_counts[0], so number_ then reads this object's own
  // number.
  FakeSarnic() : FakeBase("Sarnic", "Sarnic.db.5.0", ++g_counts[0]), number_(g_counts[0]) {}
  HRESULT Execute(const std::u16string& Sql, VARIANT_BOOL Blocking) override {
    return Call("Execute", Sql, Blocking);
  }
  HRESULT ConnectToDatabase(const std::u16string& d, const std::u16string& u,
                            const std::u16string&) override {
    return Call("ConnectToDatabase", d, u);
  }
  HRESULT SetGroup(const std::u16string& g) override { return Call("SetGroup", g); }
  HRESULT SetDataPath(const std::u16string& p) override { return Call("SetDataPath", p); }
  HRESULT ConnectToServer(const std::u16string& s) override { return Call("ConnectToServer", s); }
  HRESULT DisconnectFromServer() override { return Call("DisconnectFromServer"); }
  HRESULT SetProcessRights() override { return Call("SetProcessRights"); }
  // Reads the error number from the front pair and pops it only while more than one is left, so
  // the last pair repeats. The pop happens here, not in GetProgress: with {{50,0},{100,0}},
  // GetProgress gives 50, GetErrorNumber gives 0 and pops, and the next GetProgress gives 100. The
  // script must hold at least one pair.
  HRESULT GetErrorNumber(int32_t* ret) override {
    auto& script = Script();
    *ret = script.front().second;
    if (script.size() > 1) script.pop_front();
    return Call("GetErrorNumber");
  }
  HRESULT GetErrorMsg(std::u16string* ret) override {
    *ret = FakeEngines().error_message;
    return Call("GetErrorMsg");
  }
  // Reads without consuming; only GetErrorNumber advances the script.
  HRESULT GetProgress(int32_t* ret) override {
    *ret = Script().front().first;
    return Call("GetProgress");
  }
  // Answers by kind alone; the group and name are only logged.
  HRESULT GetFindexInfo(const std::u16string& g, const std::u16string& n, int32_t kind,
                        std::u16string* retval) override {
    *retval = Info(kind);
    return Call("GetFindexInfo", g, n, kind);
  }
  HRESULT GetOrderInfo(const std::u16string& g, const std::u16string& n, int32_t kind,
                       std::u16string* retval) override {
    *retval = Info(kind);
    return Call("GetOrderInfo", g, n, kind);
  }
  HRESULT DropFindex(const std::u16string& n) override { return Call("DropFindex", n); }
  HRESULT FindexExist(const std::u16string&, const std::u16string&, VARIANT_BOOL*) override {
    return Call("FindexExist");
  }
  HRESULT TestDBConnection(VARIANT_BOOL*) override { return Call("TestDBConnection"); }
  HRESULT DropOrder(const std::u16string& n) override { return Call("DropOrder", n); }
  HRESULT AddFunction(const std::u16string&, int32_t, const CVariant&, const CVariant&,
                      const CVariant&) override {
    return Call("AddFunction");
  }
  HRESULT RemoveFunction(const std::u16string&) override { return Call("RemoveFunction"); }
  HRESULT RemoveAllFunctions() override { return Call("RemoveAllFunctions"); }
  HRESULT CreateFindex(const std::u16string&, const std::u16string&, const std::u16string&,
                       const std::u16string&, VARIANT_BOOL, VARIANT_BOOL, VARIANT_BOOL,
                       const std::u16string&, VARIANT_BOOL, VARIANT_BOOL, VARIANT_BOOL) override {
    return Call("CreateFindex");
  }
  HRESULT CreateOrder(const std::u16string&, const std::u16string&, const std::u16string&,
                      const std::u16string&, VARIANT_BOOL, VARIANT_BOOL) override {
    return Call("CreateOrder");
  }
  HRESULT SetDBConnectionString(const std::u16string& s, const std::u16string& n) override {
    return Call("SetDBConnectionString", s, n);
  }
  HRESULT GetVersion(std::u16string*) override { return Call("GetVersion"); }
  // Unset script fields derive from the info answers. With info {71:"Yes", 35:"DSN=x", 47:"X"},
  // connection is "DSN=x" and the display name "X". If kind 49 is not yes, select is "SELECT *
  // FROM " plus kind 1. The display name is empty whenever the connection is. Order is logged as 1
  // or 0.
  HRESULT GetSavedItem(VARIANT_BOOL Order, const std::u16string& g, const std::u16string& n,
                       std::u16string* connection, std::u16string* display_name,
                       std::u16string* select) override {
    const FakeEngineScript& script = FakeEngines();
    *connection = script.saved_connection.value_or(Yes(Info(71)) ? Info(35) : u"");
    *display_name = connection->empty() ? u"" : Info(47);
    *select = script.saved_select.value_or(Yes(Info(49)) ? Info(36)
                                                          : u"SELECT * FROM " + Info(1));
    return Call("GetSavedItem", g, n, static_cast<int32_t>(Order != 0 ? 1 : 0));
  }

 private:
  // The object's own deque from progress_of when its number has one, else the shared progress. It
  // returns a reference, so pops change the stored script, and all objects without their own
  // script consume one shared deque.
  std::deque<std::pair<int32_t, int32_t>>& Script() {
    const auto own = FakeEngines().progress_of.find(number_);
    return own != FakeEngines().progress_of.end() ? own->second : FakeEngines().progress;
  }

  int number_;
};

// Dravel objects take their numbers from g_counts[3].
class FakeDravel : public FakeBase, public dravel::Idb {
 public:
  FakeDravel() : FakeBase("Dravel", "Dravel.db.5.0", ++g_counts[3]) {}
  HRESULT CreateIndex(const std::u16string& n, int32_t, VARIANT_BOOL, VARIANT_BOOL, VARIANT_BOOL,
                      VARIANT_BOOL, const std::u16string&, VARIANT_BOOL, VARIANT_BOOL, int32_t,
                      int32_t, int32_t) override {
    // Only the name is logged; the remaining options are dropped from the log.
    return Call("CreateIndex", n);
  }
  HRESULT InsertIntoIndex(const std::u16string&, const std::u16string&) override {
    return Call("InsertIntoIndex");
  }
  HRESULT CloseIndex() override { return Call("CloseIndex"); }
  HRESULT ConnectToDatabase(const std::u16string& d, const std::u16string& u,
                            const std::u16string&) override {
    return Call("ConnectToDatabase", d, u);
  }
  HRESULT SetGroup(const std::u16string& g) override { return Call("SetGroup", g); }
  HRESULT SetDataPath(const std::u16string& p) override { return Call("SetDataPath", p); }
  HRESULT InsertIntoBuffer(const std::u16string&) override { return Call("InsertIntoBuffer"); }
  HRESULT DeleteFromIndex(const std::u16string& n, int32_t key) override {
    return Call("DeleteFromIndex", n, key);
  }
  HRESULT ConnectToServer(const std::u16string& s) override { return Call("ConnectToServer", s); }
  HRESULT DisconnectFromServer() override { return Call("DisconnectFromServer"); }
  HRESULT SetProcessRights() override { return Call("SetProcessRights"); }
  HRESULT GetVersion(std::u16string*) override { return Call("GetVersion"); }
  HRESULT SetDBConnectionString(const std::u16string& s, const std::u16string& n) override {
    return Call("SetDBConnectionString", s, n);
  }
  HRESULT OpenIndexForRebuild(const std::u16string& n, int32_t, int32_t) override {
    return Call("OpenIndexForRebuild", n);
  }
  HRESULT OpenIndexForUpdate(const std::u16string& n, int32_t) override {
    return Call("OpenIndexForUpdate", n);
  }
};

// Search object numbered from g_counts[1]. Its count, total, score and SQL getters answer from the
// script fields, and the rest only log.
class FakeNorvex : public FakeBase, public norvex::Idb {
 public:
  FakeNorvex() : FakeBase("Norvex", "Norvex.db.5.0", ++g_counts[1]) {}
  HRESULT Execute(const std::u16string& s, norvex::VARIANT_BOOL add) override {
    return Call("Execute", s, add);
  }
  // Returns the same sql text whatever window start and count ask for; both are logged so tests
  // can check the paging.
  HRESULT GetSql(int32_t start, int32_t count, std::u16string* retval) override {
    *retval = FakeEngines().sql;
    return Call("GetSql", start, count);
  }
  HRESULT GetVersion(std::u16string*) override { return Call("GetVersion"); }
  HRESULT GetTotal(int32_t* retval) override {
    *retval = FakeEngines().total;
    return Call("GetTotal");
  }
  HRESULT GetNum(int32_t* retval) override {
    *retval = FakeEngines().num;
    return Call("GetNum");
  }
  HRESULT Close() override { return Call("Close"); }
  HRESULT GetTruncInfo(int32_t*) override { return Call("GetTruncInfo"); }
  HRESULT MoveNext() override { return Call("MoveNext"); }
  HRESULT MovePrev() override { return Call("MovePrev"); }
  HRESULT GetCount(const std::u16string&, int32_t*) override { return Call("GetCount"); }
  HRESULT GetValue(const std::u16string&, int32_t*) override { return Call("GetValue"); }
  HRESULT SetGroup(const std::u16string& g) override { return Call("SetGroup", g); }
  HRESULT SetDataPath(const std::u16string& p) override { return Call("SetDataPath", p); }
  HRESULT GetGroupString(const std::u16string&, std::u16string*) override {
    return Call("GetGroupString");
  }
  HRESULT OrderBy(const std::u16string& c, norvex::VARIANT_BOOL add) override {
    return Call("OrderBy", c, add);
  }
  HRESULT CollectGroups() override { return Call("CollectGroups"); }
  HRESULT get_EOF(norvex::VARIANT_BOOL*) override { return Call("get_EOF"); }
  HRESULT GetRawKeyString(int32_t, int32_t, int32_t, std::u16string*) override {
    return Call("GetRawKeyString");
  }
  HRESULT ConnectToServer(const std::u16string& s) override { return Call("ConnectToServer", s); }
  HRESULT DisconnectFromServer() override { return Call("DisconnectFromServer"); }
  HRESULT SetLimits(int32_t, int32_t) override { return Call("SetLimits"); }
  HRESULT GetTotalGroups(int32_t*) override { return Call("GetTotalGroups"); }
  HRESULT GetNumGroups(int32_t*) override { return Call("GetNumGroups"); }
  HRESULT GetGroupSql(int32_t, int32_t, const std::u16string&, std::u16string*) override {
    return Call("GetGroupSql");
  }
  HRESULT GetFindexWords(const std::u16string&, int32_t, int32_t, const std::u16string&,
                         const std::u16string&, std::u16string*) override {
    return Call("GetFindexWords");
  }
  HRESULT GetTotalWords(int32_t*) override { return Call("GetTotalWords"); }
  HRESULT GetNumWords(int32_t*) override { return Call("GetNumWords"); }
  HRESULT ValidateStatement(const std::u16string&, std::u16string*) override {
    return Call("ValidateStatement");
  }
  HRESULT GetMaxScore(int32_t* retval) override {
    *retval = FakeEngines().max_score;
    return Call("GetMaxScore");
  }
};

// System object numbered from g_counts[2]. Its list getters return the script's texts unchanged,
// and most other methods only log their name.
class FakeKestrin : public FakeBase, public kestrin::Idb {
 public:
  FakeKestrin() : FakeBase("Kestrin", "Kestrin.db.5.0", ++g_counts[2]) {}
  HRESULT setuser(const std::u16string& s) override { return Call("setuser", s); }
  HRESULT ConnectToDatabase(const std::u16string&, const std::u16string&,
                            const std::u16string&) override {
    return Call("ConnectToDatabase");
  }
  HRESULT getskmkey(const std::u16string&, std::u16string*) override { return Call("getskmkey"); }
  HRESULT setskmkey(const std::u16string&, const std::u16string&) override {
    return Call("setskmkey");
  }
  HRESULT ExecuteSQL(const std::u16string&, int32_t*) override { return Call("ExecuteSQL"); }
  HRESULT GetColVal(int32_t, CVariant*) override { return Call("GetColVal"); }
  HRESULT GetColName(int32_t, std::u16string*) override { return Call("GetColName"); }
  HRESULT GetColType(int32_t, int32_t*) override { return Call("GetColType"); }
  HRESULT GetColSize(int32_t, int32_t*) override { return Call("GetColSize"); }
  HRESULT MoveNext() override { return Call("MoveNext"); }
  HRESULT Close() override { return Call("Close"); }
  HRESULT TestDBConnection(VARIANT_BOOL*) override { return Call("TestDBConnection"); }
  HRESULT get_EOF(VARIANT_BOOL*) override { return Call("get_EOF"); }
  HRESULT GetAllTables() override { return Call("GetAllTables"); }
  HRESULT GetTableInfo(int32_t, std::u16string*) override { return Call("GetTableInfo"); }
  HRESULT GetAllColumns(const std::u16string&) override { return Call("GetAllColumns"); }
  HRESULT GetColumnInfo(int32_t, std::u16string*) override { return Call("GetColumnInfo"); }
  HRESULT BuildPackage() override { return Call("BuildPackage"); }
  HRESULT CheckRules(const std::u16string&) override { return Call("CheckRules"); }
  HRESULT OpenForSql() override { return Call("OpenForSql"); }
  HRESULT CloseForSql() override { return Call("CloseForSql"); }
  HRESULT CloseSqlCursor() override { return Call("CloseSqlCursor"); }
  HRESULT GetTraceLevel(int32_t*) override { return Call("GetTraceLevel"); }
  HRESULT SetTraceLevel(int32_t) override { return Call("SetTraceLevel"); }
  HRESULT getexplorepath(const std::u16string&, std::u16string*) override {
    return Call("getexplorepath");
  }
  HRESULT ConnectToServer(const std::u16string& s) override { return Call("ConnectToServer", s); }
  HRESULT DisconnectFromServer() override { return Call("DisconnectFromServer"); }
  HRESULT GetAllGroups(const std::u16string& p, std::u16string* retval) override {
    *retval = FakeEngines().groups;
    return Call("GetAllGroups", p);
  }
  HRESULT GetAllFindexes(const std::u16string& p, std::u16string* retval) override {
    *retval = FakeEngines().findexes;
    return Call("GetAllFindexes", p);
  }
  HRESULT DeleteGroup(const std::u16string&) override { return Call("DeleteGroup"); }
  HRESULT CreateGroup(const std::u16string&) override { return Call("CreateGroup"); }
  HRESULT SaveText(const std::u16string&, const std::u16string&) override {
    return Call("SaveText");
  }
  HRESULT LoadText(const std::u16string&, std::u16string*) override { return Call("LoadText"); }
  HRESULT DeleteFile(const std::u16string&) override { return Call("DeleteFile"); }
  HRESULT GetAllFiles(const std::u16string& p, const std::u16string& t, VARIANT_BOOL,
                      std::u16string* retval) override {
    *retval = FakeEngines().orders;
    return Call("GetAllFiles", p, t);
  }
  // The enum is logged as its integer value.
  HRESULT GetAllDSNAndDrivers(kestrin::nvxDSNTypeEnum type, std::u16string* retval) override {
    *retval = FakeEngines().data_sources;
    return Call("GetAllDSNAndDrivers", static_cast<int32_t>(type));
  }
  HRESULT DoAccessOperation(const std::u16string&, int32_t) override {
    return Call("DoAccessOperation");
  }
  HRESULT SetDBConnectionString(const std::u16string& s, const std::u16string& n) override {
    return Call("SetDBConnectionString", s, n);
  }
  HRESULT GetVersion(std::u16string*) override { return Call("GetVersion"); }
  // Gives the same home for every path kind; the kind is logged as an integer.
  HRESULT GetPath(patPathEnum kind, std::u16string* retval) override {
    *retval = FakeEngines().home;
    return Call("GetPath", static_cast<int32_t>(kind));
  }
  HRESULT SetDataPath(const std::u16string& p) override { return Call("SetDataPath", p); }
};

// Each factory call constructs a new T, so each creation draws a fresh number from that kind's
// counter.
template <class T>
ClassFactory Factory() {
  return [] { return std::static_pointer_cast<ComObject>(std::make_shared<T>()); };
}

}  // namespace

// A function-local static: one script per process, created on first use and shared by every fake.
FakeEngineScript& FakeEngines() {
  static FakeEngineScript script;
  return script;
}

void RegisterFakeEngines() {
  // Assigning a default script restores the defaults: progress {{100,0}}, the default error
  // message and home, and empty log, failing set and lists.
  FakeEngines() = FakeEngineScript{};
  // Zeroed so the first object of each kind in the next test is number 1 again; without it numbers
  // would continue from earlier tests.
  for (int& count : g_counts) count = 0;
  RegisterClassFactory("Sarnic.db", Factory<FakeSarnic>());
  RegisterClassFactory("Norvex.db", Factory<FakeNorvex>());
  RegisterClassFactory("Kestrin.db", Factory<FakeKestrin>());
  RegisterClassFactory("Dravel.db", Factory<FakeDravel>());
}

// Keeps entries whose text starts with prefix. "Sarnic1" would also match "Sarnic10...", so ending
// the prefix with "." selects one object exactly, and an empty prefix returns the whole log.
std::vector<std::string> LogOf(const std::string& prefix) {
  std::vector<std::string> entries;
  for (const std::string& entry : FakeEngines().log) {
    if (entry.rfind(prefix, 0) == 0) entries.push_back(entry);
  }
  return entries;
}

}  // namespace nvx_test
