// nvxcodeview PAGE [--syntax FILE] [--navigation]: shows a script sample in
// the code sample control, as a host page would. PAGE and FILE are the
// control's HTMLFilePath and SyntaxFilePath ("[APPLICATION]\" and
// "[NORVEX_HOME]\" placeholders allowed); --navigation shows the bar with
// Run and Print. File > Properties opens the control's property page.
// Exit status: 0, or 2 for a wrong command line.
#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenuBar>

#include "codesample/FileProperties.h"
#include "codesample/Wendlis.h"
#include "core/connection/ProgramStart.h"

int main(int argc, char** argv) {
  StartProgram();
  QApplication app(argc, argv);
  QApplication::setApplicationName("nvxcodeview");
  QCommandLineParser parser;
  parser.setApplicationDescription("Shows a script sample as coloured code, runs its view and prints it.");
  parser.addHelpOption();
  parser.addPositionalArgument("PAGE", "The sample page: an HTML file with a VBScript block.");
  const QCommandLineOption syntax_option("syntax", "The syntax file (default: vbscript.syn beside the control).", "FILE");
  const QCommandLineOption navigation_option("navigation", "Show the navigation bar (Run, Print).");
  parser.addOption(syntax_option);
  parser.addOption(navigation_option);
  parser.process(app);
  if (parser.positionalArguments().size() != 1) {
    fputs(qPrintable(parser.helpText()), stderr);
    return 2;
  }
  const QString page = parser.positionalArguments().first();

  QMainWindow window;
  window.setWindowTitle("Code sample - " + QFileInfo(page).fileName());
  auto* control = new Wendlis(&window);
  control->setObjectName("Wendlis");
  window.setCentralWidget(control);

  QMenu* file_menu = window.menuBar()->addMenu("&File");
  QAction* properties = file_menu->addAction("&Properties...");
  QObject::connect(properties, &QAction::triggered, &window, [&window, control] {
    FileProperties page_dialog(&window);
    page_dialog.SelectionChanged({control});
    page_dialog.exec();
  });
  file_menu->addSeparator();
  QAction* quit = file_menu->addAction("&Quit");
  quit->setShortcut(QKeySequence::Quit);
  QObject::connect(quit, &QAction::triggered, &window, &QWidget::close);

  QVariantMap bag{{"HTMLFilePath", page}};
  if (parser.isSet(navigation_option)) bag.insert("NavigationVisible", true);
  if (parser.isSet(syntax_option)) bag.insert("SyntaxFilePath", parser.value(syntax_option));
  control->ReadProperties(bag);

  window.resize(820, 620);
  window.show();
  return app.exec();
}
