// Scheduled tasks in the console: the task record, the log readers, the
// script templates, the remote box, the script editor and the schedule
// dialog, on the scripted object model and a real tasks folder (with a
// crontab program of the test's own).
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/MainWindow.h"
#include "console/shell/ObjectModelError.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "console/tests/support/WindowProbe.h"
#include "console/tools/ScheduleDialog.h"
#include "platform/tests/support/TempFolder.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace console;
using namespace console_test;

namespace {

// Members are built in declaration order: crontab takes its path from folder, and access calls
// Programs(), which reads crontab, so both must stay above access. The constructor body then
// points the model's paths at the temporary folder and writes a working crontab program.
struct CTasksFixture {
  CTasksFixture() {
    model.AddSampleInstallation();
    model.SetPathRoot(QString::fromStdString(folder.Path()));
    SetCrontab(true);
  }
  // Never the real crontab: a program of the test's own.
  CTaskPrograms Programs() const {
    // Only crontab_program points into the temporary folder. The execute path is what a saved task
    // later reports as its ApplicationName.
    CTaskPrograms programs;
    programs.execute_program = QStringLiteral("/opt/norvex/nvxExecute");
    programs.runner_program = QStringLiteral("/opt/norvex/nvxtaskrun");
    programs.crontab_program = QString::fromStdString(crontab);
    return programs;
  }
  // Rewrites the same program file, so a later save picks up the new behaviour. The working
  // program swallows its input and exits 0. The failing one, when called with "-l", prints that
  // there is no crontab and exits 1; called any other way, it reads its input and exits 1. chmod
  // 0700 lets its owner run it.
  void SetCrontab(bool works) {
    // Not working: the user has no crontab yet, and writing one fails.
    std::ofstream(crontab) << (works ? "#!/bin/sh\ncat >/dev/null\nexit 0\n"
                                     : "#!/bin/sh\nif [ \"$1\" = -l ]; then echo \"no crontab "
                                       "for $USER\" >&2; exit 1; fi\ncat >/dev/null\nexit 1\n");
    ::chmod(crontab.c_str(), 0700);
  }
  ISystemObject& System() { return *context.Connection().APISystem(); }
  // A scheduler of its own over the same folder and crontab, refreshed when made, so a test reads
  // what is on disk instead of the state held by access.
  CTaskScheduler Scheduler() {
    CTaskSchedulerSettings settings;
    settings.tasks_folder = folder.Path();
    settings.crontab_program = crontab;
    CTaskScheduler scheduler(settings);
    scheduler.Refresh();
    return scheduler;
  }

