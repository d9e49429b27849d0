/*
 * Runs the statements typed into an input box one line at a time and appends their echoes, results
 * and errors to a read-only output box. ExecuteInput checks the connection, splits the input and
 * passes the lines to RunQueue. RunQueue sends each line to direct SQL ("?"), a setting, a
 * record-returning query or an engine command. Settings, queries and direct SQL finish before
 * RunQueue moves on. A command is started and RunQueue returns; it resumes from OnDone once the
 * connection reports the end of the statement held in waiting_for_. running_, run_failed_ and
 * failed_group_line_ carry one run's state until FinishRun, which adds the input to the history.
 */
#include "console/tools/CommandWindow.h"

#include "console/shell/ConnectionRoutines.h"
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"
#include "console/shell/PanelLabel.h"
#include "console/tools/DataSourceForm.h"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>

namespace console {
namespace {

// The help topic that the toolbar's Help button opens.
constexpr int kHelpCommandWindow = 1060;
const QString kBusyText = QStringLiteral(
    "A statement of the Command Window is still running. Run the next one when it has ended.");

QFont Fixed(qreal points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(points);
  return font;
}

// Whether the statement's first two words are SET GROUP (in any case),
// whether it reads or not.
bool SetsGroup(const QString& statement) {
  // simplified() collapses runs of whitespace, so "set   group\tX" counts. "SET" alone has one
  // word and does not.
  const QStringList words = statement.simplified().split(u' ');
  return words.size() >= 2 && words[0].toUpper() == QStringLiteral("SET") &&
         words[1].toUpper() == QStringLiteral("GROUP");
}

QPlainTextEdit* TextBox(const QString& name, qreal points, bool read_only, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(name);
  box->setFont(Fixed(points));
  box->setReadOnly(read_only);
  // Without wrapping, each row written by FormatRowTable stays on one visual line.
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  return box;
}

}  // namespace

CCommandWindow::CCommandWindow(CConsoleContext& context, IDialogFactory& dialogs, IConsoleUi& ui,
                               QWidget* parent)
    : QMainWindow(parent), context_(context), dialogs_(dialogs), ui_(ui) {
  setObjectName(QStringLiteral("frmCommandWindow"));
  setWindowTitle(QStringLiteral("Command Window"));
  auto* splitter = new QSplitter(Qt::Vertical, this);
  splitter->setObjectName(QStringLiteral("splMainSplitter"));
  output_ = TextBox(QStringLiteral("txtOutput"), 8.25, true, splitter);
  input_ = TextBox(QStringLiteral("txtInput"), 9, false, splitter);
  splitter->addWidget(output_);
  splitter->addWidget(input_);
  splitter->setSizes({220, 120});
  setCentralWidget(splitter);
  BuildMenus();
  BuildToolBar();
  BuildStatusBar();
  setTabOrder(input_, output_);
  resize(673, 420);
}

void CCommandWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  file->setObjectName(QStringLiteral("mFile"));
  QAction* exit = file->addAction(QStringLiteral("Exit"), this, [this] { close(); });
  exit->setObjectName(QStringLiteral("mnuFile_Exit"));
  exit->setShortcut(Qt::Key_F7);

