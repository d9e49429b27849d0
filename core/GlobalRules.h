// CGlobalRules holds the word rules of one group: its stop words
// ("stops.txt") and its character translations ("lang.txt"), both read from
// the group's Config folder when the object is built. The findex builder,
// the flex indexer and the search engine all ask the same object kind, so a
// stored word and a search word go through identical rules.
//
// Rule files are text as RuleFileText reads it, cut into tokens at blanks,
// line feeds and carriage returns. stops.txt: one stop
// word a token, upper-cased on loading. lang.txt: triples "from = to" (both
// ways), "from - to" (one way), or "from to" (the previous direction); a to
// text "#" deletes the from text. A missing file switches its rule off.
//
// The object borrows the settings (to name the group) only while it is
// built. One thread at a time. Raises CGlobalRulesException (number 70 for a
// lang.txt that ends inside a triple or holds a text longer than 99
// characters, or a rule file that exists but cannot be opened) and
// CGlobalRulesUnknownException for anything unforeseen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GlobalRules);

class CGlobalDefs;
class CStr;
class CWStr;

// The text of a rule file (stops.txt, lang.txt, sound.txt): UTF-16 after
// its byte-order mark, as the programs write rule files; without a mark,
// UTF-16LE when the bytes hold a NUL (which no UTF-8 text file does), else
// UTF-8 (its mark skipped) and, when the bytes are not UTF-8,
// Windows-1252. The search's sound rules read their file the same way.
std::u16string RuleFileText(std::string_view bytes);

class CGlobalRules {
 public:
  // The longest stop word or translation text.
  static constexpr size_t kMaxTextLength = 99;

  explicit CGlobalRules(const CGlobalDefs& settings);
  CGlobalRules(const CGlobalRules&) = delete;
  CGlobalRules& operator=(const CGlobalRules&) = delete;

  // 1 when the word equals a stop word exactly (stop words are upper-case).
  int IsStopWord(const char* word);
  int IsStopWordW(const char16_t* word);
  // The same answer for an 8-bit word, without converting it to UTF-16 (a
  // word holding a NUL byte is never a stop word); never throws.
  bool IsStopWord(std::string_view word) const {
    return !narrow_stop_words_.empty() && narrow_stop_words_.contains(word);
  }
  // Translate the word in place.
  // Requires: the buffer has room for kMaxTextLength + 1 characters, since a
  // translation may lengthen the word up to kMaxTextLength.
  int ApplyCharacterTranslation(char* word);
  int ApplyCharacterTranslationW(char16_t* word);
  // The same on a string of any length: each pair applies while the result
  // stays below kMaxTextLength + 1 characters; a longer text stays as it is.
  int ApplyCharacterTranslation(CStr& word);
  int ApplyCharacterTranslationW(CWStr& word);

  // Whether stops.txt and lang.txt were read.
  int32_t StopWordsLoaded() const { return stop_words_loaded_; }
  int32_t TranslationsLoaded() const { return translations_loaded_; }
  int32_t StopWordCount() const { return static_cast<int32_t>(stop_words_.size()); }
  int32_t PairCount() const { return static_cast<int32_t>(from_texts_.size()); }

 private:
  void LoadStopWords(const std::string& config_folder);
  void LoadCharacterTranslations(const std::string& config_folder);

  // Hashes std::string and std::string_view alike, for lookups without a
  // copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  std::vector<std::u16string> stop_words_;
  // The stop words that the code page can represent, in 8-bit form; kept in
  // step with stop_words_ by LoadStopWords.
  std::unordered_set<std::string, TextHash, std::equal_to<>> narrow_stop_words_;
  std::vector<std::u16string> from_texts_;
  std::vector<std::u16string> to_texts_;
  int32_t stop_words_loaded_ = 0;
  int32_t translations_loaded_ = 0;
};