  TempFolder folder;
  std::string crontab = folder / "crontab";
  CFakeObjectModel model;
  CConsoleContext context{model, nullptr};
  CRecordingUi ui;
  CTaskSchedulerAccess access{context, ui, Programs()};
  // Dialogs take this record by reference and write their results back into it.
  CTaskInfo record;
};

// The creator is split at ";" into source, type and item. Type and item are kept only when the
// source matches the first rows' source exactly, case included. Any other source keeps its own
// text with Unknown for the rest, and missing parts or an empty creator give Unknown.
TEST(TaskInfo, SplitCreator) {
  struct Case {
    const char* creator;
    const char* source;
    const char* type;
    const char* item;
  } cases[] = {
      {"Norvex;Rebuild;Products", "Norvex", "Rebuild", "Products"},
      {"Norvex;Custom;N/A", "Norvex", "Custom", "N/A"},
      {"Norvex", "Unknown", "Unknown", "Unknown"},
      {"Norvex;Update", "Norvex", "Update", "Unknown"},
      {"norvex;Rebuild;X", "norvex", "Unknown", "Unknown"},
      {"Other;Rebuild;X", "Other", "Unknown", "Unknown"},
      {"", "Unknown", "Unknown", "Unknown"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so nothing from the previous split remains.
    CTaskInfo info;
    info.mstrCreator = c.creator;
    info.SplitCreator();
    EXPECT_EQ(info.mstrSource, c.source) << c.creator;
    EXPECT_EQ(info.mstrTaskType, c.type) << c.creator;
    EXPECT_EQ(info.mstrItemName, c.item) << c.creator;
  }
}

// The script file is named after the task with blanks as underscores: "Orders Rebuild" is stored
// as Orders_Rebuild in the tasks folder.
TEST(TaskInfo, ScriptFilesAndTheirErrors) {
  CTasksFixture f;
  f.record.mstrName = "Orders Rebuild";
  f.record.mstrScript = "SET GROUP X;";
  f.record.SaveScript(f.System());
  EXPECT_EQ(f.System().LoadText(QString::fromStdString(f.folder / "Orders_Rebuild")),
            "SET GROUP X;");
  f.record.mstrScript.clear();
  f.record.LoadScript(f.System());
  EXPECT_EQ(f.record.mstrScript, "SET GROUP X;");

  // A name of blanks only writes no file (it would be "___"), and loading leaves the script
  // already held.
  CTaskInfo blank;
  blank.mstrName = "   ";
  blank.mstrScript = "kept";
  blank.SaveScript(f.System());
  blank.LoadScript(f.System());
  EXPECT_EQ(blank.mstrScript, "kept");
  EXPECT_EQ(f.model.CountLog("SaveText " + QString::fromStdString(f.folder / "___")), 0);

  // Both failures are armed before either call. Each is rethrown with a number of its own, 7110
  // for saving and 7111 for loading, with the cause appended after two CR LF pairs.
  f.model.Fail("SaveText", CObjectModelError(5, "disk full"));
  f.model.Fail("LoadText", CObjectModelError(2, "gone"));
  try {
    f.record.SaveScript(f.System());
    ADD_FAILURE();
  } catch (const CObjectModelError& e) {
    EXPECT_EQ(e.Number(), 7110);
    EXPECT_EQ(e.Description(), "Error saving script\r\n\r\ndisk full");
  }
  try {
    f.record.LoadScript(f.System());
    ADD_FAILURE();
  } catch (const CObjectModelError& e) {
    EXPECT_EQ(e.Number(), 7111);
    EXPECT_TRUE(e.Description().endsWith("a valid Norvex task.\r\n\r\ngone"));
  }
}

TEST(TaskLog, StatusAndErrorTexts) {
  CTasksFixture f;
  const QDateTime last_run(QDate(2026, 12, 15), QTime(10, 0, 0));
  // A log is a time line then a status line. A log written before last_run (09:00:00 against
  // 10:00) still says Task Not Started, as does a missing log or a first line in another date
  // format. A status word is shown capitalized, so "success" becomes "Success". A time line alone,
  // or empty text, gives Unknown, and an empty status line gives an empty status. A null QDateTime
  // means no last run is known.
  struct Case {
    const char* log;  // nullptr: no log file
    QDateTime last_run;
    const char* status;
    const char* error;
  } cases[] = {
      {nullptr, {}, "Task Not Started", "No error information available."},
      {"2026-12-15 09:00:00\r\nCOMPLETED\r\n", last_run, "Task Not Started",
       "No error information available."},
      {"2026-12-15 10:00:01\r\nERROR\r\n1: BOGUS caf\xe9", last_run, "Error", "*"},
      {"2026-12-15 10:00:01\r\nsuccess", {}, "Success", "No error information available."},
      {"2026-12-15 10:00:01", {}, "Unknown",
       "Cannot get error message because of unknown log format"},
      {"", {}, "Unknown", "Cannot get error message because of unknown log format"},
      {"2026-12-15 10:00:01\r\n", {}, "", "No error information available."},
      {"15.12.2026 10:00\r\nCOMPLETED", {}, "Task Not Started",
       "No error information available."},
  };
  // The runner writes its log as 8-bit text beside the script.
  const std::string log_path = f.folder / "Nightly_Run.log";
  // The same log file is rewritten or removed for each case, so no case sees the previous case's
  // log.
  for (const Case& c : cases) {
    if (c.log)
      std::ofstream(log_path, std::ios::binary) << c.log;
    else
      std::filesystem::remove(log_path);
    EXPECT_EQ(f.access.TaskLogStatus("Nightly Run", c.last_run), c.status) << c.log;
    const QString error = f.access.TaskLogError("Nightly Run");
    // "*" marks the one case whose expected error is built from the log itself, read as Latin-1
    // like the runner's 8-bit bytes.
    if (QString(c.error) == "*")
      EXPECT_EQ(error,
                "The following error occured while executing the scheduled Norvex "
                "script/commands\r\n\r\n" +
                    QString::fromLatin1(c.log));
    else
      EXPECT_EQ(error, c.error) << c.log;
  }
}

// A task whose name holds letters beyond ASCII: its record, script and log
// are named in the scheduler's code page, as the runner writes them; the
// console finds its log, lists it with its status in the order a person
// reads names, and the schedule dialog refuses letters beyond that page.
TEST(TaskLog, NamesBeyondAsciiShowTheirStatus) {
  CTasksFixture f;
  {
    // The scheduler lives only in this block, and its records are saved before the console reads
    // the folder.
    CTaskScheduler scheduler = f.Scheduler();
    // The first name is written in the scheduler's 8-bit code page; apfel below is the same name
    // as a Unicode string.
    for (const char* name : {"\xC4PFEL2 Update", "Zebra10 Update", "Apfel10 Update"}) {
      scheduler.NewTask(name)->SetCreator("Norvex;Update;Packages");
      scheduler.Item(name)->Save();
    }
  }
  const QString apfel = QString::fromUtf8("ÄPFEL2 Update");
  const std::string log = f.folder / "\xC4PFEL2_Update.log";
  // The console finds the log under the code-page form of the name, so the status follows each
  // rewrite: no log, then Completed, then Error.
  EXPECT_EQ(f.access.TaskLogStatus(apfel, {}), "Task Not Started");
  std::ofstream(log, std::ios::binary) << "2026-12-15 10:00:01\r\nCOMPLETED\r\n";
  EXPECT_EQ(f.access.TaskLogStatus(apfel, {}), "Completed");
  std::ofstream(log, std::ios::binary) << "2026-12-15 10:00:01\r\nERROR\r\n1: BOGUS \xC4\r\n";
  EXPECT_EQ(f.access.TaskLogStatus(apfel, {}), "Error");
  // The 8-bit letter in the error text is read back as its Unicode letter.
  EXPECT_TRUE(f.access.TaskLogError(apfel).endsWith(QString::fromUtf8("1: BOGUS Ä\r\n")));

  CFakeDialogs dialogs(f.context);
  CMainWindow window(f.context, f.ui, dialogs, f.access);
  window.Start();
  QCoreApplication::processEvents();
  CWindowProbe probe;
  probe.Attach(window);
  probe.ClickNode({"Local Host", "Tasks"});
  // Names are ordered by their letters before accents, and runs of digits by their value: Äpfel2
  // comes before Apfel10 because 2 is less than 10, and both come before Zebra10.
  EXPECT_EQ(probe.Names(), QStringList({QString::fromUtf8("Äpfel2 Update"), "Apfel10 Update",
                                        "Zebra10 Update"}));
  // Column 2 of a row holds the status read from the log.
  EXPECT_EQ(probe.Row(0).value(2), "Error");
  EXPECT_TRUE(f.ui.messages.empty());

  f.context.Connection().SetConnectionString("DSN=demo;");
  f.record.mstrName = "Packages Update";
  f.record.mstrCreator = "Norvex;Update;PACKAGES";
  f.record.mintScriptType = 1;
  f.record.mstrScript = "UPDATE FINDEX PACKAGES\r\n";
  CScheduleDialog dialog(f.access, f.record, nullptr);
  ASSERT_TRUE(dialog.Load());
  // The refused letters are named apart, each once, in the order typed.
  const std::pair<const char*, const char*> refused[] = {
      {"Ωmega Update", "\"Ω\""},
      {"Обновление статей",
       "\"О\", \"б\", \"н\", \"о\", \"в\", \"л\", \"е\", \"и\", \"с\", \"т\", \"а\", \"й\""},
  };
  // Each typed name is checked alone, since the messages are cleared first. Each letter outside
  // Windows-1252 is quoted once, in the order first typed, so the second name's repeated letters
  // appear once each and the blank is not named.
  for (const auto& [typed, letters] : refused) {
    f.ui.messages.clear();
    dialog.txtTaskName->setText(QString::fromUtf8(typed));
    dialog.cmdOk->click();
    ASSERT_FALSE(f.ui.messages.empty());
    EXPECT_EQ(f.ui.messages.back().text,
              QString::fromUtf8("A task name may hold only the letters of Windows-1252; ") +
                  QString::fromUtf8(letters) + " cannot be part of one");
  }
  // No record is written under a name with "?" in place of the refused letter.
  EXPECT_FALSE(std::filesystem::exists(f.folder / "?mega_Update.job"));
}

TEST(TaskTemplates, QuotingAndRefusedConnectionStrings) {
  CTasksFixture f;
  f.context.Connection().SetConnectionString("DSN=a\"b;UID=u;");
  // In the VBScriptTemplate output a double quote in the connection string is doubled inside the
  // string literal: a"b becomes a""b.
  EXPECT_EQ(f.access.VBScriptTemplate(),
            "Sub Main\r\n\r\n  Set objCmd = CreateObject(\"Sarnic.db\")\r\n\r\n"
            "  objCmd.SetDBConnectionString(\"DSN=a\"\"b;UID=u;\")\r\n\r\nEnd Sub");
  // The commands template refuses the same string with CConsoleError instead of writing it.
  EXPECT_THROW(f.access.CommandScriptTemplate(), CConsoleError);
  f.context.Connection().SetConnectionString("DSN=demo;");
  EXPECT_EQ(f.access.CommandScriptTemplate(), "SET CONNECTIONSTRING \"DSN=demo;\";\r\n");
  // Any line break, a lone LF or a lone CR as well as CR LF, would end the
  // text in the script and start a line of its own.
  for (const char* connection :
       {"DSN=x;\r\nDROP FINDEX A", "DSN=x;\nDROP FINDEX A", "DSN=x;\rDROP FINDEX A"}) {
    f.context.Connection().SetConnectionString(connection);
    // Both templates refuse every kind of line break.
    EXPECT_THROW(f.access.VBScriptTemplate(), CConsoleError) << connection;
    EXPECT_THROW(f.access.CommandScriptTemplate(), CConsoleError) << connection;
  }
}

// A connection whose password (or user) Windows-1252 cannot hold could
// only fail in a script, which would keep it with "?" in its place: no
// script is written, and the message shows no character of the password.
TEST(TaskTemplates, ConnectionsBeyondTheCodePageAreRefused) {
  CTasksFixture f;
  // The two-byte UTF-8 sequence is one character. It comes right after "DSN=demo;UID=u;PWD=p",
  // which makes it the 21st character counting from 1, the position named in the message.
  f.context.Connection().SetConnectionString(QString::fromUtf8("DSN=demo;UID=u;PWD=p\xC4\x81ss;"));
  // Both template writers run through member-function pointers, so each gets the same checks.
  for (const auto& write : {&CTaskSchedulerAccess::VBScriptTemplate,
                            &CTaskSchedulerAccess::CommandScriptTemplate}) {
    try {
      (f.access.*write)();
      ADD_FAILURE() << "a script was written";
    } catch (const CConsoleError& refused) {
      EXPECT_TRUE(refused.Description().contains(
          "The connection string given to a task's script holds a character that Windows-1252 "
          "cannot hold at position 21, in the value of PWD"))
          << refused.Description().toStdString();
      // The refused character itself, 0x101, must not appear in the message.
      EXPECT_FALSE(refused.Description().contains(QChar(0x101)));
    }
  }
}

TEST(TaskScheduler, RemoteServerIsOutOfReach) {
  CTasksFixture f;
  f.context.Connection().SetServer(f.context.Connection().Servers()->Item("Build Server"));
  // For a remote server, OpenScheduler returns nullptr after one critical box whose text ends with
  // the underlying error.
  EXPECT_EQ(f.access.OpenScheduler(), nullptr);
  ASSERT_EQ(f.ui.messages.size(), 1u);
  const CShownMessage& box = f.ui.messages[0];
  EXPECT_EQ(box.title, "Norvex Task Scheduler");
  EXPECT_EQ(box.icon, MessageIcon::Critical);
  EXPECT_EQ(box.text,
            "Norvex could not connect to the Norvex task scheduler on the target computer: Build "
            "Server\r\n\r\n"
            "The Norvex task scheduler may not have been installed on this computer or there is "
            "no network access to this computer.\r\n\r\n"
            "Please read the topic \"Installing the Norvex task scheduler\" in Norvex Help for "
            "information on how to install the Norvex task scheduler.\r\n\r\n"
            "UNDERLYING ERROR: \r\ntasks of a remote server cannot be reached from this console");
  // GetScheduler gives no value for a remote server either.
  EXPECT_FALSE(f.access.GetScheduler().has_value());
}

// The task commands' view of a real tasks folder: names without regard to
// case, one object per task, flags stored only by Save, removal.
TEST(TaskScheduler, TaskCommandsViewOfTheFolder) {
  CTasksFixture f;
  {
    // The task is saved with flags 1 and 8 from a scheduler in its own block, before access reads
    // the folder.
    CTaskScheduler scheduler = f.Scheduler();
    scheduler.NewTask("Nightly  Run")->SetFlags(1 | 8);
    scheduler.Item("Nightly  Run")->Save();
  }
  const std::shared_ptr<ITaskScheduler> tasks = f.access.GetTaskScheduler();
  ASSERT_TRUE(tasks);
  // Lookup ignores case but not blanks: any casing returns the same object, while the name with a
  // single blank between the words throws.
  const std::shared_ptr<IScheduledTask> task = tasks->Item("NIGHTLY  run");
  EXPECT_EQ(tasks->Item("Nightly  Run"), task);
  // Toggling the flag changes only the object in memory. The stored flags stay 1 and 8 until Save,
  // after which kTaskDisabled is stored beside them.
  task->SetFlags(task->Flags() ^ kTaskFlagDisabled);
  EXPECT_EQ(f.Scheduler().Item("Nightly  Run")->Flags(), 1u | 8u);
  tasks->Item("nightly  run")->Save();
  EXPECT_EQ(f.Scheduler().Item("Nightly  Run")->Flags(), 1u | 8u | kTaskDisabled);
  EXPECT_THROW(tasks->Item("Nightly Run"), std::runtime_error);
  // Delete also takes the name in another case and removes the record from disk.
  tasks->Delete("nightly  RUN");
  EXPECT_TRUE(f.Scheduler().Tasks().empty());
  EXPECT_TRUE(f.ui.messages.empty());
}

// A record file that cannot be read is listed by its file name with the
// reason; the other tasks are listed as before.
TEST(TaskScheduler, DamagedRecordIsListed) {
  CTasksFixture f;
  // A task made by NewTask and never saved is still listed first.
  f.Scheduler().NewTask("Nightly Run");
  std::ofstream(f.folder / "Broken.job") << "NorvexTask 1\nName=Broken\nFlags=x\n";
  // The record whose Flags value is no number is listed after it under its file name, with the
  // reason in damage, and no box is shown.
  const auto views = f.access.GetScheduler();
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].name, "Nightly Run");
  EXPECT_TRUE((*views)[0].damage.isEmpty());
  EXPECT_EQ((*views)[1].name, "Broken.job");
  EXPECT_EQ((*views)[1].damage, "the value of Flags is no number: x");
  EXPECT_TRUE(f.ui.messages.empty());
}

