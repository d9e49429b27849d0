/*
 * Holds shared helpers of the object model: switching a connection's engines into another group
 * for one piece of work, reading the item lists and saved definitions of findexes and orders,
 * choosing the connection an item's update uses, turning text into 32-bit numbers, and writing
 * update scripts. GroupSwitch and the local Restorer put the previous group back on every exit,
 * and a failed restore surfaces only when no other exception is under way. Saved connection
 * strings are checked before use on this machine.
 */
#include "objectmodel/ObjectModelInternal.h"

#include <locale.h>

#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "builder/SavedItem.h"
#include "core/connection/ConnectionRules.h"
#include "core/STDFUN.h"
#include "core/StringFuncU.h"
#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxError.h"
#include "platform/CodePage.h"
#include "platform/NumberText.h"

namespace objectmodel_internal {

std::shared_ptr<nvxConnection> Need(const std::weak_ptr<nvxConnection>& connection) {
  // Children hold the connection weakly; a connection already released raises
  // errCONNECTION_NOT_SET through this thread's error object.
  std::shared_ptr<nvxConnection> alive = connection.lock();
  if (!alive) nvxError::ThreadError().RaiseError(errCONNECTION_NOT_SET);
  return alive;
}

std::vector<std::u16string> ListItems(const std::u16string& text) {
  // Only text ended by a semicolon makes an item: "A;B;" gives A and B, "A;B" gives A alone, empty
  // text gives nothing, and ";;" gives two empty items.
  std::vector<std::u16string> items;
  size_t start = 0;
  for (size_t end = text.find(u';'); end != std::u16string::npos; end = text.find(u';', start)) {
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

GroupSwitch::GroupSwitch(nvxConnection& connection, const std::u16string& group)
    : connection_(connection), held_(connection.GroupName()) {
  try {
    connection_.SetGroupName(group);
  } catch (...) {
    // The name is stored before the engines are told: set it back.
    try {
      connection_.SetGroupName(held_);
    } catch (...) {
    }
    throw;
  }
}

GroupSwitch::~GroupSwitch() {
  // Restore has already set the group back, or tried to, so there is nothing left to undo.
  if (restored_) return;
  try {
    connection_.SetGroupName(held_);
  } catch (...) {
    // The failure that ended the work is the one the caller gets.
  }
}

void GroupSwitch::Restore() {
  // The flag is set before the call, so a failing SetGroupName here reaches the caller and the
  // destructor does not try again.
  restored_ = true;
  connection_.SetGroupName(held_);
}

namespace {

// Calls restore when it ends, on every path; a failure of restore is
// reported when nothing else is on its way.
template <class Restore>
class Restorer {
 public:
  explicit Restorer(Restore restore) : restore_(std::move(restore)) {}
  ~Restorer() noexcept(false) {
    // exceptions_ was counted when the Restorer was made; a higher count now means the scope is
    // ending by a new exception, so a restore failure is swallowed to keep that one.
    if (std::uncaught_exceptions() > exceptions_) {
      try {
        restore_();
      } catch (...) {
      }
    } else {
      // When the scope is left normally, a restore failure propagates, which is why the destructor
      // is noexcept(false).
      restore_();
    }
  }

 private:
  Restore restore_;
  int exceptions_ = std::uncaught_exceptions();
};

}  // namespace

std::vector<std::u16string> ListGroupItems(nvxConnection& connection, const std::u16string& group,
                                           bool orders) {
  const std::shared_ptr<kestrin::Idb> system = connection.APISystem();
  std::u16string list;
  {
    const std::u16string current = connection.GroupName();
    // The system engine is put back to the connection's group when this inner block ends, before
    // the list is split.
    Restorer back([&] { CheckEngine(system->setuser(current)); });
    CheckEngine(system->setuser(group));
    std::u16string folder;
    // GetPath answers for the group just set; a folder without a trailing slash or backslash gets
    // '/', so "/data/idx" becomes "/data/idx/" and an empty answer becomes "/".
    CheckEngine(system->GetPath(orders ? patFullPathOrders : patFullPathIndexes, &folder));
    if (folder.empty() || (folder.back() != u'/' && folder.back() != u'\\')) folder += u'/';
    if (orders) {
      // Orders are the .srt files of the folder; findexes come from the engine's own listing.
      CheckEngine(system->GetAllFiles(folder + u"*.*", u".srt", VARIANT_FALSE, &list));
    } else {
      CheckEngine(system->GetAllFindexes(folder + u"*.*", &list));
    }
  }
  // The engine answers with one semicolon-separated string, which ListItems splits.
  return ListItems(list);
}

void RunInGroup(nvxConnection& connection, const std::u16string& group,
                const std::function<void(::Idb&)>& work) {
  GroupSwitch in_group(connection, group);
  // If work throws, in_group's destructor restores the group quietly and the work's failure
  // reaches the caller.
  work(*connection.APIBuilder());
  // The explicit Restore lets a failure to switch back reach the caller after the work has
  // succeeded.
  in_group.Restore();
}

std::u16string ItemInfo(nvxConnection& connection, bool orders, const std::u16string& group,
                        const std::u16string& name, int32_t kind) {
  const std::shared_ptr<::Idb> builder = connection.APIBuilder();
  const std::u16string current = connection.GroupName();
  std::u16string answer;
  // The builder's group is set back only when the item's group differs from the connection's in
  // more than letter case.
  Restorer back([&] {
    if (WideUpper(group) != WideUpper(current)) CheckEngine(builder->SetGroup(current));
  });
  CheckEngine(orders ? builder->GetOrderInfo(group, name, kind, &answer)
                     : builder->GetFindexInfo(group, name, kind, &answer));
  return answer;
}

SavedItem ReadSavedItem(nvxConnection& connection, bool orders, const std::u16string& group,
                        const std::u16string& name, SavedUse use) {
  const std::shared_ptr<::Idb> builder = connection.APIBuilder();
  // Saved definitions are read through a second interface that the builder object may implement;
  // without it, nothing can be read.
  auto* saved_items = dynamic_cast<ISavedItem*>(builder.get());
  if (saved_items == nullptr) {
    RaiseRuntimeError(kErrCannotCreateObject, u"the command object reads no saved definitions");
  }
  const std::u16string current = connection.GroupName();
  SavedItem saved;
  Restorer back([&] {
    if (WideUpper(group) != WideUpper(current)) CheckEngine(builder->SetGroup(current));
  });
  CheckEngine(saved_items->GetSavedItem(orders ? VARIANT_TRUE : VARIANT_FALSE, group, name,
                                        &saved.connection, &saved.display_name, &saved.select));
  // An item without a saved connection, or one meant for the engine server, is returned as stored;
  // only strings to be used on this machine are checked.
  if (saved.connection.empty() || use == SavedUse::kEngineServer) return saved;
  const CheckedConnection checked =
      CheckConnectionString(WideToAnsi(saved.connection), ConnectionOrigin::kDataFolder);
  if (checked.refusal) {
    RaiseRuntimeError(kErrInvalidArgument,
                      (orders ? u"the connection saved with the order "
                              : u"the connection saved with the findex ") +
                          name + u" is not used: " +
                          WidenAnsi(*checked.refusal));
  }
  // What this machine's programs and scripts get is the string written
  // from the checked pairs, never the stored text itself.
  saved.connection = AnsiToWide(checked.written);
  return saved;
}

bool UseItemConnection(nvxConnection& connection, bool orders, const std::u16string& group,
                       const std::u16string& name) {
  if (!connection.Server()->IsLocalMachine()) {
    // The server gives the string masked and lends its sessions the item's
    // connection for the item's update alone (tools/ItemLoan.h);
    // its keys are checked here too, before anything switches.
    const SavedItem saved = ReadSavedItem(connection, orders, group, name, SavedUse::kThisMachine);
    if (saved.connection.empty()) return false;
    // The display name is masked before the connection keeps it; the checked string travels with
    // the group and the name that identify the item.
    connection.UseServerItemConnection(orders, group, name, saved.connection,
                                       MaskConnectionString(saved.display_name));
    return true;
  }
  // Searches and statements of this machine then open it here.
  const SavedItem saved = ReadSavedItem(connection, orders, group, name, SavedUse::kThisMachine);
  // false means the item has no saved connection, and the connection's current one stays in use.
  if (saved.connection.empty()) return false;
  connection.SetConnectionDisplayName(MaskConnectionString(saved.display_name));
  connection.SetConnectionString(saved.connection);
  return true;
}

void RunItemUpdate(nvxConnection& connection, bool orders, const std::u16string& group,
                   const std::u16string& name) {
  // For example, an order named X gives "UPDATE ORDER X".
  const std::u16string statement = (orders ? u"UPDATE ORDER " : u"UPDATE FINDEX ") + name;
  const bool here = connection.Server()->IsLocalMachine();
  const SavedItem saved = ReadSavedItem(connection, orders, group, name,
                                        here ? SavedUse::kThisMachine : SavedUse::kEngineServer);
  if (saved.connection.empty()) {
    // Without a saved connection, the update runs on the connection's own builder, switched into
    // the item's group for the statement.
    RunInGroup(connection, group,
               [&](::Idb& builder) { CheckEngine(builder.Execute(statement, VARIANT_TRUE)); });
    return;
  }
  // Remotely the server connects the new object with the saved string.
  const std::shared_ptr<::Idb> builder =
      here ? connection.NewBuilderOn(saved.connection, saved.display_name, group)
           : connection.NewBuilderOnServerItem(orders, group, name);
  // With a saved connection, a new builder object runs the statement: locally on the checked
  // string, remotely through the server's copy of the item.
  CheckEngine(builder->Execute(statement, VARIANT_TRUE));
}

namespace {

int32_t Rounded(double value) {
  const double rounded = std::nearbyint(value);  // the default mode: halves to even
  // The negated range test also catches NaN, whose comparisons are all false; 2147483648.0 and NaN
  // both raise kErrOverflow.
  if (!(rounded >= std::numeric_limits<int32_t>::min() &&
        rounded <= std::numeric_limits<int32_t>::max())) {
    RaiseRuntimeError(kErrOverflow);
  }
  return static_cast<int32_t>(rounded);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

int32_t NumberConversion(const std::u16string& text) {
  std::string ansi = WideToAnsi(text);
  const size_t first = ansi.find_first_not_of(" \t");
  const size_t last = ansi.find_last_not_of(" \t");
  // Spaces and tabs are trimmed from both ends only: " 12.5 " keeps "12.5", and blank input
  // becomes empty and is refused.
  ansi = first == std::string::npos ? std::string() : ansi.substr(first, last - first + 1);
  // Digits, a sign, a point and an exponent only: no infinity and no NaN,
  // which ReadNumber would also take.
  if (ansi.empty() || ansi.find_first_not_of("0123456789+-.eE") != std::string::npos) {
    RaiseRuntimeError(kErrTypeMismatch, text);
  }
  // The character filter does not check order, so a text such as "1-2" passes it and is left to
  // ReadNumber; "2.5" rounds to 2 and "3.5" to 4.
  const std::optional<double> value = ReadNumber(ansi);
  if (!value) RaiseRuntimeError(kErrTypeMismatch, text);
  return Rounded(*value);
}

int32_t LeadingNumberConversion(const std::u16string& text) {
  std::string number;
  bool point = false;
  bool digits = false;
  // Blanks are skipped anywhere, even between digits: " 1 2.5x" reads as "12.5", stops at x and
  // gives 12.
  for (char16_t c : text) {
    if (IsBlank(c)) continue;
    // A sign counts only before anything else is taken; a second sign, a second point or any other
    // character ends the number, so "-3.7-1" gives -4.
    if ((c == u'-' || c == u'+') && number.empty()) {
      number += static_cast<char>(c);
    } else if (c == u'.' && !point) {
      point = true;
      number += '.';
    } else if (c >= u'0' && c <= u'9') {
      digits = true;
      number += static_cast<char>(c);
    } else {
      break;
    }
  }
  // When no digit was seen, as in "", "-" or "abc", the result is 0 rather than an error.
  if (!digits) return 0;
  // A text that ReadNumber refuses also gives 0; a value beyond the int32 range still raises
  // kErrOverflow.
  return Rounded(ReadNumber(number).value_or(0));
}

std::u16string BooleanText(bool value) { return value ? u"True" : u"False"; }

std::u16string ShortDateToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The time locale comes from the environment, falling back to the "C" locale when that cannot be
  // made; %x writes the date in that locale's short form.
  locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) {
    locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  }
  char text[64] = {0};
  strftime_l(text, sizeof text, "%x", &local, locale);
  freelocale(locale);
  return Utf8ToWide(text);
}

namespace {

// Whether a connection string as a server answers it (passwords masked as
// "***") held a password: masking changes it once the marks are replaced.
bool HeldPassword(const std::u16string& masked) {
  // For example, "PWD=***" becomes "PWD=x", which masking alters, so a password was held; a string
  // without one comes through masking unchanged.
  std::u16string probe = masked;
  ReplaceAll(probe, u"***", u"x");
  return MaskConnectionString(probe) != probe;
}

}  // namespace

std::u16string ConnectionLine(nvxConnection& connection, const SavedItem& saved, bool orders,
                              const std::u16string& group, const std::u16string& name) {
  // A remote connection whose saved string held a password gets a script line that asks the server
  // for the saved connection, since the script could carry only the masked text.
  if (!connection.Server()->IsLocalMachine() && HeldPassword(saved.connection)) {
    return u"  objCmd.UseSavedConnection " + BooleanText(orders) + u", " + ScriptText(group) + u", " +
           ScriptText(name) + u"\r\n";
  }
  const std::u16string text =
      saved.connection.empty() ? connection.ConnectionString() : saved.connection;
  return u"  objCmd.SetDBConnectionString " + ScriptText(text) + u"\r\n";
}

std::u16string UpdateScript(const std::u16string& title, const std::u16string& group,
                            const std::u16string& basic, const std::u16string& statement,
                            bool blocking) {
  // Only the first line of basic is kept, its CRLF included, as the connection line.
  const std::u16string connection_line = basic.substr(0, basic.find(u"\r\n") + 2);
  return ItemScript(title, group,
                    connection_line + u"  objCmd.Execute " + ScriptText(statement) + u", " +
                        BooleanText(blocking) + u"\r\n");
}

// An apostrophe starts a script comment line, followed here by 52 '#' characters.
std::u16string FrameLine() { return u"'" + std::u16string(52, u'#'); }

std::u16string ItemScript(const std::u16string& title, const std::u16string& group,
                          const std::u16string& body) {
  const std::u16string frame = FrameLine() + u"\r\n";
  // The script creates the command object, sets the group, runs body and then releases the object,
  // so body must end each of its lines with CRLF, as ConnectionLine and UpdateScript do.
  return frame + u"'# " + title + u"\r\n'#\r\n'# Generated: " + ShortDateToday() + u"\r\n" + frame +
         u"\r\nSub Main\r\n  Set objCmd = CreateObject(\"sarnic.db\")\r\n" + u"  objCmd.SetGroup " +
         ScriptText(group) + u"\r\n" + body + u"  Set objCmd = Nothing\r\nEnd Sub\r\n\r\n" + frame +
         u"'# End of script\r\n" + frame;
}

}  // namespace objectmodel_internal
