/*
 * Gives the library's entry points over one settings object, settings_. Build and statement calls
 * either run a CSaCmd on the calling thread or copy their arguments into a CSaJob and run it on a
 * worker thread. The worker runs the job on its own settings copy, whose address sits in
 * running_jobs_ while it runs so GetProgress and WaitForJobEnd can see it. When the job ends, the
 * worker records its error or warnings in settings_ under job_lock_ and lists its thread id in
 * ended_workers_; the next StartJob or poll joins it. Info calls read stored headers through
 * read-only opens and format one field as text.
 */
#include "builder/SaStartPoint.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "builder/Idb.h"
#include "builder/SaCmd.h"
#include "builder/SaFIndex.h"
#include "builder/SaOrder.h"
#include "core/connection/ConnectionRules.h"
#include "core/connection/ShownLine.h"
#include "core/storage/FindexWriter.h"
#include "core/Guard.h"
#include "core/storage/HighStructures.h"
#include "core/sharing/ReplicaRecord.h"
#include "core/sharing/StatementWarnings.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "core/data/VadudDatabase.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

// The order of one non-blocking call: what to run and the settings copy to
// run it on, made on the caller's thread and owned by its worker.
struct CSaJob {
  // Selects which CSaCmd call RunJob makes; for kSavedUpdate a non-empty OrderName means an order,
  // otherwise IndexName names a findex.
  enum class Kind { kStatement, kFindex, kOrder, kSavedUpdate };

  Kind kind = Kind::kStatement;
  // Filled by StartJob from the object's settings or from a prepared run copy; its address is
  // listed in running_jobs_ for as long as RunJob runs.
  CGlobalDefs settings;
  // Used only by kStatement; a null statement from the caller arrives here as empty.
  std::u16string statement;
  // The text fields own copies of the caller's strings, so the worker does not read the caller's
  // buffers after the call returns; null pointers become empty strings through Text.
  std::string IndexName;
  std::string OrderName;
  std::string SQLSelect;
  std::string IndexColumns;
  std::string OrderColumns;
  std::string KeyColumn;
  // Kept as 32-bit values here and narrowed to int16_t when RunJob hands them to CreateFindex, as
  // the blocking path does.
  int32_t SupportScore = 0;
  int32_t SupportPhrases = 0;
  int32_t UseStemming = 0;
  std::u16string Separators;
  int32_t UseDefaultSeparators = 0;
  int32_t SaveConnection = 0;
  // kSavedUpdate: the item is IndexName, or OrderName for an order.
  int32_t Rebuild = 0;
  // Given the result when the job ends (UpdateOnSavedConnection).
  CSaStartPoint::RunReport report;
};

