// The "SaStartPoint" unit: the local engine behind every method of the
// command server's `db` object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builder/TextFunctions.h"
#include "core/Collection.h"
#include "core/GlobalDefs.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(SaStartPoint);

class CIndexHeader;
class COrderInfo;
struct CSaJob;

// CSaStartPoint runs build statements and the argument-driven findex and
// order builds, either on the caller's thread or on a worker thread of
// their own, and publishes the progress of its running jobs and the last
// background failure for the caller to poll. It also answers the info
// queries of one findex or order, drops them, tests the connection and
// keeps the text functions.
//
// Ownership: it owns its settings record and the threads of every worker it
// started; each worker owns its job (a copy of the settings taken on the
// caller's thread, and the job's arguments). A worker that ends is joined
// at the next start or poll (GetProgress, GetErrorNumber); the destructor
// joins every worker, without a time limit.
//
// Jobs, in order:
//  1. The caller makes the job, resets its progress to 0, sets the error
//     number to 0 and publishes the job's settings among the running jobs;
//     only then does the call return, so a poll right after it sees the job.
//  2. The worker runs the job on its copy; builders report into the copy.
//  3. A worker whose job failed writes the object's error number (and
//     message); a job that succeeded leaves them as they are, so that it
//     never hides the failure of a job that ran beside it, but for the
//     warnings it noted (core/sharing/StatementWarnings.h): they become the
//     message while the error number stays 0. Only then does
//     the worker withdraw its copy from the running jobs; then the copy is
//     destroyed.
// A blocking statement clears the error number and message as it starts,
// as step 1 does, and its warnings become the message when it succeeds: a
// caller that does not take the message after each statement never reads
// an earlier statement's warning as this one's.
// Invariant: GetProgress gives 100 only when no job runs, so a poller that
// sees 100 after a second job was started has seen every job end.
//
// Threads: every operation is called from the thread that owns the object;
// workers touch only the job lock, the running jobs and the object's error
// number and message (under the settings' own lock).
//
// Throws CSaStartPointException (catalogue error 31 from ConnectToDatabase,
// "Data path does not exist: %S", a findex or order that does not open) and
// CSaStartPointUnknownException; failures of the statements pass on from
// the blocking calls, wrapped as each method's guard says. No password
// reaches a trace line or an info answer.
class CSaStartPoint {
 public:
  CSaStartPoint();
  CSaStartPoint(const CSaStartPoint&) = delete;
  CSaStartPoint& operator=(const CSaStartPoint&) = delete;
  ~CSaStartPoint();

  int ExecuteW(const char16_t* statement, int32_t blocking);
  int CreateFindex(const char* IndexName, const char* SQLSelect, const char* IndexColumns,
                   const char* KeyColumn, int32_t SupportScore, int32_t SupportPhrases,
                   int32_t UseStemming, const char16_t* Separators, int32_t UseDefaultSeparators,
                   int32_t SaveConnection, int32_t blocking);
  int CreateOrder(const char* OrderName, const char* SQLSelect, const char* OrderColumns,
                  const char* KeyColumn, int32_t SaveConnection, int32_t blocking);

  // The least progress of the running jobs; 100 when none runs.
  int GetProgress(int32_t& progress);
  // Waits until no background job runs (step 3 above has withdrawn each) or
  // time has passed; true when none runs. Wakes as the job ends, so a
  // caller that waits sees the end at once, not at its next poll.
  bool WaitForJobEnd(std::chrono::milliseconds time);
  int GetErrorNumber(int32_t& number);
  // Takes the last error message: it is cleared in the same step. With
  // the error number 0 it holds the warnings of a statement that succeeded
  // (one a line; empty when there were none).
  int GetErrorMsg(std::u16string& message);

  int ConnectToDatabase(const char* data_source, const char* user, const char* password);
  int SetDBConnectionString(const char* connection_string, const char* display_name);
  int SetGroup(const char* group);
  int SetDataPath(const char* folder);

  int GetFindexInfo(const char* group, const char* name, int32_t kind, std::string& text);
  int GetOrderInfo(const char* group, const char* name, int32_t kind, std::string& text);
  // The definition of a findex (order 0) or an order as stored, for the
  // programs that must connect with it: the connection string whole (empty
  // when none is saved), its display name and the SELECT in its own case
  // ("SELECT * FROM " and the table when the SELECT is not used as the
  // table). The object's group becomes group, as with the info calls.
  // Never written to a trace.
  int GetSavedItem(const char* group, const char* name, int32_t order, std::string& connection,
                   std::string& display_name, std::string& select);
  // The connection saved with the item and its display name, for a program
  // that connects with it and shows it to no one; the string is checked
  // first (CheckedSavedConnection, builder/SaCmd.h). An item that saves
  // none, or whose saved connection is refused, throws naming the item. The
  // group becomes group.
  std::string SavedConnection(const char* group, const char* name, int32_t order,
                              std::string& display_name);
  // Connects the object with SavedConnection, as SetDBConnectionString.
  int UseSavedConnection(const char* group, const char* name, int32_t order);

