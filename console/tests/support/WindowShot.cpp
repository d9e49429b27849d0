// console_window_shot: shows the main window on a sample installation of
// the scripted object model (two groups, findexes, orders and a remote
// server) with the findex folder of PUBLIC opened, until it is closed or
// killed; scripts/screenshots.sh takes its picture. For looking at the
// window, not for comparing pixels.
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
  CFakeGroupData& pub = model.LocalServer().groups.front();
  CFakeObjectModel::AddIndex(pub, "PACKAGES",
                             {{"TableName", "PACKAGES"},
                              {"IndexColumns", "NAME#1,DESCRIPTION#1,"},
                              {"BuildTime", "2026-12-14 20:41:07"}});
  CFakeObjectModel::AddIndex(pub, "RECENT_NEWS",
                             {{"UsesSQLAsTable", "1"},
                              {"TableName", "NEWS"},
                              {"IndexColumns", "TITLE#2,BODY#1"},
                              {"BuildTime", "2026-12-01 08:05:00"}});
  CFakeObjectModel::AddOrder(pub, "PACKAGES_BY_NAME",
                             {{"TableName", "PACKAGES"}, {"OrderColumns", "NAME"},
                              {"BuildTime", "2026-12-14 20:41:09"}});
  CFakeGroupData& archive = model.AddGroup(model.LocalServer(), "Archive");
  CFakeObjectModel::AddIndex(archive, "LETTERS", {{"TableName", "LETTERS"}});
  model.AddServer("Build Server", "10.0.0.7");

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
  QTimer::singleShot(400, [&] {
    for (const CShownMessage& message : ui.messages) {
      std::fprintf(stderr, "message: %s\n", message.text.toLocal8Bit().constData());
    }
  });
  return QApplication::exec();
}