namespace {

// The separator line of the session banners written by the constructor and destructor.
constexpr char kStars[] = "************************************";
constexpr char kBannerLocation[] = "SALIB.SaStartPoint.SaStartPoint";
// Longest drop statement, terminator included.
constexpr size_t kMaxDropStatement = 500;
// The read-only open mode of an order.
constexpr int kOrderReadOnly = 3;

// The guard of the methods that wrap every CException, their own included.
template <class Body>
decltype(auto) GuardAll(std::string_view method, Body&& body) {
  // Returns whatever the body returns (decltype(auto)); anything that is not a CException is
  // traced at level 1 and rethrown as CSaStartPointUnknownException naming the method.
  try {
    return std::forward<Body>(body)();
  } catch (const CException& caught) {
    throw CSaStartPointException::Wrap(method, &caught);
  } catch (...) {
    WriteTrace(1,
               std::string(kCatchAllLibraries) +
                   std::string(CSaStartPointUnknownException::kClassName),
               "*** UNKNOWN EXCEPTION *** (Method:%s)", method);
    throw CSaStartPointUnknownException(method);
  }
}

// Leaves the wrapping to GuardMethod, with this class's two exception types.
template <class Body>
decltype(auto) GuardOwn(std::string_view method, Body&& body) {
  return GuardMethod<CSaStartPointException, CSaStartPointUnknownException>(
      method, std::forward<Body>(body));
}

// Turns a null C string into an empty string, so null arguments never reach the std::string
// constructor.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }
// Any non-zero flag reads as "Yes", not only 1.
std::string YesNo(int32_t flag) { return flag != 0 ? "Yes" : "No"; }

// Empty when the conversion leaves no text.
std::string TimeText(const CTimestamp& stamp) {
  CStr text;
  CSTDFUN::TimestampToText(&stamp, text);
  return text.Text() ? std::string(text.Text()) : std::string();
}

// Codes 1 to 4 are the column types of CSaSort::NextIndexType; text_name lets a findex say "Text
// (Ansi)" and an order "Text". Any other code, 0 included, gives "Error".
std::string TypeName(int32_t type, const char* text_name) {
  switch (type) {
    case 1: return "Numeric";
    case 2: return text_name;
    case 3: return "Date/Time";
    case 4: return "Text (Unicode)";
    default: return "Error";
  }
}

// The stored header of a findex or a companion, read through a read-only
// open; a findex that does not open fails there.
CIndexHeader ReadFindexHeader(CGlobalDefs& settings, const std::string& name) {
  CSaFIndex findex(settings);
  findex.OpenIndex(name.c_str(), kFindexReadOnly);
  // The header is copied out before the files close. An OpenIndex failure propagates to the
  // caller, which FindexExist and the companion count rely on.
  CIndexHeader header = findex.Header();
  findex.CloseFiles();
  return header;
}

// The order counterpart of ReadFindexHeader, opened with kOrderReadOnly; failures propagate the
// same way.
COrderInfo ReadOrderHeader(CGlobalDefs& settings, const std::string& name) {
  CSaOrder order(settings);
  order.OpenOrder(name.c_str(), kOrderReadOnly);
  COrderInfo header = order.Header();
  order.CloseOrder();
  return header;
}

// Where a background job's failure is traced: the error trace, under the
// worker's name.
const char* JobTraceLocation(CSaJob::Kind kind) {
  switch (kind) {
    case CSaJob::Kind::kFindex: return "SALIB_ERROR.SaStartPoint.CreateFindexThread";
    case CSaJob::Kind::kOrder: return "SALIB_ERROR.SaStartPoint.CreateOrderThread";
    case CSaJob::Kind::kSavedUpdate:
    // Statements and saved-connection updates share the ThreadFunc location.
    case CSaJob::Kind::kStatement: break;
  }
  return "SALIB_ERROR.SaStartPoint.ThreadFunc";
}

// What a job does, for its failure's trace line.
std::string JobText(const CSaJob& job) {
  switch (job.kind) {
    case CSaJob::Kind::kFindex: return "Building findex " + job.IndexName;
    case CSaJob::Kind::kOrder: return "Building order " + job.OrderName;
    case CSaJob::Kind::kSavedUpdate:
      // Names the order when OrderName is set, else the findex, matching the choice RunJob makes.
      return "Updating " + (job.OrderName.empty() ? "findex " + job.IndexName
                                                  : "order " + job.OrderName) +
             " on its saved connection";
    case CSaJob::Kind::kStatement: break;
  }
  // The statement is converted to ANSI and passed through ShownLine before quoting.
  return "Statement \"" + ShownLine(WideToAnsi(job.statement)) + "\"";
}

// The saved definition of a findex (order 0) or an order of the settings'
// group: its connection string and display name (empty when it saves
// none) and its SELECT ("SELECT * FROM " and the table when the SELECT is
// not used as the table).
void ReadSavedItem(CGlobalDefs& settings, const std::string& name, int32_t order,
                   std::string& connection, std::string& display_name, std::string& select) {
  // Generic so that it takes both CIndexHeader and COrderInfo, which share these fields. For
  // example, UseSQLAsTable 0 and TableName "books" give "SELECT * FROM books". Connection and
  // display name are empty when HasConnectionString is 0.
  auto take = [&](const auto& header) {
    connection = header.HasConnectionString != 0 ? header.DBConnectionString : std::string();
    display_name = header.HasConnectionString != 0 ? header.DBDisplayName : std::string();
    select = header.UseSQLAsTable != 0 ? header.SQL : "SELECT * FROM " + header.TableName;
  };
  if (order != 0) {
    take(ReadOrderHeader(settings, name));
  } else {
    take(ReadFindexHeader(settings, name));
  }
}

}  // namespace

CSaStartPoint::CSaStartPoint() {
  // Reads the trace level first, so the banner lines below are written or skipped according to
  // TraceFlag1.
  settings_.ReadTraceLevel();
  WriteTrace(settings_.TraceFlag1, kBannerLocation, "");
  WriteTrace(settings_.TraceFlag1, kBannerLocation, kStars);
  WriteTrace(settings_.TraceFlag1, kBannerLocation, "**Starting New SALIB Trace Session**");
  WriteTrace(settings_.TraceFlag1, kBannerLocation, kStars);
}

CSaStartPoint::~CSaStartPoint() {
  // Closes every held worker handle, as WaitForExecute does, before the end banner is written.
  thread_handles_.CloseAll();
  WriteTrace(settings_.TraceFlag1, kBannerLocation, "");
  WriteTrace(settings_.TraceFlag1, kBannerLocation, kStars);
  WriteTrace(settings_.TraceFlag1, kBannerLocation, "**Ending SALIB Trace Session********");
  WriteTrace(settings_.TraceFlag1, kBannerLocation, kStars);
}

