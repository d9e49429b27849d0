// Helpers shared by the object model's units.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Idb;
class nvxConnection;

namespace objectmodel_internal {

// Replaces every occurrence of mark (exact case) in text, left to right;
// replaced text is not searched again.
inline void ReplaceAll(std::u16string& text, std::u16string_view mark, const std::u16string& with) {
  for (size_t at = text.find(mark); at != std::u16string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
}

// The connection a collection or item belongs to; raises 7000 when it was
// never set or has ended.
std::shared_ptr<nvxConnection> Need(const std::weak_ptr<nvxConnection>& connection);

// The pieces of a list text in which every item is followed by ";": the
// pieces before the last ";" (an empty text gives none).
std::vector<std::u16string> ListItems(const std::u16string& text);

// Sets the connection's group for the life of the switch and sets the held
// one back when it ends, on every path. Restore() sets it back and reports
// a failure of that; the destructor does so silently when Restore() was not
// reached (an error is already on its way).
class GroupSwitch {
 public:
  GroupSwitch(nvxConnection& connection, const std::u16string& group);
  ~GroupSwitch();
  GroupSwitch(const GroupSwitch&) = delete;
  GroupSwitch& operator=(const GroupSwitch&) = delete;
  void Restore();

 private:
  nvxConnection& connection_;
  std::u16string held_;
  bool restored_ = false;
};

// The findexes (orders false) or orders (true) of group as the current
// server's system object lists them: it is switched to group for the
// listing and back to the connection's group on every path.
std::vector<std::u16string> ListGroupItems(nvxConnection& connection, const std::u16string& group,
                                           bool orders);
// Fills items anew with the findexes or orders of group (ListGroupItems),
// each made by make(name).
template <class Items, class Make>
void FillGroupItems(Items& items, nvxConnection& connection, const std::u16string& group,
                    bool orders, Make make) {
  const std::vector<std::u16string> names = ListGroupItems(connection, group, orders);
  items.Clear();
  for (const std::u16string& name : names) items.Add(make(name), name);
}
// Runs work on the connection's command object with the connection switched
// to group (GroupSwitch).
void RunInGroup(nvxConnection& connection, const std::u16string& group,
                const std::function<void(::Idb&)>& work);
// One answer of GetFindexInfo (orders false) or GetOrderInfo (true) on the
// connection's command object, which is then set back to the connection's
// group when the item lies in another one (on every path).
std::u16string ItemInfo(nvxConnection& connection, bool orders, const std::u16string& group,
                        const std::u16string& name, int32_t kind);

// ---- Numbers and texts of the engines' answers ----

// The whole text (blanks around it allowed) as a number in the C locale,
// rounded to the nearest integer, halves to even: not a number 13, beyond
// 32 bits 6.
int32_t NumberConversion(const std::u16string& text);
// The number at the start of the text (blanks skipped, "." the decimal
// point), 0 when there is none, rounded as above; beyond 32 bits 6.
int32_t LeadingNumberConversion(const std::u16string& text);

// ---- Generated scripts ----

std::u16string BooleanText(bool value);
// Today's date in the locale's short date form (LC_TIME from the
// environment; the C locale when it names none).
std::u16string ShortDateToday();
// "'" and 52 "#".
std::u16string FrameLine();

// The definition of a findex or an order as it was saved
// (ISavedItem::GetSavedItem): the connection string whole ("" when the item
// saves none), its display name and the SELECT in its own case. Never
// shown to a person: it goes only into scripts and into the engines.
struct SavedItem {
  std::u16string connection;
  std::u16string display_name;
  std::u16string select;
};
// Who connects with a saved connection: a program of this machine (this
// one, as the connection it adopts or for an update, or one that runs a
// script holding it), or the engine server, which checks it itself (an
// update in remote mode).
enum class SavedUse { kThisMachine, kEngineServer };

// Read from the connection's command object, which is then set back to
// the connection's group when the item lies in another one (on every
// path). A command object without ISavedItem raises 429. A saved
// connection that this machine's programs would use is checked as a
// string from the data folder (core/connection/ConnectionRules.h: a client of a
// server may have put it there) and comes back as written from its
// checked pairs; one that may not be used raises 5, naming the item and
// what is refused.
SavedItem ReadSavedItem(nvxConnection& connection, bool orders, const std::u16string& group,
                        const std::u16string& name, SavedUse use);

// The connection takes the item's saved connection and its display name
// (passwords masked); false, and nothing changes, when the item saves
// none. On this machine the string is read whole and set; with a remote
// server the server's sessions are lent it for the item's update alone
// (nvxConnection::UseServerItemConnection) and this machine holds it
// masked. Failures of the push pass on.
bool UseItemConnection(nvxConnection& connection, bool orders, const std::u16string& group,
                       const std::u16string& name);
// "UPDATE FINDEX name" (orders false) or "UPDATE ORDER name", blocking, in
// the item's group: on a command object of its own on the item's saved
// connection when it saves one (the connection's own objects and settings
// are untouched; with a remote server the server connects that object with
// the saved string itself), else on the connection's command object
// (RunInGroup).
void RunItemUpdate(nvxConnection& connection, bool orders, const std::u16string& group,
                   const std::u16string& name);

// The connection line of an item's script, CR LF. When the connection's
// server is remote and the item's saved connection holds a password (which
// the server's answers mask): "  objCmd.UseSavedConnection " and the
// item's kind (True an order), group and name, so that the program that
// runs the script on the server's machine connects with the saved string
// there (the item must then exist there).
// Otherwise "  objCmd.SetDBConnectionString " and the quoted connection
// text: the item's saved connection whole when it saves one, else the
// connection's own string.
std::u16string ConnectionLine(nvxConnection& connection, const SavedItem& saved, bool orders,
                              const std::u16string& group, const std::u16string& name);
// An item's update script: the connection line of basic (ScriptBasicCreate's
// two lines) and "  objCmd.Execute "statement", Blocking".
std::u16string UpdateScript(const std::u16string& title, const std::u16string& group,
                            const std::u16string& basic, const std::u16string& statement,
                            bool blocking);

// An item's script: the header of title, Sub Main, the command object, its
// group, then body (whole lines), and the trailer. Every line ends in CR LF.
std::u16string ItemScript(const std::u16string& title, const std::u16string& group,
                          const std::u16string& body);

}  // namespace objectmodel_internal
