#pragma once
// IDialogFactory makes the console's dialogs and tool windows for the main
// window, which knows them only through this interface.
//
// Contract of a modal dialog (IConsoleDialog), in the order the main window
// uses it:
//  1. Create(kind) makes the dialog (null when the factory has none of that
//     kind; Has(kind) says so beforehand).
//  2. Load() runs the dialog's load step: it reads what it needs from the
//     console context (CConsoleContext) and may already set
//     dialog_result to kDialogCancelled, for example when no working
//     database connection results or the task scheduler cannot be reached.
//  3. ShowModal() shows it and returns when its buttons have hidden it; OK
//     writes the dialog's result into the context (the statement of a
//     create dialog, the chosen folder, the applied data source), Cancel
//     sets dialog_result to kDialogCancelled.
//  4. Destroying the object unloads the dialog.
// Dialogs reach the engine only through the context's connection and report
// their own input errors in boxes of their own.
//
// The tool windows (command window, quick search) are modeless and made
// once: a second Show only brings the window forward. The factory owns them.
// Everything runs on the window thread; methods may throw what the object
// model throws, which the caller's error trap shows.
#include "console/shell/ObjectModel.h"

#include <memory>

namespace console {

enum class DialogKind {
  SelectDataSource,  // applies the chosen data source to the connection
  CreateFindex,      // builds a CREATE FINDEX statement
  CreateKey,         // builds a CREATE KEY statement
  CreateOrder,       // builds a CREATE ORDER statement
  SelectServer,      // adds or chooses the current server
  SelectGroup,       // creates or chooses the current group
  SelectDirectory,   // edits the context's path
  CommandWindow,     // modeless: shown by ShowCommandWindow, never by Create
  Schedule,          // puts the context's task record into the scheduler
  EditSoundRules,    // the rule-file editor on the current group's files
  EditStopWords,
  EditCharacterTranslation,
  Options,           // trace level and client ports
};

class IConsoleDialog {
 public:
  virtual ~IConsoleDialog() = default;
  virtual void Load() = 0;
  virtual void ShowModal() = 0;
};

class IDialogFactory {
 public:
  virtual ~IDialogFactory() = default;
  virtual bool Has(DialogKind kind) const = 0;
  virtual std::unique_ptr<IConsoleDialog> Create(DialogKind kind) = 0;
  // The modeless command window; false when the factory has none.
  virtual bool ShowCommandWindow() = 0;
  // The modeless quick-search window on that findex (made at its first use,
  // then reused); false when the factory has none.
  virtual bool BrowseIndex(const std::shared_ptr<IIndex>& findex) = 0;
  // The stored properties of one findex or order, modally.
  virtual bool ShowItemProperties(const std::shared_ptr<IIndex>& findex) = 0;
  virtual bool ShowItemProperties(const std::shared_ptr<IOrder>& order) = 0;
  // The tip window with that text, unless the user turned tips off.
  virtual void DisplayTip(const QString& text, bool modal) = 0;
};

}  // namespace console