// A null statement runs as empty. Blocking runs CSaCmd::Execute on this thread with settings_ and
// returns its result. Otherwise a kStatement job starts and 0 returns at once; the outcome is read
// later through GetErrorNumber and GetErrorMsg.
int CSaStartPoint::ExecuteW(const char16_t* statement, int32_t blocking) {
  return GuardOwn("ExecuteW", [&] {
    const std::u16string text = statement ? statement : u"";
    WriteTrace(settings_.TraceFlag1, "SALIB.CSaStartPoint.ExecuteW", "Executing Statement: %s",
               WideToAnsi(text));
    if (blocking != 0) {
      return RunKeepingWarnings([&] {
        CSaCmd command(settings_);
        return command.Execute(text.c_str());
      });
    }
    auto job = std::make_unique<CSaJob>();
    job->kind = CSaJob::Kind::kStatement;
    job->statement = text;
    StartJob(std::move(job), "ExecuteW");
    return 0;
  });
}

int CSaStartPoint::CreateFindex(const char* IndexName, const char* SQLSelect,
                                const char* IndexColumns, const char* KeyColumn,
                                int32_t SupportScore, int32_t SupportPhrases, int32_t UseStemming,
                                const char16_t* Separators, int32_t UseDefaultSeparators,
                                int32_t SaveConnection, int32_t blocking) {
  // GuardAll also wraps CSaStartPointException from StartJob. The blocking path returns 0 whatever
  // the command does, and failures arrive as exceptions.
  return GuardAll("CreateFindex", [&] {
    if (blocking != 0) {
      return RunKeepingWarnings([&] {
        CSaCmd command(settings_);
        // SupportScore and SupportPhrases are narrowed to int16_t here, the same as in RunJob.
        command.CreateFindex(IndexName, SQLSelect, IndexColumns, KeyColumn,
                             static_cast<int16_t>(SupportScore),
                             static_cast<int16_t>(SupportPhrases), UseStemming, Separators,
                             UseDefaultSeparators, SaveConnection);
        return 0;
      });
    }
    auto job = std::make_unique<CSaJob>();
    job->kind = CSaJob::Kind::kFindex;
    job->IndexName = Text(IndexName);
    job->SQLSelect = Text(SQLSelect);
    job->IndexColumns = Text(IndexColumns);
    job->KeyColumn = Text(KeyColumn);
    job->SupportScore = SupportScore;
    job->SupportPhrases = SupportPhrases;
    job->UseStemming = UseStemming;
    job->Separators = Separators ? Separators : u"";
    job->UseDefaultSeparators = UseDefaultSeparators;
    job->SaveConnection = SaveConnection;
    StartJob(std::move(job), "CreateFindex");
    return 0;
  });
}

int CSaStartPoint::CreateOrder(const char* OrderName, const char* SQLSelect,
                               const char* OrderColumns, const char* KeyColumn,
                               int32_t SaveConnection, int32_t blocking) {
  // Same shape as CreateFindex: blocking runs the order build here and returns 0; otherwise the
  // arguments are copied into a kOrder job.
  return GuardAll("CreateOrder", [&] {
    if (blocking != 0) {
      return RunKeepingWarnings([&] {
        CSaCmd command(settings_);
        command.CreateOrder(OrderName, SQLSelect, OrderColumns, KeyColumn, SaveConnection);
        return 0;
      });
    }
    auto job = std::make_unique<CSaJob>();
    job->kind = CSaJob::Kind::kOrder;
    job->OrderName = Text(OrderName);
    job->SQLSelect = Text(SQLSelect);
    job->OrderColumns = Text(OrderColumns);
    job->KeyColumn = Text(KeyColumn);
    job->SaveConnection = SaveConnection;
    StartJob(std::move(job), "CreateOrder");
    return 0;
  });
}

void CSaStartPoint::JoinEndedWorkers() {
  std::vector<std::thread::id> ended;
  {
    std::lock_guard<std::mutex> hold(job_lock_);
    ended.swap(ended_workers_);
  }
  // Each has done its last work; joining waits at most for its return.
  thread_handles_.CloseEnded(ended);
}

// The usual form: the job runs on a copy of the object's own settings.
void CSaStartPoint::StartJob(std::unique_ptr<CSaJob> job, const char* method) {
  StartJob(std::move(job), method, settings_);
}

