// console_window_shot: shows the main window on the sample installation of
// the scripted object model, with the findex folder of PUBLIC opened, until
// it is closed or killed; scripts/screenshots.sh takes its picture. For
// looking at the window, not for comparing pixels. With --running, a
// statement runs and has reached 40 percent (--running-busy: 40 percent
// twice, the bar moves by itself); --properties shows the
// properties of the findex PACKAGES, --about the About box, --help the help
// window at the main window's topic, --tip a tip, --tasks the task list
// of the local server with a task's popup menu open and
// --saved-connection-fails the question when the findex PACKAGES's saved
// database cannot be opened for its update; --schedule the window once a
// scheduled update of PACKAGES, whose connection is saved, opened its
// schedule dialog (a scripted one here); --properties-fails the
// properties of PACKAGES when a property cannot be read, --server-question
// the question on the second click on the unreachable server "Down" (the
// first is answered No), --tasks-run the task list a few seconds after Run
// Task on "PACKAGES Update", once its run has written its log; --narrow
// the window at 420 pixels wide (the status panels give way); --many the
// group PUBLIC holding 50 more findexes, made in no order of their names.
// With --installation
// (alone or before one of the others) the window shows the installation
// that NORVEX_REGISTRY names, through the object-model library, in place of
// the sample.
#include "console/shell/ConnectionRoutines.h"
#include "console/shell/ConsoleConfig.h"
#include "console/shell/GroupCommands.h"
#include "console/shell/HalmoraObjectModel.h"
#include "console/shell/HelpWindow.h"
#include "console/shell/ItemPropertiesWindow.h"
#include "console/shell/MainWindow.h"
#include "console/shell/QtConsoleServices.h"
#include "console/shell/TipWindow.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"
#include "core/connection/ProgramStart.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

using namespace console_test;

