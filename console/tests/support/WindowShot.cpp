// console_window_shot: shows the main window on the sample installation of
// the scripted object model, with the findex folder of PUBLIC opened, until
// it is closed or killed; scripts/screenshots.sh takes its picture. For
// looking at the window, not for comparing pixels. With --running, a
// statement runs and has reached 40 percent; --properties shows the
// properties of the findex PACKAGES, --about the About box, --help the help
// window at the main window's topic and --tip a tip. With --installation
// the window shows the installation that NORVEX_REGISTRY names, through the
// object-model library, in place of the sample.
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

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

using namespace console_test;

int main(int argc, char** argv) {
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
  const QString mode = argc == 2 ? QString::fromLocal8Bit(argv[1]) : QString();

  const std::unique_ptr<IObjectModel> installation =
      mode == "--installation" ? console::OpenHalmoraObjectModel() : nullptr;
  CConsoleContext context(installation ? *installation : model, nullptr);
  CRecordingUi ui;
  CFakeDialogs dialogs(context);
  for (DialogKind kind : {DialogKind::SelectDataSource, DialogKind::CreateFindex,
                          DialogKind::CreateKey, DialogKind::CreateOrder, DialogKind::SelectServer,
                          DialogKind::SelectGroup, DialogKind::CommandWindow}) {
    dialogs.Script(kind, {});
  }
  CFakeScheduler scheduler;
  console::CMainWindow window(context, ui, dialogs, scheduler);
  window.Start();
  QTimer::singleShot(100, [&] {
    auto* tree = window.findChild<QTreeWidget*>("lstMainTree");
    const auto found = tree->findItems("Indexes", Qt::MatchRecursive);
    if (!found.isEmpty()) {
      tree->setCurrentItem(found.front());
      emit tree->itemClicked(found.front(), 0);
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
    } else if (mode == "--tip") {
      DisplayTip(config, &window,
                 "You can create a findex on a SELECT statement as well as on a table.", true);
    }
  });
  if (mode == "--running") {
    QTimer::singleShot(200, [&] {
      context.statement = "CREATE FINDEX NEWS ON NEWS TITLE BODY KEY ID";
      window.RunPendingStatement();
      model.QueueEvents({CFakeEvent::PercentDone(40)});
      model.Tick();
    });
  }
  QTimer::singleShot(400, [&] {
    for (const CShownMessage& message : ui.messages) {
      std::fprintf(stderr, "message: %s\n", message.text.toLocal8Bit().constData());
    }
  });
  return QApplication::exec();
}