void CSaStartPoint::StartJob(std::unique_ptr<CSaJob> job, const char* method,
                             const CGlobalDefs& from) {
  // Joining ended workers first keeps finished handles from piling up across calls.
  JoinEndedWorkers();
  // The copy starts with no progress, error number or message of its own, so the object's last
  // error does not pass into the job.
  job->settings.CopyFrom(from);
  job->settings.ResetProgress();
  job->settings.SetErrorMsg(u"");
  job->settings.SetErrorNumber(0);
  std::thread worker;
  bool started = true;
  {
    // The worker takes the job lock only when it ends, so publishing and
    // starting under the lock keep a failed start from leaving a reference
    // to a destroyed copy behind.
    std::lock_guard<std::mutex> hold(job_lock_);
    // A new job clears the object's recorded error and message. Because this happens under the
    // same lock that RunJob writes under, no earlier job's result is half cleared.
    ClearStatementState();
    // Listing the copy before the thread starts lets GetProgress and WaitForJobEnd count the job
    // from its first moment.
    running_jobs_.push_back(&job->settings);
    try {
      // The lambda owns the job. It frees the job before listing its thread id, so a listed thread
      // has nothing left to do but return; RunJob has already removed its settings from
      // running_jobs_.
      worker = std::thread([this, owned = std::move(job)]() mutable {
        RunJob(*owned);
        owned.reset();
        std::lock_guard<std::mutex> ending(job_lock_);
        ended_workers_.push_back(std::this_thread::get_id());
      });
    } catch (const std::system_error&) {
      // std::thread throws std::system_error when no thread can start; this removes the entry
      // pushed above, still under the lock.
      running_jobs_.pop_back();
      started = false;
    }
  }
  // Thrown after the lock is released, with the caller's method name.
  if (!started) throw CSaStartPointException("Could not start a worker thread", method, nullptr);
  try {
    thread_handles_.Add(std::move(worker));
  } catch (...) {
    // A joinable std::thread must not be destroyed (that calls std::terminate), so a worker whose
    // handle cannot be stored is waited for before the failure is rethrown.
    worker.join();
    throw;
  }
}

// Runs on the worker thread with the job's own settings. Any failure becomes error number 1 with a
// message: a CException's error string through ShownLine, or a fixed text for anything else.
void CSaStartPoint::RunJob(CSaJob& job) {
  int32_t error_number = 0;
  std::u16string message;
  // Created before the command and taken after it, the same pattern as RunKeepingWarnings, to
  // gather what the run notes.
  CStatementWarnings warnings;
  try {
    CSaCmd command(job.settings);
    switch (job.kind) {
      case CSaJob::Kind::kStatement:
        command.Execute(job.statement.c_str());
        break;
      case CSaJob::Kind::kFindex:
        command.CreateFindex(job.IndexName.c_str(), job.SQLSelect.c_str(),
                             job.IndexColumns.c_str(), job.KeyColumn.c_str(),
                             static_cast<int16_t>(job.SupportScore),
                             static_cast<int16_t>(job.SupportPhrases), job.UseStemming,
                             job.Separators.c_str(), job.UseDefaultSeparators,
                             job.SaveConnection);
        break;
      case CSaJob::Kind::kOrder:
        command.CreateOrder(job.OrderName.c_str(), job.SQLSelect.c_str(),
                            job.OrderColumns.c_str(), job.KeyColumn.c_str(),
                            job.SaveConnection);
        break;
      case CSaJob::Kind::kSavedUpdate: {
        // A non-empty OrderName means an order, as UpdateOnSavedConnection fills the job.
        const bool order = !job.OrderName.empty();
        command.UpdateOnSavedConnection(order ? job.OrderName : job.IndexName, order,
                                        job.Rebuild != 0);
        break;
      }
    }
  } catch (CException& failure) {
    error_number = 1;
    message = ShownLine(failure.GetErrorString(100));
  } catch (...) {
    // The fixed message names the worker in the same way JobTraceLocation does.
    error_number = 1;
    switch (job.kind) {
      case CSaJob::Kind::kStatement:
      case CSaJob::Kind::kSavedUpdate: message = u"Unknown Exception in ThreadFunc"; break;
      case CSaJob::Kind::kFindex: message = u"Unknown Exception in CreateFindexThread"; break;
      case CSaJob::Kind::kOrder: message = u"Unknown Exception in CreateOrderThread"; break;
    }
  }
  if (error_number != 0) {
    // The failure stays on record even when no one polls for it.
    WriteTrace(1, JobTraceLocation(job.kind), "%s failed: %s",
               JobText(job), WideToAnsi(message));
  }
  if (job.report) {
    // Called before the job lock is taken, with "done" or "failed: " and the message.
    try {
      job.report(error_number == 0 ? std::string("done")
                                   : "failed: " + WideToAnsi(message));
    } catch (...) {
      // A record that cannot be written changes nothing of the job.
    }
  }
  // The lock guards settings_ and running_jobs_, which callers' threads read.
  std::lock_guard<std::mutex> hold(job_lock_);
  // A failure overwrites the object's error number and message. A success only adds its warnings,
  // and KeepWarnings drops them while an error is recorded, so a later success does not hide an
  // earlier failure.
  if (error_number != 0) {
    settings_.SetErrorNumber(error_number);
    settings_.SetErrorMsg(message.c_str());
  } else {
    KeepWarnings(warnings.Take());
  }
  // Removed before the notify, so WaitForJobEnd's predicate sees the smaller list; the job itself
  // is freed afterwards by the lambda.
  std::erase(running_jobs_, &job.settings);
  job_ended_.notify_all();
}