TEST(ScriptEditor, TemplatesSwitchingAndSubMain) {
  CTasksFixture f;
  f.context.Connection().SetConnectionString("DSN=demo;");
  // Script type 0 opens with the VB script template, which starts with "Sub Main".
  f.record.mintScriptType = 0;
  {
    CEditScriptDialog editor(f.access, f.record, nullptr);
    EXPECT_TRUE(editor.txtScriptCode->toPlainText().startsWith("Sub Main"));
    editor.txtScriptCode->setPlainText("typed");
    // Switching kinds replaces the typed text with the other kind's template, shown with LF line
    // ends where the template writes CR LF.
    editor.optCommands->click();
    EXPECT_EQ(editor.txtScriptCode->toPlainText(), "SET CONNECTIONSTRING \"DSN=demo;\";\n");
    editor.optVBScript->click();
    // The question on "Sub Main" names the line the runner would refuse;
    // a script with "Sub Main" that the runner refuses is asked about too.
    editor.txtScriptCode->setPlainText("Sub Mine\nEnd Sub");
    // A script without Sub Main gets a Yes, No and Cancel question that names the first line the
    // runner would refuse and the reason.
    f.ui.answers = {MessageAnswer::No};
    editor.cmdOk->click();
    ASSERT_EQ(f.ui.messages.size(), 1u);
    EXPECT_EQ(f.ui.messages[0].text,
              "It appears that the VB Script has no \"Sub Main\" method.\r\n"
              "This method is required for the scheduler to start the script.\r\n\r\n"
              "The script runner would refuse line 1: Sub Mine\r\n"
              "statements may only stand between Sub Main and End Sub\r\n\r\n"
              "Do you want to continue?");
    EXPECT_EQ(f.ui.messages[0].buttons, MessageButtons::YesNoCancel);
    editor.txtScriptCode->setPlainText("Sub Main\n  objCmd.Frobnicate 1\nEnd Sub");
    // Cancel keeps the record's script unchanged and the dialog open.
    f.ui.answers = {MessageAnswer::Cancel};
    editor.cmdOk->click();
    ASSERT_EQ(f.ui.messages.size(), 2u);
    EXPECT_EQ(f.ui.messages[1].text,
              "The script runner would refuse line 2: objCmd.Frobnicate 1\r\n"
              "\"Frobnicate\" is not a method of the command server\r\n\r\n"
              "Do you want to continue?");
    EXPECT_TRUE(f.record.mstrScript.isEmpty());
    EXPECT_NE(editor.result(), QDialog::Accepted);
    f.ui.messages.clear();
    // Sub Main is matched without regard to case. A script the runner accepts is stored as typed,
    // with no question.
    editor.txtScriptCode->setPlainText("sub main\nend sub");
    editor.cmdOk->click();
    EXPECT_TRUE(f.ui.messages.empty());
    EXPECT_EQ(f.record.mstrScript, "sub main\nend sub");
    EXPECT_EQ(editor.result(), QDialog::Accepted);
  }
  // ScriptRunnerRefusal returns empty text when the runner would accept a script, and the VB
  // template passes.
  EXPECT_EQ(ScriptRunnerRefusal(f.access.VBScriptTemplate()), "");
  f.record.mstrScript.clear();
  // An empty script of type 1 opens on the commands option with the commands template.
  f.record.mintScriptType = 1;
  CEditScriptDialog commands(f.access, f.record, nullptr);
  EXPECT_TRUE(commands.optCommands->isChecked());
  EXPECT_EQ(commands.txtScriptCode->toPlainText(), "SET CONNECTIONSTRING \"DSN=demo;\";\n");
}

