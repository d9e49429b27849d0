// The "GiRules" unit: the sound rules of a group ("sound.txt"), from which
// the '?' modifier of a search term makes sound-alike variants of a word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GiRules);

class CGlobalDefs;

// CGiRules reads a rule file of the group's Config folder as the word rules
// do (ReadRuleTokens, core/text/GlobalRules.h): its tokens, read as triples
// "from = to" (two entries, from->to then to->from), "from - to" (one
// entry) or "from to" (the direction of the rule before; one way at the
// start). A to-token "#"
// is the empty text; a from-token "#" means the end of the word, so
// "# = ES" appends ES and removes a final ES. A '|' before a from-text ties
// it to the start of the word, one after it to the end; a reverse entry
// keeps the ties of its rule. Entries keep the file's order.
//
// ApplySound2 replaces a word by the blank-separated list of its variants,
// the word itself first: each entry, in order, acts at its first
// occurrence at or after the end of the previous replacement, recursively,
// until the list holds more than 4000 characters. An entry whose from-text
// is empty would match everywhere and is never applied. Texts have no
// length limit.
//
// Lives for one evaluation; borrows the settings, which must outlive it.
// One thread at a time. Public methods rethrow CGiRulesException, wrap any
// other CException with their method name and turn anything else into
// CGiRulesUnknownException.
class CGiRules {
 public:
  explicit CGiRules(const CGlobalDefs& settings);
  CGiRules(const CGiRules&) = delete;
  CGiRules& operator=(const CGiRules&) = delete;

  // 0 when loaded (a file of the mark alone loads no rules and counts as
  // loaded); 1 when there is no file, it cannot be opened, or it ends
  // inside a rule: then no rules are kept. Loading again replaces the rule
  // set.
  int LoadRules(const std::string& fileName);
  int ClearRules();
  // word becomes "<word> <variant> ... " (each followed by one blank);
  // unchanged without loaded rules.
  int ApplySound2(std::u16string& word);

  int32_t RuleCount() const { return static_cast<int32_t>(entries_.size()); }
  bool IsLoaded() const { return isLoaded != 0; }

 private:
  struct Entry {
    std::u16string from;
    std::u16string to;
    bool start_tie = false;
    bool end_tie = false;
  };
  // Where entry's from-text first occurs in word at or after position, or npos.
  static size_t FindAt(const Entry& entry, std::u16string_view word, size_t position);
  void DoSound2(const std::u16string& word, size_t position);

  std::vector<Entry> entries_;
  std::u16string variants;
  int32_t isLoaded = 0;
  const CGlobalDefs& settings;
};