// Reports the least progress among running jobs, or 100 when none runs. For example, jobs at 40
// and 75 report 40.
int CSaStartPoint::GetProgress(int32_t& progress) {
  return GuardAll("GetProgress", [&] {
    JoinEndedWorkers();
    std::lock_guard<std::mutex> hold(job_lock_);
    progress = 100;
    for (CGlobalDefs* job : running_jobs_) progress = std::min(progress, job->GetProgress());
    return 0;
  });
}

// True once no job is running, false when the time runs out first; it joins no ended workers.
bool CSaStartPoint::WaitForJobEnd(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> hold(job_lock_);
  return job_ended_.wait_for(hold, time, [this] { return running_jobs_.empty(); });
}

// Joins ended workers first, then reads the number from settings_ without taking the lock.
int CSaStartPoint::GetErrorNumber(int32_t& number) {
  JoinEndedWorkers();
  number = settings_.GetErrorNumber();
  return 0;
}

int CSaStartPoint::GetErrorMsg(std::u16string& message) {
  // Workers write the message under the job lock, so none comes between
  // the copy and the clearing.
  std::lock_guard<std::mutex> hold(job_lock_);
  CWStr text;
  settings_.GetErrorMsg(text);
  message = text.Text() ? text.Text() : u"";
  // The message is cleared once read, so each one is returned once; the error number stays until
  // the next statement or job clears it.
  ClearErrorMsg();
  return 0;
}

// Clears the recorded state, runs work on this thread without the lock (work can take long, and
// workers need the lock to finish), then keeps any warnings. When work throws, no warnings are
// kept and the exception goes to the caller's guard.
int CSaStartPoint::RunKeepingWarnings(const std::function<int()>& work) {
  {
    const std::lock_guard<std::mutex> hold(job_lock_);
    ClearStatementState();
  }
  CStatementWarnings warnings;
  const int result = work();
  const std::lock_guard<std::mutex> hold(job_lock_);
  KeepWarnings(warnings.Take());
  return result;
}

// Callers hold job_lock_. Warnings become the message only while no error number is set, so they
// never replace a failure's message.
void CSaStartPoint::KeepWarnings(const std::u16string& noted) {
  if (noted.empty()) return;
  if (settings_.GetErrorNumber() == 0) settings_.SetErrorMsg(ShownLine(noted).c_str());
}

void CSaStartPoint::ClearErrorMsg() { settings_.ClearErrorMsg(); }

// Callers hold job_lock_; it resets only the object's error state, not any job's copy.
void CSaStartPoint::ClearStatementState() {
  settings_.SetErrorNumber(0);
  settings_.ClearErrorMsg();
}

int CSaStartPoint::ConnectToDatabase(const char* data_source, const char* user,
                                     const char* password) {
  // The new connection stays in settings_ even when the test fails; a non-zero TestNewConnection
  // result throws kErrConnect with the data source name.
  return GuardOwn("ConnectToDatabase", [&] {
    const std::string source = Text(data_source);
    const std::string uid = Text(user);
    const std::string pwd = Text(password);
    settings_.set_connection(source.c_str(), uid.c_str(), pwd.c_str());
    CVadudDatabase database(&settings_);
    if (database.TestNewConnection() != 0) {
      throw CSaStartPointException(kErrConnect, "ConnectToDatabase", nullptr, WidenAnsi(source));
    }
    return 0;
  });
}

int CSaStartPoint::SetDBConnectionString(const char* connection_string,
                                         const char* display_name) {
  // Null arguments become empty strings before CSTDFUN takes over, and its result is returned.
  return GuardOwn("SetDBConnectionString", [&] {
    const std::string connection = Text(connection_string);
    const std::string display = Text(display_name);
    return CSTDFUN::SetDBConnectionString(settings_, connection.c_str(), display.c_str());
  });
}

int CSaStartPoint::SetGroup(const char* group) {
  return GuardAll("SetGroup", [&] {
    // A name that is no plain name is refused before any statement uses it.
    const std::string name = Text(group);
    // An empty name skips the check and goes straight to SetGroup.
    if (!name.empty()) CSTDFUN::CheckPlainName(name, "group", "SetGroup");
    return settings_.SetGroup(name.c_str());
  });
}

int CSaStartPoint::SetDataPath(const char* folder) {
  return GuardAll("SetDataPath", [&] {
    const std::string path = Text(folder);
    std::error_code failure;
    // The error_code overload makes a failing check return false rather than throw, so a missing
    // path and a path that is no folder get the same error.
    if (!std::filesystem::is_directory(path, failure)) {
      throw CSaStartPointException("Data path does not exist: %S", "SetDataPath", nullptr, path);
    }
    return settings_.SetDataPath(path.c_str());
  });
}