// The editor shows the script's password masked, braced values with "}}"
// included; what OK keeps has the password back where its mask was left,
// and a password typed anew stays as typed.
TEST(ScriptEditor, ShowsPasswordsMaskedAndKeepsThem) {
  CTasksFixture f;
  // The braced PWD value runs to the first "}" that is not part of a "}}" pair, so the whole
  // braced value is hidden and "PWD=***;" is shown.
  const QString connection = "DSN=SHOP;UID=shop;PWD={S3cr;et{pw}}};";
  f.context.Connection().SetConnectionString(connection);
  f.record.mintScriptType = 1;
  CEditScriptDialog editor(f.access, f.record, nullptr);
  EXPECT_EQ(editor.txtScriptCode->toPlainText(),
            "SET CONNECTIONSTRING \"DSN=SHOP;UID=shop;PWD=***;\";\n");
  // The VB template masks the password the same way.
  editor.optVBScript->click();
  EXPECT_FALSE(editor.txtScriptCode->toPlainText().contains("S3cr"));
  EXPECT_TRUE(editor.txtScriptCode->toPlainText().contains("PWD=***;"));
  editor.optCommands->click();
  editor.txtScriptCode->setPlainText(editor.txtScriptCode->toPlainText() +
                                     "UPDATE FINDEX NEWS;\n");
  // OK puts the original braced value back in the record's script, where the mask was left.
  editor.cmdOk->click();
  EXPECT_EQ(f.record.mstrScript,
            "SET CONNECTIONSTRING \"" + connection + "\";\nUPDATE FINDEX NEWS;\n");

  CEditScriptDialog again(f.access, f.record, nullptr);
  EXPECT_FALSE(again.txtScriptCode->toPlainText().contains("S3cr"));
  again.txtScriptCode->setPlainText("SET CONNECTIONSTRING \"DSN=SHOP;UID=shop;PWD=new;\";\n");
  again.cmdOk->click();
  EXPECT_EQ(f.record.mstrScript, "SET CONNECTIONSTRING \"DSN=SHOP;UID=shop;PWD=new;\";\n");
}