  QMenu* actions = menuBar()->addMenu(QStringLiteral("Actions"));
  actions->setObjectName(QStringLiteral("mnuActions"));
  struct Item {
    const char* name;
    const char* text;
    QKeySequence key;
    std::function<void()> run;
  };
  // A null name marks a separator. The other items become named actions, each of whose handlers
  // runs inside Trap with ui_.
  const Item items[] = {
      {"mnuActions_Execute", "Execute", QKeySequence(Qt::Key_F5),
       [this] { ExecuteInput(InputText()); }},
      {nullptr, nullptr, {}, {}},
      {"mnuActions_HistoryBack", "History Back", QKeySequence(Qt::CTRL | Qt::Key_B),
       [this] { ShowPreviousStatement(); }},
      {"mnuActions_HistoryForward", "History Forward", QKeySequence(Qt::CTRL | Qt::Key_F),
       [this] { ShowNextStatement(); }},
      {nullptr, nullptr, {}, {}},
      {"mnuActions_SelectGroup", "Select Group", QKeySequence(Qt::CTRL | Qt::Key_G),
       [this] { ShowDialog(DialogKind::SelectGroup); }},
      {"mnuActions_SelectServer", "Select Server", QKeySequence(Qt::CTRL | Qt::Key_S),
       [this] { ShowDialog(DialogKind::SelectServer); }},
      {"mnuActions_SelectDatabase", "Select Database", QKeySequence(Qt::CTRL | Qt::Key_D),
       [this] { ShowDialog(DialogKind::SelectDataSource); }},
  };
  // Separators are named in order: mnuActions_Separator1, then mnuActions_Separator2.
  int separator = 0;
  for (const Item& item : items) {
    if (!item.name) {
      actions->addSeparator()->setObjectName(
          QStringLiteral("mnuActions_Separator%1").arg(++separator));
      continue;
    }
    QAction* action = actions->addAction(QLatin1String(item.text));
    action->setObjectName(QLatin1String(item.name));
    action->setShortcut(item.key);
    // The lambda holds its own copy of run, because the items array ends with this function.
    connect(action, &QAction::triggered, this, [this, run = item.run] { Trap(ui_, run); });
  }
}

void CCommandWindow::BuildToolBar() {
  QToolBar* bar = addToolBar(QStringLiteral("Commands"));
  bar->setObjectName(QStringLiteral("tlbMainToolBar"));
  bar->setMovable(false);
  bar->setIconSize(QSize(16, 16));
  QStyle* style = QApplication::style();
  struct Button {
    const char* key;
    const char* tip;
    QStyle::StandardPixmap image;
    std::function<void()> run;
  };
  const Button buttons[] = {
      {"Execute", "Execute", QStyle::SP_MediaPlay,
       [this] { ExecuteInput(InputText()); }},
      {"SelectServer", "Select Server", QStyle::SP_DriveNetIcon,
       [this] { ShowDialog(DialogKind::SelectServer); }},
      {"SelectDatabase", "Select Database", QStyle::SP_DriveHDIcon,
       [this] { ShowDialog(DialogKind::SelectDataSource); }},
      {"SelectGroup", "Select Group", QStyle::SP_DirIcon,
       [this] { ShowDialog(DialogKind::SelectGroup); }},
      {nullptr, nullptr, {}, {}},
      {"HistoryBack", "History Back", QStyle::SP_ArrowBack, [this] { ShowPreviousStatement(); }},
      {"HistoryForward", "History Forward", QStyle::SP_ArrowForward,
       [this] { ShowNextStatement(); }},
      {nullptr, nullptr, {}, {}},
      {"Help", "Help", QStyle::SP_MessageBoxQuestion,
       [this] { ui_.ShowHelp(kHelpCommandWindow); }},
  };
  for (const Button& button : buttons) {
    if (!button.key) {
      bar->addSeparator();
      continue;
    }
    // Toolbar separators get no object name, unlike the menu's.
    QAction* action = bar->addAction(style->standardIcon(button.image), QLatin1String(button.tip));
    action->setObjectName(QLatin1String(button.key));
    action->setToolTip(QLatin1String(button.tip));
    connect(action, &QAction::triggered, this, [this, run = button.run] { Trap(ui_, run); });
  }
}

void CCommandWindow::BuildStatusBar() {
  const char* const texts[] = {"DB Connection:", "Server:", "Group:", "", "Status:"};
  // Server and group take what their texts need; the rest is shared.
  const int stretch[] = {2, 0, 0, 0, 3};
  // Five panels: 0 connection, 1 server, 2 group, 3 empty, 4 status. RefreshStatusBar, SetStatus
  // and Listen address them by these indexes.
  progress_ = BuildStatusPanels(*statusBar(), texts, stretch, 110, panels_);
  // The bar stays hidden until a percent event arrives from a running command.
  progress_->hide();
}

void CCommandWindow::Initialize() {
  // The banner reads the version through the connection. setFocus sits outside Trap, so the input
  // gets focus even when that read throws.
  Trap(ui_, [this] {
    progress_->hide();
    SetStatus(QStringLiteral("Status: "));
    RefreshStatusBar();
    output_->setPlainText(QStringLiteral("Norvex v") +
                          context_.Connection().APIBuilder()->GetVersion() +
                          QStringLiteral(" Command Window"));
  });
  input_->setFocus();
}

