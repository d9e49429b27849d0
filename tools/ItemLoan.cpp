/*
 * Holds one session's loan of the saved connection of a findex (order 0) or an order, and writes a
 * stderr line for each use of it. Lend stores the item and checks it, and held_ becomes true only
 * if the check passes. ItemUpdate accepts only that item's own UPDATE statement, RunUpdate and
 * TestConnection run on the saved connection, and Refuse ends the loan and answers the client.
 * Failures turn into error records with the source "Norvex server".
 */
#include "tools/ItemLoan.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "builder/SaStartPoint.h"
#include "core/connection/ConnectionRules.h"
#include "core/connection/ShownLine.h"
#include "platform/CodePage.h"
#include "tools/EngineSession.h"
#include "tools/RequestServer.h"

namespace {

constexpr char kSource[] = "Norvex server";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Writes one line on standard error: the text as ShownLine shows it, its
// line ends (one per level of a failure's trail) then become blanks.
void WriteRecordLine(const std::string& line) {
  // Example: "a\r\nb\n" becomes "a b\n", because a run of line ends adds only one blank and
  // trailing blanks are removed.
  std::string one_line;
  one_line.reserve(line.size() + 1);
  for (const char c : ShownLine(line)) {
    if (c == '\r' || c == '\n') {
      if (!one_line.empty() && one_line.back() != ' ') one_line += ' ';
    } else {
      one_line += c;
    }
  }
  while (!one_line.empty() && one_line.back() == ' ') one_line.pop_back();
  one_line += '\n';
  // Each record is flushed right away, so its line shows even if the process stops soon after.
  std::fputs(one_line.c_str(), stderr);
  std::fflush(stderr);
}

HRESULT Failure(CException& failure) {
  return FailWithErrorRecord(kSource, failure.GetErrorString(100));
}

}  // namespace

// Example: order 0, name "x", group "PUBLIC" gives "findex x (group PUBLIC)".
std::string CItemLoan::ItemText() const {
  return std::string(order_ != 0 ? "order " : "findex ") + name_ + " (group " + group_ + ")";
}

std::string CItemLoan::RecordPrefix() const {
  return "nvxserver: saved connection of the " + ItemText() + ", client " + client_ + ", " +
         listener_ + " listener: ";
}

void CItemLoan::Record(const std::string& use, const std::string& result) const {
  WriteRecordLine(RecordPrefix() + use + ": " + result);
}

HRESULT CItemLoan::Lend(const std::filesystem::path& data_path, int32_t order,
                        const std::string& group, const std::string& name) {
  // The item is stored before the check so that the refusal line names it; held_ stays false
  // unless the check passes.
  held_ = false;
  data_path_ = data_path;
  order_ = order;
  group_ = group;
  name_ = name;
  // Only read and checked here: the session's object never gets the string.
  const HRESULT status = CheckSavedConnectionOf(data_path, order, group, name);
  if (Failed(status)) {
    // Taking the check's error record and raising a new one with the same reason lets the record
    // line and the client's error show the same text.
    const auto record = TakeLastErrorRecord();
    const std::u16string reason = record ? record->description : u"refused";
    Record("lend (request 131)", "refused: " + WideToAnsi(reason));
    return FailWithErrorRecord(kSource, reason);
  }
  held_ = true;
  Record("lend (request 131)", "lent");
  return S_OK;
}