TEST(RestorePasswords, GivesEachMaskItsValue) {
  const QString two =
      "SET CONNECTIONSTRING \"DSN=a;PWD=one\"\r\no.ConnectToDatabase \"d\", \"u\", \"t\"\"w\"";
  // Each case gives masked text and the unmasked original; masks take the original's values in the
  // order they stand.
  struct Case {
    QString edited;
    QString original;
    QString restored;
  } cases[] = {
      {MaskScript(two), two, two},
      // A mask stands for all it hid: a password's closing quote too.
      {"x PWD=***; y \"***\"", two, "x PWD=one\"; y \"t\"\"w\""},
      // A removed mask leaves two values apart: the rest stays masked.
      {"x PWD=***;", two, "x PWD=***;"},
      // One value shared by all is given back wherever a mask stands.
      {"PWD=***;PWD=***;PWD=***;", "CONNECT d u s\nCONNECT d u s", "PWD=s;PWD=s;PWD=s;"},
      {"PWD=typed;", "CONNECT d u s", "PWD=typed;"},
      {"no secret", "no secret either", "no secret"},
  };
  // Worked: in the second row the first mask becomes one" and the second t""w. With one mask left
  // for two different values, none is given back. When every value is s, all three masks become s.
  for (const Case& c : cases) {
    EXPECT_EQ(RestorePasswords(c.edited, c.original), c.restored) << c.edited.toStdString();
  }
}