void CCommandWindow::RefreshStatusBar() {
  Trap(ui_, [this] {
    IConnection& connection = context_.Connection();
    // The panels are refreshed after dialogs, settings and Initialize, since each may change the
    // server, group or data source.
    panels_[1]->SetPanelText(QStringLiteral("Server: ") +
                             ProperCase(connection.Server()->Alias()));
    panels_[2]->SetPanelText(QStringLiteral("Group: ") + ProperCase(connection.GroupName()));
    panels_[0]->SetPanelText(QStringLiteral("DB Connection: ") +
                             connection.ConnectionDisplayName());
  });
}

void CCommandWindow::ShowDialog(DialogKind kind) {
  Trap(ui_, [&] {
    // A dialog_result of kDialogCancelled after Load skips ShowModal. The status bar is refreshed
    // either way.
    if (std::unique_ptr<IConsoleDialog> dialog = dialogs_.Create(kind)) {
      dialog->Load();
      if (context_.dialog_result != kDialogCancelled) dialog->ShowModal();
    }
  });
  RefreshStatusBar();
}

void CCommandWindow::ShowPreviousStatement() {
  // The box is selected whether or not the history gave an entry, so typing replaces it.
  if (const auto entry = history_.Back()) input_->setPlainText(*entry);
  input_->selectAll();
}

void CCommandWindow::ShowNextStatement() {
  if (const auto entry = history_.Forward()) input_->setPlainText(*entry);
  input_->selectAll();
}

QString CCommandWindow::InputText() const {
  // The edit box gives its line breaks as LF; typed lines end in CR LF.
  QString text = input_->toPlainText();
  // Turning LF back into CR LF lets SplitInputLines cut at typed breaks and lets FinishRun compare
  // the box with run_input_.
  return text.replace(u'\n', QStringLiteral("\r\n"));
}

// Clears this window's running mark in the shared activity, so a run cut short by closing the
// window is not counted as still running.
CCommandWindow::~CCommandWindow() { context_.activity.SetRunning(this, false); }

bool CCommandWindow::ExecuteInput(const QString& input) {
  // Returns false only here. Every other path, including blank or failed input, returns true.
  if (running_) {
    // The input stays in its box, to be run once the statement has ended.
    ui_.ShowMessage(kBusyText, MessageButtons::Ok, MessageIcon::Exclamation, kMessageTitle);
    return false;
  }
  // A blank input runs nothing and adds no history entry.
  if (input.trimmed().isEmpty()) return true;
  try {
    // An input that begins by connecting needs no connection before it.
    if (!StartsWithConnection(input) && !context_.Connection().APISystem()->TestDBConnection()) {
      // Without a working connection the data source dialog is offered. If it ends without one,
      // the input is dropped unrun.
      CConnectionRoutines routines(context_, dialogs_, ui_, [] {});
      const bool working = routines.SelectDataSource();
      // dialog_result is left as accepted, whatever the dialog ended with, so ShowDialog's
      // kDialogCancelled check is not tripped by this dialog.
      context_.dialog_result = kDialogAccepted;
      if (!working) return true;
    }
  } catch (...) {
    // An error from the test or the dialog is appended to the previous output, which is not
    // cleared, and nothing runs.
    Append(ErrorLineText(ErrorDescription(std::current_exception())));
    return true;
  }
  // The per-run state is reset before RunQueue starts, so each run shows only its own output and
  // failures.
  output_->clear();
  waiting_for_.clear();
  running_ = true;
  run_failed_ = false;
  line_number_ = 0;
  failed_group_line_ = 0;
  context_.activity.SetRunning(this, true);
  run_input_ = input;
  queue_ = SplitInputLines(input);
  RunQueue();
  return true;
}

bool CCommandWindow::StartsWithConnection(const QString& input) {
  // Only the first line decides. A CONNECT on a later line does not excuse the missing connection.
  const QStringList lines = SplitInputLines(input);
  if (lines.isEmpty()) return false;
  try {
    const auto setting = context_.ObjectModel().ReadSettingStatement(lines.front());
    return setting && setting->Connects();
  } catch (...) {
    return true;  // a CONNECT or SET that does not read: its line reports why
  }
}

