#pragma once
// Small pieces that the console's dialogs share: naming a widget, the bold
// labels above fields, centring a dialog or a window on its owner, telling
// Enter, and
// filling a list with names and choosing the current one. Window thread
// only; FillChoice throws what reading the names throws.
#include "console/shell/ConsoleContext.h"

#include <QLabel>
#include <QString>
#include <functional>

class QComboBox;
class QDialog;
class QEvent;

namespace console {

template <class Widget>
Widget* Named(Widget* widget, const char* name) {
  widget->setObjectName(QLatin1String(name));
  return widget;
}

// A label in the bold font of the dialogs' field captions.
QLabel* BoldLabel(const char* name, const QString& text, QWidget* parent);
// Moves window so that its centre lies on the centre of owner's window;
// nothing without an owner.
void CentreOver(QWidget& window, const QWidget* owner);
// The dialog at the size of its contents, centred on its owner.
void CentreOnOwner(QDialog& dialog);
bool IsEnterKey(QEvent* event);
// Fills the list with the names and selects the entry for current
// (SelectListEntry).
void FillChoice(QComboBox& list, const QStringList& names, const QString& current);
// OK of a create dialog: shows the refusal in its box, or leaves the
// statement in the context and hides the dialog.
void AcceptStatement(CConsoleContext& context, IConsoleUi& ui, QDialog& dialog,
                     const QString& statement, const QString& refusal);

}  // namespace console
