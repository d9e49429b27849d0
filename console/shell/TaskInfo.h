#pragma once
// CTaskInfo is the record of one scheduled task as the console handles it:
// its name, the creator mark "source;type;item" and its parts, whether the
// task exists already or is a custom one, and its script with the script's
// kind. The console holds one record in its context; the task commands
// fill it before they show the schedule dialog, which reads and completes
// it.
//
// The script file of a task is the tasks folder of the system object
// followed by the name with every blank as "_". SaveScript and LoadScript
// throw CObjectModelError 7110 and 7111; a written script holds a
// connection string, so it is the installation's as the task's record is
// (ShareTaskFile): readable by no one outside it. Window thread only.
#include "console/shell/ObjectModel.h"

#include <QString>
#include <string>

class CScheduledTask;

namespace console {

inline constexpr int errSAVING_SCRIPT = 7110;
inline constexpr int errLOADING_SCRIPT = 7111;

class CTaskInfo {
 public:
  CTaskInfo() { Clear(); }
  QString mstrName;
  QString mstrCreator;
  bool mbolIsExisting = false;
  bool mbolIsCustom = false;
  QString mstrSource;
  QString mstrItemName;
  QString mstrTaskType;
  QString mstrScript;
  qint16 mintScriptType = 0;  // 0 VB script, 1 command script

  void Clear();
  // Write and read the script file in the tasks folder of `system`; a
  // name of blanks does nothing. Written scripts get the tasks folder's
  // group and mode 0660 (0600 where the folder is not the installation's).
  void SaveScript(ISystemObject& system);
  void LoadScript(ISystemObject& system);
  void SplitCreator();
  void SetTask(const CScheduledTask& task);
};

// Console text to the scheduler's 8-bit text and back.
std::string SchedulerText(const QString& text);
QString ConsoleText(const std::string& text);

// The script file of a task: the tasks folder and the name with blanks as "_".
QString TaskScriptPath(ISystemObject& system, const QString& task_name);

}  // namespace console