std::string CSaStartPoint::FindexInfoText(const CIndexHeader& header, int32_t kind,
                                          int32_t companions) {
  // Table, column, key and SQL texts go through AnsiLower, while codes 76 to 78 return as stored;
  // an unknown kind gives empty text. Separators are spelled out, so a space followed by a tab
  // shows as "<SPACE><TAB>".
  switch (kind) {
    case idxTableName: return AnsiLower(header.TableName);
    case idxColumnNames: {
      std::string columns;
      header.GetColumnList(columns);
      return AnsiLower(columns);
    }
    case idxKeyName: return AnsiLower(header.KeyName);
    case idxTypeName: return TypeName(header.IndexType, "Text (Ansi)");
    case idxWordCount: return std::to_string(header.Count);
    case idxKeyCount: return std::to_string(header.KeyCount);
    case idxSeparators: {
      std::u16string shown;
      for (char16_t c : header.Separators) {
        switch (c) {
          case u' ': shown += u"<SPACE>"; break;
          case u'\n': shown += u"<NEW_LINE>"; break;
          case u'\r': shown += u"<LINE_FEED>"; break;
          case u'\t': shown += u"<TAB>"; break;
          default: shown += c;
        }
      }
      return WideToAnsi(shown);
    }
    case idxScoreSupport: return YesNo(header.SupportWeight);
    case idxVersion: return header.Version;
    case idxDistinctWordCount: return std::to_string(header.DistinctWords);
    case idxPhasesSupport: return YesNo(header.SupportPhrases);
    case idxFracmentationLevel: return std::to_string(companions);
    // Connection strings and display names are shown only through MaskConnectionString.
    case idxDBConnectionString: return MaskConnectionString(header.DBConnectionString);
    case idxSQLSelect: return AnsiLower(header.SQL);
    case idxDBDisplayName: return AnsiLower(MaskConnectionString(header.DBDisplayName));
    case idxSQLUsedAsTable: return YesNo(header.UseSQLAsTable);
    case idxStemmingSupport: return YesNo(header.SupportStemming);
    case idxBuildTime: return TimeText(header.BuildTime);
    case idxLastUpdateTime: return TimeText(header.LastUpdateTime);
    case idxHasConnectionString: return YesNo(header.HasConnectionString);
    case idxType: return std::to_string(header.IndexType);
    case 76: return header.UpdateKeyName;
    case 77: return header.CreateKeyName;
    case 78: return header.ReservedText;
    default: return {};
  }
}

std::string CSaStartPoint::OrderInfoText(const COrderInfo& header, int32_t kind) {
  std::string text;
  // Unlike FindexInfoText, every result here, the Yes/No texts and type names included, goes
  // through AnsiLower; an unknown kind gives empty text.
  switch (kind) {
    case odrTableName: text = header.TableName; break;
    case odrColumnNames: header.GetColumnList(text); break;
    case odrKeyName: text = header.KeyName; break;
    case odrVersion: text = header.Version; break;
    case odrDBConnectionString: text = MaskConnectionString(header.DBConnectionString); break;
    case odrSQLSelect: text = header.SQL; break;
    case odrDBDisplayName: text = MaskConnectionString(header.DBDisplayName); break;
    case odrSQLUsedAsTable: text = YesNo(header.UseSQLAsTable); break;
    case odrBuildTime: text = TimeText(header.BuildTime); break;
    case odrLastUpdateTime: text = TimeText(header.LastUpdateTime); break;
    case odrHasConnectionString: text = YesNo(header.HasConnectionString); break;
    case odrTypeName: text = TypeName(header.OrderType, "Text"); break;
    case odrType: text = std::to_string(header.OrderType); break;
    default: break;
  }
  return AnsiLower(text);
}

int CSaStartPoint::GetFindexInfo(const char* group, const char* name, int32_t kind,
                                 std::string& text) {
  return GuardAll("GetFindexInfo", [&] {
    // Changes the object's group for later calls too, not only for this read.
    settings_.SetGroup(Text(group).c_str());
    const CIndexHeader header = ReadFindexHeader(settings_, Text(name));
    int32_t companions = 0;
    // Counts companions by opening names 1, 2 and so on until one fails. For example, if
    // companions 1 and 2 open and 3 does not, the level is 2.
    if (kind == idxFracmentationLevel) {
      for (;;) {
        try {
          ReadFindexHeader(settings_, CompanionName(Text(name), companions + 1));
        } catch (const CException&) {
          break;
        }
        ++companions;
      }
    }
    text = FindexInfoText(header, kind, companions);
    return 0;
  });
}

