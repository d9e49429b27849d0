#pragma once
// The console's help: HTML pages in the help folder beside the program,
// with the table topics.map from a context id to its page ("1020
// console.html" per line, "#" starts a comment). CHelpWindow (object name
// "frmHelp") shows them in a QTextBrowser; the main window owns one and
// every help command reuses it. An unknown id, a missing table or a missing
// page shows the index page, silently. Window thread only; nothing throws.
#include <QString>
#include <QWidget>

class QTextBrowser;

namespace console {

// The help folder: "help" beside the running program (the build tree),
// else share/norvex/help of the installation the program lies in (bin/).
QString HelpFolder();
// The page for a context id within `folder`; index.html when the table has
// no such id or its page is missing.
QString HelpPagePath(const QString& folder, int context_id);

class CHelpWindow : public QWidget {
  Q_OBJECT

 public:
  CHelpWindow(const QString& folder, QWidget* parent = nullptr);
  void ShowTopic(int context_id);
  QTextBrowser* Browser() const { return browser_; }

 private:
  QString folder_;
  QTextBrowser* browser_;
};

// Opens the owner's help window (made at the first call) at the topic.
void ShowHelpTopic(QWidget* owner, int context_id);

}  // namespace console
