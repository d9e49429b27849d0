// FileProperties: the property page of the code sample control (Wendlis.h).
// A host that offers property pages hands it the selected controls; the
// page shows the first one's sample page, syntax file and whether its
// navigation bar shows, and writes them back when the user applies the
// page: first the syntax file (the control reloads it), then the sample
// page (the control shows its code view, coloured by the new syntax file),
// then the navigation bar. Only the first selected control is read and
// written, through its properties "SyntaxFilePath", "HTMLFilePath" and
// "NavigationVisible" by name.
//
// Editing a path or the check box marks the page changed, which enables
// Apply; OK applies a changed page and closes it. The Browse buttons open a
// file dialog preset with the box's text; a cancelled dialog leaves the
// text as it was, and a failing one ends the click without a message. The
// open-file prompt can be replaced (tests pass their own). GUI thread only.
#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <functional>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

class FileProperties : public QDialog {
  Q_OBJECT

 public:
  // The chosen file; empty when the user cancelled.
  using OpenFilePrompt = std::function<QString(QWidget* parent, const QString& preset)>;

  explicit FileProperties(QWidget* parent = nullptr, OpenFilePrompt open_file = {});

  // The host selected other controls (also when the page opens).
  void SelectionChanged(const QList<QObject*>& selection);
  // Writes the page to the first selected control.
  void ApplyChanges();
  bool Changed() const { return changed_; }

 private:
  void MarkChanged();
  void Browse(QLineEdit* box);

  OpenFilePrompt open_file_;
  QPointer<QObject> control_;
  bool changed_ = false;
  QLabel* lblHTMLFilePath = nullptr;
  QLineEdit* txtHTMLFilePath = nullptr;
  QPushButton* cmdBrowseHtml = nullptr;
  QLabel* lblSyntaxFilePath = nullptr;
  QLineEdit* txtSyntaxFilePath = nullptr;
  QPushButton* cmdBrowseSyntax = nullptr;
  QCheckBox* chkNavigationVisible = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
};