int CSaStartPoint::GetOrderInfo(const char* group, const char* name, int32_t kind,
                                std::string& text) {
  return GuardAll("GetOrderInfo", [&] {
    // Like GetFindexInfo, this leaves the object on the given group.
    settings_.SetGroup(Text(group).c_str());
    const COrderInfo header = ReadOrderHeader(settings_, Text(name));
    text = OrderInfoText(header, kind);
    return 0;
  });
}

int CSaStartPoint::GetSavedItem(const char* group, const char* name, int32_t order,
                                std::string& connection, std::string& display_name,
                                std::string& select) {
  return GuardAll("GetSavedItem", [&] {
    // Leaves settings_ on the group, then reads the saved definition through ReadSavedItem.
    settings_.SetGroup(Text(group).c_str());
    ReadSavedItem(settings_, Text(name), order, connection, display_name, select);
    return 0;
  });
}

std::string CSaStartPoint::SavedConnection(const char* group, const char* name, int32_t order,
                                           std::string& display_name) {
  // Guarded under the name "UseSavedConnection", the call it serves, so its failures report that
  // method.
  return GuardAll("UseSavedConnection", [&] {
    settings_.SetGroup(Text(group).c_str());
    const std::string item = Text(name);
    auto take = [&](const CHeaderFields& header, std::string_view kind) {
      // The connection comes checked by CheckedSavedConnection, and the display name comes
      // straight from the header.
      std::string connection = CheckedSavedConnection(header, kind, item);
      display_name = header.DBDisplayName;
      return connection;
    };
    return order != 0 ? take(ReadOrderHeader(settings_, item), "order")
                      : take(ReadFindexHeader(settings_, item), "findex");
  });
}

void CSaStartPoint::SettingsForItem(CGlobalDefs& run, const char* data_path,
                                    const char* group) {
  // Builds the run copy alone; settings_ is read but never changed here.
  const std::string group_name = Text(group);
  if (!group_name.empty()) CSTDFUN::CheckPlainName(group_name, "group", "UseSavedConnection");
  run.CopyFrom(settings_);
  run.SetDataPath(Text(data_path).c_str());
  run.SetGroup(group_name.c_str());
  // The item's header is read from this group, so a group that does not
  // exist fails there.
  run.GroupValid = 1;
  // No connection of the object's: only the item's, once it is read.
  run.SetDBConnectionString("", "");
}

void CSaStartPoint::SettingsOnSavedConnection(CGlobalDefs& run, const char* data_path,
                                              const char* group, const char* name,
                                              int32_t order) {
  // The replica refusal comes before any header is read; then UseSavedConnectionOf puts the item's
  // saved connection into run.
  SettingsForItem(run, data_path, group);
  const std::string item = Text(name);
  GuardAll("UseSavedConnection", [&] {
    // A replica's definition and saved connection came from another
    // installation: its connection is never lent.
    replica_record::RefuseLocalChange(
        run, order != 0 ? replica_record::Kind::kOrder : replica_record::Kind::kFindex, item,
        "UseSavedConnection");
    if (order != 0) {
      UseSavedConnectionOf(run, ReadOrderHeader(run, item), "order", item);
    } else {
      UseSavedConnectionOf(run, ReadFindexHeader(run, item), "findex", item);
    }
  });
}

int CSaStartPoint::UpdateOnSavedConnection(const char* data_path, const char* group,
                                           const char* name, int32_t order, int32_t rebuild,
                                           int32_t blocking, RunReport report) {
  return GuardOwn("UpdateOnSavedConnection", [&] {
    // A name that no statement could have made (a blank, ";", a quote, a
    // control character) names no item.
    const std::string item_name = Text(name);
    // For example, "my;index" or " books" is refused here, before any settings are built.
    const bool plain =
        !item_name.empty() && std::none_of(item_name.begin(), item_name.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == ';' || c == '"' ||
                 c == '\'' || c == '[' || c == '`';
        });
    if (!plain) {
      throw CSaStartPointException("\"%S\" is no name of a findex or an order",
                                   "UpdateOnSavedConnection", nullptr, item_name);
    }
    // The item's definition and saved connection are read by the run
    // itself, together, under the item's statement lock.
    CGlobalDefs run;
    // run is local. The blocking path uses it directly on this thread, while StartJob copies it
    // into the job, so it may go out of scope when this returns.
    SettingsForItem(run, data_path, group);
    WriteTrace(settings_.TraceFlag1, "SALIB.CSaStartPoint.UpdateOnSavedConnection",
               "Updating on the item's saved connection: %s %s%s",
               std::string(order != 0 ? "order" : "findex"), item_name,
               std::string(rebuild != 0 ? " REBUILD" : ""));
    if (blocking != 0) {
      return RunKeepingWarnings([&] {
        CSaCmd command(run);
        return command.UpdateOnSavedConnection(item_name, order != 0, rebuild != 0);
      });
    }
    auto job = std::make_unique<CSaJob>();
    job->kind = CSaJob::Kind::kSavedUpdate;
    (order != 0 ? job->OrderName : job->IndexName) = item_name;
    job->Rebuild = rebuild;
    job->report = std::move(report);
    // The three-argument StartJob copies from run, not from settings_, so the worker has the
    // item's group and data path and no connection of the object's.
    StartJob(std::move(job), "UpdateOnSavedConnection", run);
    return 0;
  });
}