TEST(ScheduleDialog, IntervalsAndTriggers) {
  struct Case {
    const char* text;
    qint64 value;
  } cases[] = {{"2.5", 2}, {"3.5", 4}, {"12ab", 12}, {"ab", 0}, {"0", 0}, {"-1", -1}, {" 7", 7}};
  // Text is read from its leading number after blanks, and halves round to the even neighbour: 2.5
  // gives 2 and 3.5 gives 4. "12ab" gives 12, and text with no number gives 0.
  for (const Case& c : cases) EXPECT_EQ(IntervalValue(c.text), c.value) << c.text;

  const QDate wednesday(2026, 12, 16);
  const QTime one(1, 0);
  // A weekly trigger sets a single weekday bit for the start date, 8 here, and keeps the 2-week
  // interval.
  EXPECT_EQ(IntervalTrigger(kUnitWeeks, 2, wednesday, one).days_of_week, 8);
  EXPECT_EQ(IntervalTrigger(kUnitWeeks, 2, wednesday, one).weeks_interval, 2);
  // Hours become minutes, 3 × 60 = 180; a minutes interval repeats over a whole day of 1440
  // minutes.
  EXPECT_EQ(IntervalTrigger(kUnitHours, 3, wednesday, one).minutes_interval, 180);
  EXPECT_EQ(IntervalTrigger(kUnitMinutes, 20, wednesday, one).minutes_duration, 1440);
  EXPECT_EQ(IntervalTrigger(kUnitDays, 5, wednesday, one).days_interval, 5);
  // A monthly trigger runs on the start date's day of the month, 16, with the twelve low bits of
  // months all set (4095).
  const CTaskTrigger month = IntervalTrigger(kUnitMonth, 1, wednesday, one);
  EXPECT_EQ(month.trigger_type, kTriggerMonthly);
  EXPECT_EQ(month.day_of_month, 16);
  EXPECT_EQ(month.months, 4095);

  CTasksFixture f;
  f.record.mstrName = "Update X";
  CScheduleDialog dialog(f.access, f.record, nullptr);
  ASSERT_TRUE(dialog.Load());
  // CheckInterval puts "1" back for text with no number, for zero and for negatives, with one
  // message each: three in all.
  for (const char* bad : {"ab", "0", "-1"}) {
    dialog.txtInterval->setText(bad);
    dialog.CheckInterval();
    EXPECT_EQ(dialog.txtInterval->text(), "1");
  }
  EXPECT_EQ(f.ui.messages.size(), 3u);
  // An interval beyond its unit's largest gets a box and no task.
  const struct {
    IntervalUnit unit;
    const char* text;
    const char* box;
  } too_large[] = {{kUnitMinutes, "1440", "The interval may be at most 1439 minute(s)"},
                   {kUnitHours, "24", "The interval may be at most 23 hour(s)"},
                   {kUnitDays, "32768", "The interval may be at most 32767 day(s)"},
                   {kUnitWeeks, "99999999999999999999", "The interval may be at most 32767 week(s)"}};
  // Largest values: 1439 minutes, 23 hours, and 32767 days or weeks. A twenty-digit week count
  // gets the same box as any other value too large.
  for (const auto& c : too_large) {
    f.ui.messages.clear();
    // The unit values double as the combo's indexes.
    dialog.cboIntervalType->setCurrentIndex(c.unit);
    dialog.txtInterval->setText(c.text);
    dialog.cmdOk->click();
    ASSERT_EQ(f.ui.messages.size(), 1u) << c.text;
    EXPECT_EQ(f.ui.messages.back().text, c.box);
  }
  // None of these attempts wrote a task.
  EXPECT_TRUE(f.Scheduler().Tasks().empty());
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  // A monthly task needs no interval, so its box is hidden.
  dialog.cboIntervalType->setCurrentIndex(kUnitMonth);
  EXPECT_TRUE(dialog.txtInterval->isHidden());
}