// Returns nullopt unless the statement is exactly "UPDATE FINDEX|ORDER <this name> [REBUILD]" in
// any case; otherwise it returns whether REBUILD was given.
std::optional<bool> CItemLoan::ItemUpdate(const std::u16string& statement) const {
  std::u16string text = statement;
  // Blanks and ";" at the end end the one statement; any other ";", line
  // end or quote would make it a list or another name.
  while (!text.empty() && (IsBlank(text.back()) || text.back() == u';')) text.pop_back();
  std::vector<std::u16string> words;
  std::u16string word;
  // The blank added after the text makes sure the last word is pushed.
  for (const char16_t c : text + u" ") {
    // Control characters other than tab are refused, so the statement cannot span lines.
    if (c < 0x20 && c != u'\t') return std::nullopt;
    if (c == u';' || c == u'"' || c == u'\'' || c == u'[' || c == u'`') return std::nullopt;
    if (IsBlank(c)) {
      if (!word.empty()) words.push_back(WideUpper(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.size() != 3 && words.size() != 4) return std::nullopt;
  if (words[0] != u"UPDATE" || words[1] != (order_ != 0 ? u"ORDER" : u"FINDEX")) {
    return std::nullopt;
  }
  // The name is compared in upper case, so "update order items" matches the item "Items".
  if (words[2] != WideUpper(WidenAnsi(name_))) return std::nullopt;
  if (words.size() == 4 && words[3] != u"REBUILD") return std::nullopt;
  return words.size() == 4;
}

// Shows at most two leading letter words, and the second only if it is a known keyword. For
// example, "select * from t" gives "the statement SELECT ..." and "update order x" gives "the
// statement UPDATE ORDER ...".
std::string CItemLoan::StatementShown(const std::u16string& statement) {
  static const char16_t* const kSecondWords[] = {u"FINDEX", u"ORDER", u"KEY", u"INDEX",
                                                 u"GROUP", u"CONNECTIONSTRING", u"FROM"};
  std::vector<std::u16string> words;
  std::u16string word;
  for (const char16_t c : statement + u" ") {
    const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    if (letter) {
      word += c;
      continue;
    }
    if (!word.empty()) words.push_back(WideUpper(word));
    word.clear();
    // Reading stops at the first character that is neither a letter nor a blank, or once two words
    // have been read.
    if (!IsBlank(c) || words.size() == 2) break;
  }
  std::string shown = "the statement";
  if (!words.empty()) shown += " " + WideToAnsi(words[0]);
  if (words.size() == 2 &&
      std::find(std::begin(kSecondWords), std::end(kSecondWords), words[1]) !=
          std::end(kSecondWords)) {
    shown += " " + WideToAnsi(words[1]);
  }
  return shown + " ...";
}

HRESULT CItemLoan::RunUpdate(CSaStartPoint& engine, bool rebuild, bool blocking) const {
  const std::string use = std::string(order_ != 0 ? "UPDATE ORDER " : "UPDATE FINDEX ") + name_ +
                          (rebuild ? " REBUILD" : "");
  // A background run outlives nothing of the session but the text its
  // line needs.
  CSaStartPoint::RunReport report = [prefix = RecordPrefix(), use](const std::string& result) {
    WriteRecordLine(prefix + use + ": " + result);
  };
  try {
    engine.UpdateOnSavedConnection(data_path_.string().c_str(), group_.c_str(),
                                                name_.c_str(), order_, rebuild ? 1 : 0,
                                                blocking ? 1 : 0, report);
  } catch (CException& failure) {
    Record(use, "failed: " + WideToAnsi(failure.GetErrorString(100)));
    return Failure(failure);
  }
  // Only a blocking run records "done" here; a background run records nothing at this point.
  if (blocking) Record(use, "done");
  return S_OK;
}

HRESULT CItemLoan::TestConnection(bool* opens) const {
  try {
    CSaStartPoint reader;
    // failed starts at 1, so opens reads false unless the engine reports 0.
    int32_t failed = 1;
    reader.TestSavedConnection(data_path_.string().c_str(), group_.c_str(), name_.c_str(),
                               order_, failed);
    *opens = failed == 0;
  } catch (CException& failure) {
    Record("connection test",
           "failed: " + WideToAnsi(failure.GetErrorString(100)));
    return Failure(failure);
  }
  Record("connection test", *opens ? "opens" : "does not open");
  return S_OK;
}

void CItemLoan::Refuse(CECComClient& peer, const std::string& request) {
  const std::string& shown = request;
  const std::string kind = order_ != 0 ? "order" : "findex";
  // held_ is cleared before the reply, so the session no longer counts as holding the loan
  // whatever the client does next.
  held_ = false;
  Record(shown, "refused; the session is back on its own connection");
  CRequestServer::Reply(
      peer, 1,
      "The session's connection is the saved connection of the " + ItemText() +
          ": the server runs on it only that " + kind +
          "'s UPDATE and REBUILD, written from its own definition, and nothing a client sends; " +
          shown + " is not run. The session is back on its own connection");
}
