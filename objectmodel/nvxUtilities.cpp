/*
 * Classifies Norvex SQL statements by their leading words. ClassifyNorvexSQL tells whether the
 * statement has one of the accepted forms and whether it returns rows; the two nvxUtilities
 * methods answer from it. TextToBoolean reads a flag from text.
 */
#include "objectmodel/nvxUtilities.h"

#include <algorithm>
#include <vector>

#include "platform/CodePage.h"

namespace {

// The words of the statement at single blanks, empty words kept.
std::vector<std::u16string> Words(const std::u16string& statement) {
  std::u16string text = statement;
  // Parentheses become blanks, so SELECT(a) splits into SELECT, A and a final empty word.
  std::replace(text.begin(), text.end(), u'(', u' ');
  std::replace(text.begin(), text.end(), u')', u' ');
  text = WideUpper(text);
  std::vector<std::u16string> words;
  size_t start = 0;
  // The text splits at every single blank, so two blanks give an empty word and a leading blank
  // makes the first word empty.
  for (size_t blank = text.find(u' '); blank != std::u16string::npos;
       blank = text.find(u' ', start)) {
    words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  words.push_back(text.substr(start));
  return words;
}

bool OneOf(const std::u16string& word, std::initializer_list<const char16_t*> choices) {
  return std::any_of(choices.begin(), choices.end(),
                     [&](const char16_t* choice) { return word == choice; });
}

}  // namespace

bool ClassifyNorvexSQL(const std::u16string& statement, bool& returns_records) {
  returns_records = false;
  const std::vector<std::u16string> words = Words(statement);
  const size_t n = words.size();
  // A single word, even SELECT alone, is refused.
  if (n < 2) return false;
  if (words[0] == u"SELECT") {
    returns_records = true;
    return true;
  }
  // CONNECT is accepted with any further words and returns no records.
  if (words[0] == u"CONNECT") return true;
  if (OneOf(words[0], {u"SET", u"UPDATE", u"CREATE", u"DELETE"}) && n >= 3) {
    if (OneOf(words[1], {u"ORDER", u"FINDEX", u"KEY", u"GROUP", u"CONNECTIONSTRING"})) return true;
    // Example: DELETE FROM FINDEX x passes, while DELETE FROM FINDEX has only three words and
    // fails.
    if (words[1] == u"FROM" && n >= 4 && words[2] == u"FINDEX") return true;
  }
  return false;
}

bool TextToBoolean(const std::u16string& text) {
  // Only 1, and YES or TRUE in any letter case, give true; any other text gives false.
  if (text == u"1") return true;
  const std::u16string upper = WideUpper(text);
  return upper == u"YES" || upper == u"TRUE";
}

bool nvxUtilities::ValidateNorvexSQL(const std::u16string& NorvexSQL) const {
  bool returns_records = false;
  return ClassifyNorvexSQL(NorvexSQL, returns_records);
}

bool nvxUtilities::SQLReturnsRecords(const std::u16string& NorvexSQL) const {
  bool returns_records = false;
  return ClassifyNorvexSQL(NorvexSQL, returns_records) && returns_records;
}
