// Wendlis: the code sample control. A page author's host (a help viewer, a
// page editor, the nvxcodeview program) places it to show a script sample
// in one of two views:
// - the code view: the script block of the sample page (the text between
//   "<!--" and "-->" of its first "<script"), syntax-coloured as an HTML
//   table with keywords, colours and indentation words from a syntax file;
// - the running view: the sample page itself. It is shown, not run: the
//   browser here has no script engine.
// A navigation bar at the bottom holds Run (switches between the views;
// its caption names the view it leads to) and Print (prints the page shown
// through the print dialog, to a PDF file where there is no printer).
//
// Properties, reached by name through Qt's property system as well:
// NavigationVisible, HTMLFilePath and SyntaxFilePath (CodeSample.h tells
// how they behave). Pages are shown from memory; nothing is written to
// disk.
//
// Every public member catches what fails inside (a syntax file that lacks a
// section, a home folder that cannot be resolved) and shows it as a
// critical message box titled "Wendlis", so no exception reaches the
// host's event loop. The prompter replaces the message boxes and the print
// dialog (tests pass their own). The control's files (the default syntax
// file "vbscript.syn", the sample pages) lie in the folder of this library,
// which "[APPLICATION]" names. GUI thread only.
#pragma once

#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <memory>

class QFrame;
class QPrinter;
class QPushButton;
class QTextBrowser;
class CCodeSample;

class Wendlis : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool NavigationVisible READ NavigationVisible WRITE SetNavigationVisible)
  Q_PROPERTY(QString HTMLFilePath READ HTMLFilePath WRITE SetHTMLFilePath)
  Q_PROPERTY(QString SyntaxFilePath READ SyntaxFilePath WRITE SetSyntaxFilePath)

 public:
  struct Prompter {
    // Shows a message with the critical icon and the title "Wendlis".
    std::function<void(QWidget* parent, const QString& message)> critical;
    // Lets the user choose where to print; false when cancelled.
    std::function<bool(QWidget* parent, QPrinter& printer)> choose_printer;
  };

  explicit Wendlis(QWidget* parent = nullptr, Prompter prompter = {});
  ~Wendlis() override;

  bool NavigationVisible() const;
  void SetNavigationVisible(bool visible);
  QString HTMLFilePath() const;
  void SetHTMLFilePath(const QString& path);
  QString SyntaxFilePath();
  void SetSyntaxFilePath(const QString& path);
  QString GenerateHTMLWithScript(const QString& script);
  QString GetVBScript(const QString& page);

  // Loads the host's persisted properties "HTMLFilePath",
  // "NavigationVisible" and "SyntaxFilePath" (CCodeSample::ReadProperties).
  void ReadProperties(const QVariantMap& bag);
  // The HTML of the page shown last; empty before the first.
  const QString& ShownHtml() const { return shown_html_; }
  // The folder of this library, without a closing "/".
  static QString ApplicationFolder();

 private:
  class View;
  template <class F>
  void Guarded(F&& action);
  void Print();

  Prompter prompter_;
  QFrame* picFrame = nullptr;
  QTextBrowser* WebBrowser = nullptr;
  QWidget* picNavigation = nullptr;
  QPushButton* cmdRun = nullptr;
  QPushButton* cmdPrint = nullptr;
  QString shown_html_;
  std::unique_ptr<View> view_;
  std::unique_ptr<CCodeSample> sample_;
};