namespace {

// Records the boxes (answering them as CRecordingUi does) until `real` is
// set; from then on shows them.
class CShotUi : public CRecordingUi {
 public:
  console::IConsoleUi* real = nullptr;
  MessageAnswer ShowMessage(const QString& text, MessageButtons buttons, MessageIcon icon,
                            const QString& title) override {
    if (real) return real->ShowMessage(text, buttons, icon, title);
    return CRecordingUi::ShowMessage(text, buttons, icon, title);
  }
};

// The first node of the tree or row of a list whose first column is
// `text` (below the first node whose text is `within`, when given), made
// current and clicked as the user clicks it.
void Click(QTreeWidget& tree, const QString& text, const QString& within = {}) {
  for (QTreeWidgetItem* item : tree.findItems(text, Qt::MatchRecursive)) {
    const QTreeWidgetItem* parent = item->parent();
    if (!within.isEmpty() && (!parent || parent->text(0) != within)) continue;
    tree.setCurrentItem(item);
    emit tree.itemClicked(item, 0);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartProgram();
  QApplication app(argc, argv);
  CFakeObjectModel model;
  model.AddSampleInstallation();
  model.LocalServer().groups.front().indexes.front().info.insert(
      {{"KeyColumn", "PACKAGE_ID"},
       {"SupportsScore", "1"},
       {"SupportsPhrases", "1"},
       {"Separators", ".,;:!?()[]"},
       {"IndexTypeName", "TEXT"},
       {"KeyCount", "61234"},
       {"WordCount", "1843022"},
       {"DistinctWordCount", "95310"},
       {"FracmentationLevel", "2"},
       {"ConnectionDisplayName", "Packages (SQLite)"},
       {"Version", "5.1"}});
  QString mode;
  bool real = false;
  for (int index = 1; index < argc; ++index) {
    const QString argument = QString::fromLocal8Bit(argv[index]);
    if (argument == "--installation") {
      real = true;
    } else {
      mode = argument;
    }
  }
  if (mode == "--many") {
    auto& indexes = model.LocalServer().groups.front().indexes;
    // 7 and 50 share no factor: the names come in an order of their own.
    for (int made = 0; made < 50; ++made) {
      const int number = (made * 7) % 50 + 1;
      indexes.push_back({QString("ARTICLES_%1").arg(number), {{"TableName", "ARTICLES"}}});
    }
  }

  const std::unique_ptr<IObjectModel> installation =
      real ? console::OpenHalmoraObjectModel() : nullptr;
  CConsoleContext context(installation ? *installation : model, nullptr);
  CShotUi ui;
  CFakeDialogs dialogs(context);
  for (DialogKind kind : {DialogKind::SelectDataSource, DialogKind::CreateFindex,
                          DialogKind::CreateKey, DialogKind::CreateOrder, DialogKind::SelectServer,
                          DialogKind::SelectGroup, DialogKind::CommandWindow,
                          DialogKind::Schedule, DialogKind::EditSoundRules,
                          DialogKind::EditStopWords, DialogKind::EditCharacterTranslation,
                          DialogKind::Options}) {
    dialogs.Script(kind, {});
  }
  CFakeScheduler scheduler;
  console::CMainWindow window(context, ui, dialogs, scheduler);
  window.Start();
  if (mode == "--narrow") window.resize(420, window.height());
  const QDateTime ran(QDate::currentDate().addDays(-1), QTime(1, 0));
  const auto task = [&](const char* name, const char* creator, int flags, const char* status) {
    CScheduledTaskView view;
    view.name = name;
    view.creator = creator;
    view.flags = flags;
    view.last_run_time = ran;
    view.next_run_time = ran.addDays(1);
    scheduler.tasks.push_back(view);
    scheduler.log_status[name] = status;
  };
  task("PACKAGES Update", "Norvex;Update;PACKAGES", 0, "Completed");
  task("BY_NAME Rebuild", "Norvex;Rebuild;BY_NAME", console::kTaskFlagDisabled, "Completed");
  task("Custom Task", "Norvex;Custom;N/A", 0, "Error");
  task("ÄPFEL2 Update", "Norvex;Update;APFEL", 0, "Error");
  CScheduledTaskView damaged;
  damaged.name = "Nightly_Copy.job";
  damaged.damage = "it is larger than 65536 bytes";
  scheduler.tasks.push_back(damaged);
  QTimer::singleShot(100, [&] {
    auto* tree = window.findChild<QTreeWidget*>("lstMainTree");
    if (mode.startsWith("--tasks")) {
      Click(*tree, "Tasks");
    } else {
      Click(*tree, "Indexes", "PUBLIC");
    }
  });
  CQtConsoleUi real_ui(&window);
  QTemporaryDir settings;
  CConsoleConfig config(real_ui, [&] { return settings.filePath("imcfg.txt"); });
  QTimer::singleShot(300, [&] {
    IConnection& connection = context.Connection();
    if (mode == "--properties") {
      CItemPropertiesWindow properties(
          connection.Groups()->Item("PUBLIC")->Indexes()->Item("PACKAGES"), nullptr, &window);
      properties.exec();
    } else if (mode == "--about") {
      ShowAbout(connection, real_ui);
    } else if (mode == "--help") {
      real_ui.ShowHelp(1020);
    } else if (mode == "--tasks") {
      auto* list = window.findChild<QTreeWidget*>("lstMainList");
      QTreeWidgetItem* row = list->topLevelItem(list->topLevelItemCount() - 1);
      // A right click on the row's name, as the user makes it: the menu
      // opens within the window.
      const QRect rect = list->visualItemRect(row);
      const QPoint pos(rect.left() + rect.height() * 2, rect.center().y());
      const QPoint at = list->viewport()->mapToGlobal(pos);
      window.SetPopupHandler([at](QMenu& menu) { menu.popup(at); });
      QMouseEvent press(QEvent::MouseButtonPress, pos, at, Qt::RightButton, Qt::RightButton,
                        Qt::NoModifier);
      QApplication::sendEvent(list->viewport(), &press);
      list->setCurrentItem(row);
      emit list->customContextMenuRequested(pos);
    } else if (mode == "--properties-fails") {
      model.Fail("Info", CObjectModelError(53, "The findex PACKAGES is damaged: its header "
                                               "cannot be read"));
      CItemPropertiesWindow properties(
          connection.Groups()->Item("PUBLIC")->Indexes()->Item("PACKAGES"), nullptr, &window);
      properties.exec();
    } else if (mode == "--server-question") {
      auto* tree = window.findChild<QTreeWidget*>("lstMainTree");
      Click(*tree, "Down");
      ui.real = &real_ui;
      Click(*tree, "Down");
    } else if (mode == "--tasks-run") {
      auto* list = window.findChild<QTreeWidget*>("lstMainList");
      scheduler.log_status["PACKAGES Update"] = "Task Not Started";
      for (int row = 0; row < list->topLevelItemCount(); ++row) {
        if (list->topLevelItem(row)->text(0) == "Packages Update")
          list->setCurrentItem(list->topLevelItem(row));
      }
      window.findChild<QAction*>("mnuTasks_RunTask")->trigger();
      // The runner ends the run and writes its log a moment later.
      QTimer::singleShot(200, [&] { scheduler.log_status["PACKAGES Update"] = "Completed"; });
      QTimer::singleShot(2500, [&scheduler, list] {
        const QTreeWidgetItem* current = list->currentItem();
        std::fprintf(stderr, "calls: %s; selected: %s\n",
                     scheduler.calls.join(", ").toLocal8Bit().constData(),
                     current ? current->text(0).toLocal8Bit().constData() : "none");
      });
    } else if (mode == "--schedule") {
      auto& info = model.LocalServer().groups.front().indexes.front().info;
      info["HasConnectionString"] = "1";
      info["SavedConnectionString"] = "DSN=PACKAGES;UID=norvex;PWD=secret;";
      auto* list = window.findChild<QTreeWidget*>("lstMainList");
      list->setCurrentItem(list->findItems("Packages", Qt::MatchExactly).value(0));
      window.findChild<QAction*>("mnuIndexes_ScheduleUpdate")->trigger();
    } else if (mode == "--saved-connection-fails") {
      model.LocalServer().groups.front().indexes.front().info["HasConnectionString"] = "1";
      model.SetTestDBConnection(false);
      console::CConnectionRoutines routines(context, dialogs, real_ui, [] {});
      routines.UseItemConnection("PACKAGES", console::kItemIndex);
    } else if (mode == "--tip") {
      DisplayTip(config, &window,
                 "You can create a findex on a SELECT statement as well as on a table.", true);
    }
  });
  if (mode == "--running" || mode == "--running-busy") {
    QTimer::singleShot(200, [&] {
      context.statement = "CREATE FINDEX NEWS ON NEWS TITLE BODY KEY ID";
      window.RunPendingStatement();
      model.QueueEvents({CFakeEvent::PercentDone(40)});
      model.Tick();
      // The same percentage again: the bar moves by itself.
      if (mode == "--running-busy") {
        model.QueueEvents({CFakeEvent::PercentDone(40)});
        model.Tick();
      }
    });
  }
  QTimer::singleShot(400, [&] {
    for (const CShownMessage& message : ui.messages) {
      std::fprintf(stderr, "message: %s\n", message.text.toLocal8Bit().constData());
    }
  });
  return QApplication::exec();
}