  // How a run on an item's saved connection ended, for the record of its
  // use: "done", or "failed: " and the failure (passwords masked).
  using RunReport = std::function<void(const std::string& result)>;
  // Runs the update of a findex (order 0) or an order of group in the data
  // folder data_path on the connection saved with it, on a copy of the
  // object's settings (CSaCmd::UpdateOnSavedConnection): under the item's
  // statement lock the run reads the item's stored definition and its
  // saved connection together, and runs them only if the definition was
  // made on that connection (UseSavedConnectionOf, builder/SaCmd.h), so
  // that no definition written meanwhile by anyone else runs on it. The
  // object's own connection, group and data path stay as they were, so
  // that nothing else the object runs reaches that connection. Blocking,
  // the run ends before the call returns and a failure is thrown;
  // otherwise it is a job like Execute's, followed by GetProgress and
  // GetErrorNumber, and report (may be empty) gets its result on the
  // worker's thread when it ends. An item that saves no connection, whose
  // saved connection is refused, that was defined on another connection or
  // that is a replica fails there, naming the item.
  int UpdateOnSavedConnection(const char* data_path, const char* group, const char* name,
                              int32_t order, int32_t rebuild, int32_t blocking,
                              RunReport report);
  // Whether the connection saved with the item may be lent for its update:
  // the item is no replica (core/sharing/ReplicaRecord.h), it saves a
  // connection that may be used, and its definition was made on it.
  // Throws naming the item otherwise; connects to nothing.
  int CheckSavedConnection(const char* data_path, const char* group, const char* name,
                           int32_t order);
  // Tests the connection saved with the item after CheckSavedConnection's
  // checks: failed 0 when it opens, 1 when it does not; the object's own
  // connection stays as it was.
  int TestSavedConnection(const char* data_path, const char* group, const char* name,
                          int32_t order, int32_t& failed);
  int DropFindexW(const char16_t* name);
  int DropOrderW(const char16_t* name);
  int FindexExist(const char* name, const char* group, int32_t& exists);
  int TestDatabaseConnection(int32_t& failed);

  int AddFunction(const char* scope, int32_t function_type,
                  const CTextFunctions::Parameters& parameters);
  int RemoveFunction(const char* scope);
  int RemoveAllFunctions();
  int GetVersion(std::string& version);
  // Joins every worker started so far.
  int WaitForExecute();

  // The answer of one info kind from a findex header; `companions` is the
  // count that kind 21 gives. An unknown kind gives "".
  static std::string FindexInfoText(const CIndexHeader& header, int32_t kind,
                                    int32_t companions);
  // The answer of one info kind from an order header, lower-cased.
  static std::string OrderInfoText(const COrderInfo& header, int32_t kind);

  // The object's own settings (read by the engine object's owner thread).
  CGlobalDefs& Settings() { return settings_; }

 private:
  // Publishes job among the running jobs (step 1 above) and starts its
  // worker.
  void StartJob(std::unique_ptr<CSaJob> job, const char* method);
  // The same with the job's settings copied from `from` instead.
  void StartJob(std::unique_ptr<CSaJob> job, const char* method, const CGlobalDefs& from);
  // A copy of the object's settings on group in data_path, with no
  // connection, for a run on an item's saved connection that must not
  // change the object's own.
  void SettingsForItem(CGlobalDefs& run, const char* data_path, const char* group);
  // The same on the connection saved with the item, after
  // CheckSavedConnection's checks.
  void SettingsOnSavedConnection(CGlobalDefs& run, const char* data_path, const char* group,
                                 const char* name, int32_t order);
  void RunJob(CSaJob& job);
  // Runs a blocking statement on the caller's thread, the error number and
  // message cleared first, and keeps its warnings as KeepWarnings does;
  // work's result.
  int RunKeepingWarnings(const std::function<int()>& work);
  // Keeps the warnings of a statement that succeeded (noted, lines) as the
  // object's error message while no failure stands (error number 0).
  // Called under job_lock_.
  void KeepWarnings(const std::u16string& noted);
  void ClearErrorMsg();
  // Clears the error number and message as a statement starts. Called
  // under job_lock_.
  void ClearStatementState();
  // Joins the workers that have ended (at every start and every poll), so
  // that finished threads do not pile up until the object goes.
  void JoinEndedWorkers();

  std::mutex job_lock_;
  // Signalled under job_lock_ when a worker withdraws its job.
  std::condition_variable job_ended_;
  CGlobalDefs settings_;
  // The settings copies of the jobs published and not yet withdrawn, in
  // start order; under job_lock_.
  std::vector<CGlobalDefs*> running_jobs_;
  CHandleArray thread_handles_;
  // Workers that did their last work and only have to be joined; under
  // job_lock_.
  std::vector<std::thread::id> ended_workers_;
};