TEST(ScheduleDialog, NewTaskNamesWritingAndConfirming) {
  CTasksFixture f;
  // Existing names are compared without regard to case, so "packages update" and "PACKAGES Update
  // 2" are both counted and the suggestion becomes Packages Update 3.
  CTaskScheduler existing = f.Scheduler();
  existing.NewTask("packages update");
  existing.NewTask("PACKAGES Update 2");
  f.context.Connection().SetConnectionString("DSN=demo;");
  f.record.mstrName = "Packages Update";
  f.record.mstrCreator = "Norvex;Update;PACKAGES";
  f.record.mintScriptType = 1;
  f.record.mstrScript = "SET CONNECTIONSTRING \"DSN=demo;\";\r\nUPDATE FINDEX PACKAGES\r\n";

  // A save that crontab refuses deletes the new task; the dialog stays.
  f.SetCrontab(false);
  CScheduleDialog dialog(f.access, f.record, nullptr);
  ASSERT_TRUE(dialog.Load());
  EXPECT_EQ(dialog.txtTaskName->text(), "Packages Update 3");
  // The user box is disabled: tasks run as the user whose crontab starts the runner.
  EXPECT_FALSE(dialog.txtUserName->isEnabled());
  dialog.dtpDate->setDate(QDate(2026, 12, 16));
  dialog.cmdOk->click();
  ASSERT_EQ(f.ui.messages.size(), 1u);
  EXPECT_TRUE(f.ui.messages[0].text.startsWith("Unexpected Error: crontab refused"));
  // With crontab failing, the new task is deleted again, so only the two earlier tasks remain and
  // the dialog stays open.
  EXPECT_EQ(f.Scheduler().Tasks().size(), 2u);
  EXPECT_NE(dialog.result(), QDialog::Accepted);

  f.SetCrontab(true);
  // The same dialog, with crontab now working, accepts.
  dialog.cmdOk->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  CTaskScheduler scheduler = f.Scheduler();
  scheduler.Refresh();
  const auto task = scheduler.Item("packages update 3");
  // Flags 0 means enabled. A command script (type 1) runs through the execute program with "-c"
  // and the script file's quoted path, and the trigger repeats daily.
  EXPECT_EQ(task->Flags(), 0u);
  EXPECT_EQ(task->ApplicationName(), "/opt/norvex/nvxExecute");
  EXPECT_EQ(task->Parameters(), "-c \"" + (f.folder / "Packages_Update_3") + "\"");
  EXPECT_EQ(task->Creator(), "Norvex;Update;PACKAGES");
  ASSERT_EQ(task->Record().triggers.size(), 1u);
  EXPECT_EQ(task->Record().triggers[0].days_interval, 1);
  EXPECT_EQ(f.System().LoadText(QString::fromStdString(f.folder / "Packages_Update_3")),
            f.record.mstrScript);
  // The record takes the name the dialog suggested.
  EXPECT_EQ(f.record.mstrName, "Packages Update 3");
}

