// The runner of the VB scripts that the object model and the console write
// (group, findex, order and task scripts): exactly their forms, checked
// whole before anything runs, on real command-server objects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ComStatus.h"

class Idb;

// A text of the data folder as a remote client or a window shows it, line
// by line (lines end at CR LF, LF or CR, which are kept), each line masked
// by the reader of its form: a line of the form of a method call
// ("x.Method ...") by CVbScript::MaskLine, any other line by ShownLine
// (core/connection/ShownLine.h) as a list of build statements; a comment
// ("'" or Rem) as the line after its marks; a line of the script runner's
// log ("<n>: " before what it shows, tools/doc/execute_log_format.md) as
// the call or statement after its number. Both end with ShownLine. Nothing
// else changes: a log message or any other text comes back as it is but
// for the passwords that those readers find. For the files that can hold a
// connection (scripts, statement files, logs); a rule file
// (IsRuleFile) holds words and is handed out as it is.
std::u16string MaskScriptText(const std::u16string& text);

// Whether path names a group's rule file, which holds words and never a
// connection: "sound.txt", "lang.txt" or "stops.txt" (any case), or the
// copy of one that the console has checked before it replaces the rule
// file (RuleCheckPath).
bool IsRuleFile(std::u16string_view path);
// Where the console puts the text of a rule file to be checked before it
// replaces the file at rule_path: a rule file too.
std::u16string RuleCheckPath(std::u16string_view rule_path);

// One statement of the script as it ran or was refused.
struct CVbScriptStep {
  int line = 0;         // 1-based line number in the script
  std::u16string text;  // the line, trimmed
  bool ok = true;
  std::u16string failure;  // why it failed or was refused
  // What a call that started work in the background and succeeded says
  // besides (the object's error message with error number 0), one a line.
  std::u16string warnings;
};

// CVbScript holds a checked script. Accepted lines: blank lines; comments
// ("'" or Rem); Dim with names; "Sub Main" (or "Sub Main()") and "End Sub"
// around the statements; inside Main: "Set x = CreateObject("…")" with a
// ProgID of the command server in any letter case, "Set x = Nothing", and
// "x.Method args" or "x.Method(args)" calling a method of the command
// server by name in any letter case, on a variable set to an object. The
// arguments are literals: texts in double quotes (a doubled one inside
// stands for one), joined by "&" to other texts and to the line breaks
// vbCrLf, vbCr, vbLf, Chr(13) and Chr(10) (a text literal cannot span
// lines); whole numbers, True and False; missing trailing ones take the
// method's defaults. Besides the methods of Idb, "x.UseSavedConnection
// Order, "Group", "Name"" (core/data/ItemConnection.h) connects with the
// connection saved with that findex (Order False) or order (True): the
// form a remote console writes instead of a saved password. A method whose Blocking is False is awaited
// before the next statement, and the build's failure is the statement's.
// Not shared between threads; objects are created on the running thread.
class CVbScript {
 public:
  struct Statement;

  CVbScript();
  ~CVbScript();
  CVbScript(CVbScript&&) noexcept;
  CVbScript& operator=(CVbScript&&) noexcept;

  // Checks the whole text; false with the first refused line in refused.
  static bool Parse(const std::u16string& text, CVbScript& script, CVbScriptStep& refused);

  // The line with the passwords it carries masked, read as Parse reads a
  // method call: the password of ConnectToDatabase (its third argument,
  // unless empty) becomes "***"; the pairs naming a password in the
  // connection string and display name of SetDBConnectionString are
  // masked (MaskConnectionString, core/connection/ConnectionRules.h), as are the
  // passwords of the statements that Execute runs (ShownLine,
  // core/connection/ShownLine.h). A changed text argument is written anew as one
  // quoted text joined to vbCrLf, vbCr and vbLf; the rest of the line
  // stays as it is. A call of such a method whose arguments cannot be read
  // shows none of them ("x.ConnectToDatabase ***"). The line then passes
  // ShownLine (core/connection/ShownLine.h), whatever its form: every other character
  // stays as it is.
  static std::u16string MaskLine(const std::u16string& line);

  // Waits up to a time for the background work of an object to end and
  // tells in *ended whether it has (WaitForExecution of builder/db.h).
  using WaitForWork = std::function<HRESULT(Idb&, std::chrono::milliseconds, bool*)>;

  // Runs Main's statements in order and reports each one; the first that
  // fails ends the run. A statement that starts background work returns
  // once wait says the work has ended. Returns false when one failed.
  bool Run(const std::function<void(const CVbScriptStep&)>& report,
           const WaitForWork& wait) const;

 private:
  std::vector<Statement> statements_;
};
