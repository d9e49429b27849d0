#pragma once
// The group and help commands of the main window that need no window of
// their own: Script Group saves a script that re-creates every findex and
// order of the current group; Restore Group runs such a script with the
// console's own script runner in the background; About shows the versions
// of the console, the object model and the four engine objects.
//
// Failures (an engine error, a script that cannot be written, a runner that
// does not start) are thrown for the caller's error trap; Cancel in a
// dialog ends a command silently. Window thread only.
#include "console/shell/ConnectionRoutines.h"
#include "console/shell/ConsoleContext.h"

#include <QString>

namespace console {

inline constexpr int kConsoleMajorVersion = 5;
inline constexpr int kConsoleMinorVersion = 0;

// "<data folder><Group>_BackupScript.vbs" for the current server and group.
QString GroupScriptDefaultName(IConnection& connection);
// The console's own script runner, beside the running program.
QString ScriptRunnerPath();

// Script Group: asks for the file (preset to the default name), makes sure
// of a database connection when some item has no saved connection string,
// and writes the script through the local system object, readable by its
// owner only.
void ScriptGroup(CConsoleContext& context, IConsoleUi& ui, CConnectionRoutines& routines);
// Restore Group: asks for the script and, after OK, starts `runner` with
// the arguments {"-s", path}, detached and without a shell.
void RestoreGroup(IConnection& connection, IConsoleUi& ui, const QString& runner);

QString AboutTitle();
QString AboutText(IConnection& connection);
void ShowAbout(IConnection& connection, IConsoleUi& ui);

}  // namespace console