TEST(ScheduleDialog, ExistingTaskInformationAndKindChange) {
  CTasksFixture f;
  {
    CTaskScheduler scheduler = f.Scheduler();
    auto task = scheduler.NewTask("Nightly");
    // A task stored with "-s" is read back as script type 0, as the check at the end of Load
    // shows.
    task->SetParameters("-s \"" + (f.folder / "Nightly") + "\"");
    task->SetCreator("Norvex;Rebuild;PACKAGES");
    CTaskTrigger trigger;
    trigger.begin_year = 2026, trigger.begin_month = 12, trigger.begin_day = 15;
    trigger.start_hour = 1;
    trigger.days_interval = 3;
    task->Triggers().push_back(trigger);
    task->SetFlags(kTaskDisabled);
    task->Save();
  }
  f.record.mstrName = "NIGHTLY";
  f.record.mbolIsExisting = true;
  CScheduleDialog dialog(f.access, f.record, nullptr);
  // "NIGHTLY" finds Nightly regardless of case. An existing task opens with its schedule frame
  // hidden and the schedule described in lblSheduleInfo instead.
  ASSERT_TRUE(dialog.Load());
  EXPECT_EQ(dialog.cmdAdvanced->text(), "Change Schedule");
  EXPECT_TRUE(dialog.fraSchedule->isHidden());
  // The description states the trigger in words, the next and last run times, the purpose built
  // from the creator's type and item ("Rebuilding PACKAGES"), and the user.
  const QString info = dialog.lblSheduleInfo->text();
  EXPECT_TRUE(info.startsWith(
      "Script Running At 01:00 every 3 days, starting 2026-12-15\r\n\r\n"
      "Next Run Time:  Never\r\n\r\nLast Run Time:  Never\r\n\r\n"
      "Task Purpose:  Rebuilding PACKAGES\r\n\r\nTask Running As:  "))
      << info.toStdString();
  // Tasks run as the user whose crontab starts the runner: this one.
  EXPECT_TRUE(info.endsWith(QString("Task Running As:  ") + ::getpwuid(::geteuid())->pw_name +
                            "\r\n\r\n"))
      << info.toStdString();
  EXPECT_EQ(f.record.mintScriptType, 0);

  // The script editor changed the kind: OK enables the task and rewrites
  // the switch.
  f.record.mintScriptType = 1;
  // With the kind changed to 1 before OK, OK clears the disabled flag and writes "-c" in place of
  // "-s".
  f.record.mstrScript = "UPDATE FINDEX PACKAGES;";
  dialog.cmdOk->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  CTaskScheduler scheduler = f.Scheduler();
  scheduler.Refresh();
  EXPECT_EQ(scheduler.Item("Nightly")->Flags(), 0u);
  EXPECT_EQ(scheduler.Item("Nightly")->Parameters(), "-c \"" + (f.folder / "Nightly") + "\"");
}

TEST(ScheduleDialog, CustomScheduleAndCancel) {
  CTasksFixture f;
  f.record.mstrName = "Custom";
  f.record.mbolIsCustom = true;
  int edits = 0;
  CScheduleDialog dialog(f.access, f.record, nullptr);
  dialog.edit_script = [&] { ++edits; };
  // The schedule hook changes the first trigger of the task it is given and saves it.
  dialog.edit_schedule = [&](CScheduledTask& task) {
    task.Triggers().front().days_interval = 9;
    task.Save();
  };
  ASSERT_TRUE(dialog.Load());
  // Loading a custom record calls edit_script once.
  EXPECT_EQ(edits, 1);
  // The Advanced button calls edit_schedule, then shows the schedule read back, now every 9 days.
  dialog.cmdAdvanced->click();
  EXPECT_TRUE(dialog.lblSheduleInfo->text().contains("every 9 days"));
  // Created by the custom schedule, the task counts as existing: Cancel keeps it.
  dialog.cmdCancel->click();
  CTaskScheduler scheduler = f.Scheduler();
  scheduler.Refresh();
  // Cancel left the task on disk, still disabled as it was created.
  EXPECT_EQ(scheduler.Item("Custom")->Flags(), kTaskDisabled);

  CTaskInfo fresh;
  fresh.mstrName = "Dropped";
  CScheduleDialog second(f.access, fresh, nullptr);
  second.edit_schedule = [](CScheduledTask&) {};
  ASSERT_TRUE(second.Load());
  // CustomSchedule creates the task. Setting mbolIsExisting back to false makes Cancel treat the
  // task as new, so Cancel deletes it and the lookup below throws.
  second.CustomSchedule();
  fresh.mbolIsExisting = false;
  second.cmdCancel->click();
  scheduler.Refresh();
  EXPECT_THROW(scheduler.Item("Dropped"), std::runtime_error);
}

}  // namespace