void CCommandWindow::RunQueue() {
  // Each pass takes lines until one starts a command, and that command's end resumes the loop
  // through OnDone.
  while (!queue_.isEmpty()) {
    const QString statement = queue_.takeFirst();
    // The 1-based line number is the one that failed_group_line_ stores and the "Not run" message
    // cites.
    ++line_number_;
    Append(EchoText(statement));
    if (failed_group_line_ != 0 && !SetsGroup(statement)) {
      // Nothing runs on the group before a SET GROUP that failed.
      run_failed_ = true;
      Append(ErrorLineText(
          QStringLiteral("Not run: the SET GROUP of line %1 failed").arg(failed_group_line_)));
    } else if (statement.startsWith(u'?')) {
      // The text after "?" goes straight to the data source connection. The object model never
      // reads it as a setting or a query.
      RunDirectSQL(statement.mid(1));
    } else if (RunStatement(statement)) {
      return;  // OnDone runs the rest
    }
  }
  FinishRun();
}

void CCommandWindow::FinishRun() {
  running_ = false;
  context_.activity.SetRunning(this, false);
  // A later statement's success never hides an earlier one's failure.
  if (run_failed_) SetStatus(QStringLiteral("Status: Command Completed With Errors"));
  history_.Add(run_input_);
  // The input is selected again only if the box still holds what ran, so text typed during a
  // command is left alone.
  if (InputText() == run_input_) input_->selectAll();
}

// Returns true only when a command has started and its end is awaited. Settings are tried first,
// then record-returning SQL, and anything else is a command.
bool CCommandWindow::RunStatement(const QString& statement) {
  try {
    if (const auto setting = context_.ObjectModel().ReadSettingStatement(statement)) {
      RunSetting(statement, *setting);
      return false;
    }
    if (context_.ObjectModel().SQLReturnsRecords(statement)) {
      RunQuery(statement);
      return false;
    }
  } catch (...) {
    run_failed_ = true;
    // A SET GROUP that cannot even be read still blocks the lines after it.
    if (SetsGroup(statement)) failed_group_line_ = line_number_;
    Append(ErrorLineText(ErrorDescription(std::current_exception())));
    return false;
  }
  return RunCommand(statement);
}

void CCommandWindow::RunQuery(const QString& statement) {
  SetStatus(QStringLiteral("Executing Command..."));
  try {
    IConnection& connection = context_.Connection();
    // Listening during Execute shows the progress and connection changes the query raises.
    Listen(true);
    connection.SetConnectionString(connection.ConnectionString());
    QString text = statement;
    const std::shared_ptr<IRecordset> recordset = connection.Execute(text, true);
    Listen(false);
    // A null recordset counts as success and writes neither rows nor a count.
    if (!recordset) {
      SetStatus(QStringLiteral("Status: Command Completed Successfully"));
      return;
    }
    // The statement runs over all the keys it found, so that COUNT, ORDER
    // BY, LIMIT and OFFSET act on every matching row, and without keys as
    // its SQL says; the count shown is the statement's rows.
    const std::shared_ptr<IRowPage> page = recordset->StatementRows();
    // A search ends here: its status says so (a build ends in OnDone).
    SetStatus(QStringLiteral("Status: Command Completed Successfully"));
    qint64 rows = 0;
    // No "maximum" line is written here, because the count line below already states the limit.
    if (page) rows = WriteRows(*page, false);
    // rows is the page's full row_count, including the unshown rows.
    Append(QStringLiteral("Ruturned %1 rows (Displaying a maximum of %2 rows)\r\n")
               .arg(rows)
               .arg(kMaxShownRows));
  } catch (...) {
    // The handlers are dropped on failure too, so none stays connected after the query.
    Listen(false);
    run_failed_ = true;
    SetStatus(QStringLiteral("Status: Command Completed With Errors"));
    Append(ErrorLineText(ErrorDescription(std::current_exception())));
  }
}

