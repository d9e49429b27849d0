/*
 * Finds the help folder and the page for a context id, and shows that page in one help window per
 * owner. ShowHelpTopic reuses a CHelpWindow that is a direct child of the owner, or makes one over
 * HelpFolder(). It then points that window's browser at the page HelpPagePath picks and brings the
 * window to the front.
 */
#include "console/shell/HelpWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace console {

QString HelpFolder() {
  const QDir programs(QCoreApplication::applicationDirPath());
  const QString beside = programs.filePath(QStringLiteral("help"));
  // The build tree's folder wins when it exists. Otherwise cleanPath turns
  // "bin/../share/norvex/help" into the installation's share/norvex/help, whether or not that
  // folder exists.
  if (QFileInfo(beside).isDir()) return beside;
  return QDir::cleanPath(programs.filePath(QStringLiteral("../share/norvex/help")));
}

QString HelpPagePath(const QString& folder, int context_id) {
  const QDir dir(folder);
  QFile map(dir.filePath(QStringLiteral("topics.map")));
  if (map.open(QIODevice::ReadOnly | QIODevice::Text)) {
    while (!map.atEnd()) {
      QString line = QString::fromUtf8(map.readLine());
      // Text from "#" on is dropped before splitting, so "1020 console.html # main" still gives
      // exactly two fields.
      if (const qsizetype hash = line.indexOf(u'#'); hash >= 0) line.truncate(hash);
      const QStringList fields = line.simplified().split(u' ', Qt::SkipEmptyParts);
      // The first line with this id decides, because every branch below leaves the loop.
      if (fields.size() != 2 || fields[0] != QString::number(context_id)) continue;
      // Only a plain file name of the help folder.
      if (fields[1].contains(u'/') || fields[1].startsWith(u'.')) break;
      const QString page = dir.filePath(fields[1]);
      if (QFileInfo(page).isFile()) return page;
      break;
    }
  }
  // Reached for a missing or unreadable table, an id with no line, a refused name or a missing
  // page.
  return dir.filePath(QStringLiteral("index.html"));
}

CHelpWindow::CHelpWindow(const QString& folder, QWidget* parent)
    : QWidget(parent, Qt::Window), folder_(folder), browser_(new QTextBrowser(this)) {
  setObjectName(QStringLiteral("frmHelp"));
  setWindowTitle(QStringLiteral("Norvex Help"));
  browser_->setObjectName(QStringLiteral("txtHelp"));
  browser_->setOpenExternalLinks(true);
  // The search path makes a page's relative links and images resolve inside the help folder.
  browser_->setSearchPaths({folder_});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(browser_);
  resize(640, 560);
}

void CHelpWindow::ShowTopic(int context_id) {
  browser_->setSource(QUrl::fromLocalFile(HelpPagePath(folder_, context_id)));
}

void ShowHelpTopic(QWidget* owner, int context_id) {
  // Only a direct child counts. Without an owner, every call makes a new window with no parent.
  auto* window = owner ? owner->findChild<CHelpWindow*>(QString(), Qt::FindDirectChildrenOnly)
                       : nullptr;
  if (!window) window = new CHelpWindow(HelpFolder(), owner);
  window->ShowTopic(context_id);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace console
