#pragma once
// CCommandWindow is the console's modeless "Command Window": the user types
// statements (one per line) and runs them; the output box shows an echo of
// each, the rows a search returns as a text table, the outcome of build
// statements and every error. A line starting with "?" is plain SQL for the
// customer's database, run on the connection's database connection.
//
// Lines run one after another as a queue: a build statement starts without
// blocking and the next line runs when the connection reports it done (or
// failed); while a run is under way a second one is refused with a message
// box, and its input stays in the box. CONNECT, SET CONNECTIONSTRING and
// SET GROUP switch the console's connection itself (not a copy that only
// their own statement would see), so the next line runs on what they set.
// Each statement's own end is written for it; when any statement of a run
// failed, the status says so at the run's end. The window marks its runs
// in the context's activity (the main window shows the console busy). The
// window listens to the connection's events only while its own statement
// runs, and takes only that statement's end as its own. It keeps the last
// 50 inputs as a history. Echo lines and error texts mask password values.
//
// It borrows the context, the dialog factory (for the data source, server
// and group dialogs) and the user interface, which must outlive it.
// Window thread only. Handlers end in the error trap; statement failures
// are written into the output instead.
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"
#include "console/shell/ExecutionState.h"
#include "console/tools/CommandText.h"

#include <QMainWindow>
#include <QStringList>

class QPlainTextEdit;
class QProgressBar;

namespace console {

class CPanelLabel;

class CCommandWindow : public QMainWindow {
  Q_OBJECT

 public:
  CCommandWindow(CConsoleContext& context, IDialogFactory& dialogs, IConsoleUi& ui,
                 QWidget* parent = nullptr);
  ~CCommandWindow() override;

  // Prepares the status bar and writes the start text; the factory calls it
  // once after making the window.
  void Initialize();
  // Runs every line of the input (nothing for blanks only); false when it
  // was refused, with a message box, because a run is under way.
  bool ExecuteInput(const QString& input);
  bool Running() const { return running_; }
  const CCommandHistory& History() const { return history_; }
  void ShowPreviousStatement();
  void ShowNextStatement();
  void RefreshStatusBar();

 private:
  // The input box's text with CR LF line breaks.
  QString InputText() const;
  void BuildMenus();
  void BuildToolBar();
  void BuildStatusBar();
  // Runs queued lines until one waits for the connection or none is left.
  void RunQueue();
  void FinishRun();
  // Each returns true when the line now waits for the connection.
  bool RunStatement(const QString& statement);
  void RunQuery(const QString& statement);
  bool RunCommand(const QString& statement);
  // CONNECT, SET CONNECTIONSTRING and SET GROUP: switches the window's
  // (the console's) connection to the statement's data source, connection
  // string or group and tests it. A connection that fails leaves no
  // connection; a group that fails leaves the group before, and the lines
  // after it do not run until a SET GROUP succeeds. The status bar shows
  // the connection and the group either way.
  void RunSetting(const QString& statement, const CSettingStatement& setting);
  // The command server of the connection's server runs the SET GROUP
  // statement (it checks the group), then every engine object of the
  // connection takes the group; on a failure they keep the group before
  // and the failure passes on.
  void SwitchGroup(const QString& statement, const QString& group);
  // Why a connection that a CONNECT or SET CONNECTIONSTRING set did not
  // open: the command server of the connection's server runs statement,
  // whose failure names the data source (or the masked connection string)
  // and the driver's reason.
  QString ConnectionFailure(const QString& statement);
  // Whether the first line of the input is a CONNECT or SET
  // CONNECTIONSTRING statement.
  bool StartsWithConnection(const QString& input);
  void RunDirectSQL(const QString& sql);
  // Writes the page's table; answers the page's row count (0 when reading
  // failed, which it reports).
  qint64 WriteRows(IRowPage& page, bool with_more_line);
  void Append(const QString& text);
  void SetStatus(const QString& text);
  void Listen(bool on);
  void ShowDialog(DialogKind kind);
  void OnPercentDone(int percent);
  void OnDone(bool successful, const QString& command);
  void OnError(const QString& message, const QString& command);

  CConsoleContext& context_;
  IDialogFactory& dialogs_;
  IConsoleUi& ui_;
  QPlainTextEdit* output_;
  QPlainTextEdit* input_;
  CPanelLabel* panels_[5];
  QProgressBar* progress_;
  CProgressView progress_view_;
  QList<QMetaObject::Connection> listening_;
  CCommandHistory history_;
  QStringList queue_;
  QString run_input_;
  bool running_ = false;
  // Whether a statement of the current run failed.
  bool run_failed_ = false;
  // The number of the line running now (from 1), and of the line whose SET
  // GROUP failed (0 when none or a later one succeeded).
  int line_number_ = 0;
  int failed_group_line_ = 0;
  // The build statement whose end the run waits for; empty when none.
  QString waiting_for_;
};

}  // namespace console