// Succeeds when the run settings can be built and the saved connection applied to them; no
// connection is opened.
int CSaStartPoint::CheckSavedConnection(const char* data_path, const char* group,
                                        const char* name, int32_t order) {
  return GuardOwn("CheckSavedConnection", [&] {
    CGlobalDefs run;
    SettingsOnSavedConnection(run, data_path, group, name, order);
    return 0;
  });
}

int CSaStartPoint::TestSavedConnection(const char* data_path, const char* group,
                                       const char* name, int32_t order, int32_t& failed) {
  // failed receives TestConnection's result on the item's saved connection; settings_ is left
  // untouched.
  return GuardOwn("TestSavedConnection", [&] {
    CGlobalDefs run;
    SettingsOnSavedConnection(run, data_path, group, name, order);
    CVadudDatabase database(&run);
    failed = database.TestConnection();
    return 0;
  });
}

// Not guarded itself; SavedConnection and SetDBConnectionString each carry their own guard.
int CSaStartPoint::UseSavedConnection(const char* group, const char* name, int32_t order) {
  std::string display_name;
  const std::string connection = SavedConnection(group, name, order, display_name);
  return SetDBConnectionString(connection.c_str(), display_name.c_str());
}

int CSaStartPoint::DropFindexW(const char16_t* name) {
  return GuardAll("DropFindexW", [&] {
    // The check counts the terminator: "drop findex " is 12 characters, so a name of 488 gives 501
    // and is refused, and 487 is the longest accepted. It runs here, without clearing or keeping
    // statement state.
    const std::u16string statement = u"drop findex " + std::u16string(name ? name : u"");
    if (statement.size() + 1 > kMaxDropStatement) {
      throw CSaStartPointException("Findex name too long", "DropFindexW", nullptr);
    }
    CSaCmd command(settings_);
    command.Execute(statement.c_str());
    return 0;
  });
}

int CSaStartPoint::DropOrderW(const char16_t* name) {
  return GuardAll("DropOrderW", [&] {
    // "drop order " is 11 characters, so a name of up to 488 fits in kMaxDropStatement.
    const std::u16string statement = u"drop order " + std::u16string(name ? name : u"");
    if (statement.size() + 1 > kMaxDropStatement) {
      throw CSaStartPointException("Order name too long", "DropOrderW", nullptr);
    }
    CSaCmd command(settings_);
    command.Execute(statement.c_str());
    return 0;
  });
}

int CSaStartPoint::FindexExist(const char* name, const char* group, int32_t& exists) {
  return GuardAll("FindexExist", [&] {
    settings_.SetGroup(Text(group).c_str());
    exists = 0;
    // Any CException from the open counts as not existing, whatever its cause; the group change
    // stays on settings_.
    try {
      ReadFindexHeader(settings_, Text(name));
      exists = 1;
    } catch (const CException&) {
      exists = 0;
    }
    return 0;
  });
}

int CSaStartPoint::TestDatabaseConnection(int32_t& failed) {
  return GuardAll("TestDatabaseConnection", [&] {
    // Tests the object's current connection; failed receives TestConnection's result.
    CVadudDatabase database(&settings_);
    failed = database.TestConnection();
    return 0;
  });
}

int CSaStartPoint::AddFunction(const char* scope, int32_t function_type,
                               const CTextFunctions::Parameters& parameters) {
  return GuardAll("AddFunction", [&] {
    // The scope is upper-cased before it is added, while RemoveFunction passes it on as given.
    return CTextFunctions::AddFunction(settings_, AnsiUpper(Text(scope)), function_type,
                                       parameters);
  });
}

int CSaStartPoint::RemoveFunction(const char* scope) {
  return GuardAll("RemoveFunction",
                  [&] { return CTextFunctions::RemoveFunction(settings_, Text(scope)); });
}

int CSaStartPoint::RemoveAllFunctions() {
  return GuardAll("RemoveAllFunctions",
                  [&] { return CTextFunctions::RemoveAllFunctions(settings_); });
}

int CSaStartPoint::GetVersion(std::string& version) {
  return GuardAll("GetVersion", [&] {
    // A null version text becomes empty.
    version = Text(settings_.VersionText.Text());
    return 0;
  });
}

int CSaStartPoint::WaitForExecute() {
  // Returns CloseAll's result as the call's result.
  return GuardAll("WaitForExecute", [&] { return thread_handles_.CloseAll(); });
}
