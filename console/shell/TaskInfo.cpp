/*
 * Converts text between the console's QString and the scheduler's 8-bit strings by way of UTF-16,
 * and builds a task's script path. It also runs CTaskInfo's clear, fill and script steps. SetTask
 * fills name and creator from a scheduled task and then splits the creator into its parts.
 * LoadScript and SaveScript do nothing for a blank name. They wrap any failure, from reading,
 * writing or sharing the file, in a CObjectModelError whose text ends with a blank line and the
 * cause.
 */
#include "console/shell/TaskInfo.h"

#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"
#include "console/shell/ObjectModelError.h"
#include "platform/CodePage.h"
#include "platform/TaskScheduler.h"

namespace console {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

}  // namespace

std::string SchedulerText(const QString& text) {
  // utf16() gives the string's UTF-16 code units, and size() counts those units, so the view
  // covers the whole string.
  return WideToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                        size_t(text.size())));
}

QString ConsoleText(const std::string& text) {
  const std::u16string wide = AnsiToWide(text);
  return QString::fromUtf16(wide.data(), qsizetype(wide.size()));
}

QString TaskScriptPath(ISystemObject& system, const QString& task_name) {
  // The folder and the name are joined with no separator added. A folder "/x/tasks/" and the name
  // "Nightly backup" give "/x/tasks/Nightly_backup". Only blanks are replaced.
  return system.GetPath(patFullPathTasks) + QString(task_name).replace(u' ', u'_');
}

void CTaskInfo::Clear() {
  mstrName.clear();
  mstrCreator.clear();
  mbolIsExisting = false;
  mbolIsCustom = false;
  mstrSource.clear();
  mstrItemName.clear();
  mstrTaskType.clear();
  mstrScript.clear();
  mintScriptType = 0;
}

void CTaskInfo::SaveScript(ISystemObject& system) {
  // A name of blanks returns before any file access, with no error.
  if (mstrName.trimmed().isEmpty()) return;
  try {
    const QString path = TaskScriptPath(system, mstrName);
    system.SaveText(path, mstrScript);
    // The script holds a connection string: it is the installation's, as
    // the task's record is, and no one else's (every account's runner
    // reads it). Its file is named in the scheduler's code page, as the
    // system object names it.
    ShareTaskFile(SchedulerText(system.GetPath(patFullPathTasks)), SchedulerText(path));
  } catch (...) {
    // The catch-all also catches ShareTaskFile failures, so a script that was written but could
    // not be shared is still reported as a save error.
    throw CObjectModelError(errSAVING_SCRIPT, QStringLiteral("Error saving script") + kCrLf +
                                                  kCrLf + ErrorDescription(std::current_exception()));
  }
}

void CTaskInfo::LoadScript(ISystemObject& system) {
  if (mstrName.trimmed().isEmpty()) return;
  try {
    // mstrScript changes only when LoadText returns. On failure it keeps its earlier text.
    mstrScript = system.LoadText(TaskScriptPath(system, mstrName));
  } catch (...) {
    throw CObjectModelError(
        errLOADING_SCRIPT,
        QStringLiteral("This scheduled task has no associated Norvex script and is therefore "
                       "not a valid Norvex task.") +
            kCrLf + kCrLf + ErrorDescription(std::current_exception()));
  }
}

// Overwrites all three parts from mstrCreator and leaves the creator text itself unchanged.
void CTaskInfo::SplitCreator() {
  const CTaskCreator parts = SplitTaskCreator(mstrCreator);
  mstrSource = parts.source;
  mstrTaskType = parts.task_type;
  mstrItemName = parts.item_name;
}

void CTaskInfo::SetTask(const CScheduledTask& task) {
  mstrName = ConsoleText(task.Name());
  mstrCreator = ConsoleText(task.Creator());
  // Only name, creator, the existing flag and the parts change. mbolIsCustom, the script and the
  // script kind keep whatever the record held.
  mbolIsExisting = true;
  SplitCreator();
}

}  // namespace console