void CCommandWindow::RunSetting(const QString& statement, const CSettingStatement& setting) {
  SetStatus(QStringLiteral("Executing Command..."));
  Append(QStringLiteral("Executing command, please wait..."));
  IConnection& connection = context_.Connection();
  QString failure;
  try {
    // Every kind of setting completes here, with no event to await.
    switch (setting.kind) {
      case CSettingStatement::Kind::kConnect:
        // The display name goes first: the engines take it with the
        // connection.
        connection.SetConnectionDisplayName(setting.dsn);
        connection.SetDSN(setting.dsn);
        connection.SetUID(setting.uid);
        connection.SetPWD(setting.pwd);
        break;
      case CSettingStatement::Kind::kConnectionString: {
        // The default data store, as the data source dialog names it.
        const bool store = IsDefaultStoreWord(setting.connection_string);
        connection.SetConnectionDisplayName(store ? FileDisplayName(setting.connection_string)
                                                  : setting.display_name);
        connection.SetConnectionString(store ? FileConnectionString(setting.connection_string)
                                             : setting.connection_string);
        break;
      }
      case CSettingStatement::Kind::kGroup:
        SwitchGroup(statement, setting.group);
        break;
    }
    // Only the connecting kinds are tested against the data source, and ConnectionFailure supplies
    // the reason.
    if (setting.Connects() && !connection.APISystem()->TestDBConnection()) {
      failure = ConnectionFailure(statement);
    }
  } catch (...) {
    failure = ErrorDescription(std::current_exception());
  }
  if (!failure.isEmpty() && setting.Connects()) {
    // A failed connection leaves no connection: what follows fails until a
    // connection succeeds, and never runs on the data source before it.
    // The user and password go too: nothing of the failed one stays.
    for (void (IConnection::*clear)(const QString&) :
         {&IConnection::SetConnectionString, &IConnection::SetUID, &IConnection::SetPWD}) {
      // Each value is cleared on its own, so a throw from one does not skip the others.
      try {
        (connection.*clear)(QString());
      } catch (...) {
        // The value is empty all the same; the failure is reported below.
      }
    }
    connection.SetConnectionDisplayName(QString());
  }
  if (!failure.isEmpty()) {
    // A failed non-connecting setting blocks the following lines; a successful one lifts the
    // block.
    if (!setting.Connects()) failed_group_line_ = line_number_;
    run_failed_ = true;
    SetStatus(QStringLiteral("Status: Command Completed With Errors"));
    Append(ErrorBlockText(statement, failure));
  } else {
    if (!setting.Connects()) failed_group_line_ = 0;
    SetStatus(QStringLiteral("Status: Command Completed Successfully"));
    Append(QStringLiteral("\r\nCommand completed successfully"));
  }
  // The panels are refreshed after success and failure alike, since either may have changed the
  // connection or the group.
  RefreshStatusBar();
}

QString CCommandWindow::ConnectionFailure(const QString& statement) {
  try {
    QString text = statement;
    // The statement is run again through the connection to obtain the engine's own error text.
    context_.Connection().Execute(text, true);
  } catch (...) {
    return ErrorDescription(std::current_exception());
  }
  // The command server connected where the test did not: no reason to give.
  return QStringLiteral("Error connecting to data source");
}

void CCommandWindow::SwitchGroup(const QString& statement, const QString& group) {
  IConnection& connection = context_.Connection();
  const QString before = connection.GroupName();
  try {
    // The command server of the connection's server checks the group.
    QString text = statement;
    connection.Execute(text, true);
    // The group name changes only after Execute has accepted the statement.
    connection.SetGroupName(group);
  } catch (...) {
    // Every engine object goes back to the group before.
    try {
      connection.SetGroupName(before);
    } catch (...) {
      // The failure of the statement is what is reported.
    }
    // Rethrown so that RunSetting reports the original failure.
    throw;
  }
}

bool CCommandWindow::RunCommand(const QString& statement) {
  SetStatus(QStringLiteral("Executing Command..."));
  Append(QStringLiteral("Executing command, please wait..."));
  try {
    IConnection& connection = context_.Connection();
    Listen(true);
    connection.SetConnectionString(connection.ConnectionString());
    // waiting_for_ is set before Execute, so an end event for this statement matches whenever it
    // arrives. OnDone and OnError ignore events for any other command.
    waiting_for_ = statement;
    QString text = statement;
    connection.Execute(text, false);
    // Returning true makes RunQueue stop. OnDone resumes it.
    return true;
  } catch (...) {
    waiting_for_.clear();
    Listen(false);
    run_failed_ = true;
    SetStatus(QStringLiteral("Status: Command Completed With Errors"));
    Append(ErrorLineText(ErrorDescription(std::current_exception())));
    return false;
  }
}

