// console_window_shot: shows the main window on the sample installation of
// the scripted object model, with the findex folder of PUBLIC opened, until
// it is closed or killed; scripts/screenshots.sh takes its picture. For
// looking at the window, not for comparing pixels. With --running, a
// statement runs and has reached 40 percent.
#include "console/shell/MainWindow.h"
#include "console/tests/support/FakeObjectModel.h"
#include "console/tests/support/FakeServices.h"

#include <QApplication>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

using namespace console_test;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  CFakeObjectModel model;
  model.AddSampleInstallation();

  CConsoleContext context(model, nullptr);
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
  if (argc == 2 && QString::fromLocal8Bit(argv[1]) == "--running") {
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