void CCommandWindow::RunDirectSQL(const QString& sql) {
  try {
    const std::shared_ptr<IRowPage> page = context_.Connection().ADOConnection()->Execute(sql);
    // With true, a "maximum" line follows when rows were left unshown. No count line or status is
    // written for direct SQL.
    if (page) WriteRows(*page, true);
  } catch (...) {
    run_failed_ = true;
    Append(ErrorLineText(ErrorDescription(std::current_exception())));
  }
}

qint64 CCommandWindow::WriteRows(IRowPage& page, bool with_more_line) {
  try {
    // A failure while reading rows marks the run failed, appends the error and counts as 0 rows.
    const CRowTable table = ReadRowTable(page);
    Append(FormatRowTable(table));
    if (with_more_line && table.more_rows) {
      Append(QStringLiteral("(Displaying a maximum of %1 rows)\r\n").arg(kMaxShownRows));
    }
    return table.row_count;
  } catch (...) {
    run_failed_ = true;
    Append(ErrorLineText(ErrorDescription(std::current_exception())));
    return 0;
  }
}

void CCommandWindow::Append(const QString& text) {
  // The whole text is rebuilt on each call, and CR LF becomes the LF the edit box uses.
  QString all = output_->toPlainText() + text;
  output_->setPlainText(all.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  // The view scrolls to the end so the newest output stays visible.
  output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
}

void CCommandWindow::SetStatus(const QString& text) {
  panels_[4]->SetPanelText(text);
  // repaint() draws at once, so the status shows even while a statement holds up the event loop.
  panels_[4]->repaint();
}

void CCommandWindow::Listen(bool on) {
  // All previous connections are dropped first, so two calls of Listen(true) never double the
  // handlers.
  for (const QMetaObject::Connection& connection : listening_) disconnect(connection);
  listening_.clear();
  if (!on) return;
  CConnectionSignals& events = context_.Connection().Signals();
  listening_ << connect(&events, &CConnectionSignals::ExecutionPercentDone, this,
                        [this](int percent) { OnPercentDone(percent); });
  listening_ << connect(&events, &CConnectionSignals::ExecutionDone, this,
                        [this](bool successful, const QString& command) {
                          OnDone(successful, command);
                        });
  listening_ << connect(&events, &CConnectionSignals::ExecutionError, this,
                        [this](const QString& message, const QString& command) {
                          OnError(message, command);
                        });
  listening_ << connect(&events, &CConnectionSignals::ConnectionChange, this,
                        [this](const QString&, const QString& display_name) {
                          panels_[0]->SetPanelText(QStringLiteral("DB Connection: ") +
                                                   display_name);
                        });
}

void CCommandWindow::OnPercentDone(int percent) {
  // progress_view_ takes the percent, and ShowProgress draws it into the bar.
  progress_view_.PercentDone(percent);
  ShowProgress(*progress_, progress_view_);
}

void CCommandWindow::OnDone(bool successful, const QString& command) {
  // The end of a statement that another window started is not this one's.
  if (waiting_for_.isEmpty() || command != waiting_for_) return;
  waiting_for_.clear();
  progress_view_.Hide();
  ShowProgress(*progress_, progress_view_);
  Listen(false);
  // On an unsuccessful end, neither a status nor a text is written here.
  if (successful) {
    SetStatus(QStringLiteral("Status: Command Completed Successfully"));
    Append(QStringLiteral("\r\nCommand completed successfully"));
  }
  // The next line starts once this event has been delivered to everyone.
  QTimer::singleShot(0, this, [this] { RunQueue(); });
}

void CCommandWindow::OnError(const QString& message, const QString& command) {
  // OnError neither clears waiting_for_ nor resumes the queue. The run continues only when OnDone
  // arrives for the same command.
  if (waiting_for_.isEmpty() || command != waiting_for_) return;
  run_failed_ = true;
  progress_view_.Hide();
  ShowProgress(*progress_, progress_view_);
  SetStatus(QStringLiteral("Status: Command Completed With Errors"));
  Append(ErrorBlockText(command, message));
}

}  // namespace console
