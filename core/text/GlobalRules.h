// CGlobalRules holds the word rules of one group: its stop words
// ("stops.txt") and its character translations ("lang.txt"), both read from
// the group's Config folder when the object is built. The findex builder,
// the flex indexer and the search engine all ask the same object kind, so a
// stored word and a search word go through identical rules.
//
// Rule files are read by ReadRuleTokens (below). stops.txt: one stop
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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/STDFUN.h"
#include "errors/Exception.h"
#include "platform/File.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GlobalRules);

class CGlobalDefs;
class CStr;
class CWStr;

// The tokens of the rule file name (stops.txt, lang.txt, sound.txt) in the
// Config folder of the settings' group, for the word rules here and the
// search's sound rules alike: the file's text as TextFileToWide
// (platform/CodePage.h) reads it, as the console's rule editor and the rule
// check do too, cut by CStringFuncU::RuleTokensW at blanks, line feeds and
// carriage returns. Nothing when the file cannot be opened; then status,
// when given, tells why (kNotFound for a missing file). A file larger than
// kMaxRuleFileBytes (core/STDFUN.h) is refused before it is read, with a
// CGlobalRulesException naming it; while it is read and cut,
// kRuleBytesPerFileByte bytes for each byte of it are held against the
// thread's memory budget (core/MemoryBudget.h; a search's
// "search_max_bytes"), whose refusal passes on. Raises what asking for the
// Config folder raises.
// The file's bytes, their UTF-16 text (two bytes each) and the tokens (a
// text object of 32 bytes for every two bytes at most, with its copy in the
// rules that keep it) make about 40 bytes per byte of the file.
inline constexpr int64_t kRuleBytesPerFileByte = 40;
std::optional<std::vector<std::u16string>> ReadRuleTokens(const CGlobalDefs& settings,
                                                          std::string_view name,
                                                          FileOpenStatus* status = nullptr);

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
  void LoadStopWords(const CGlobalDefs& settings);
  void LoadCharacterTranslations(const CGlobalDefs& settings);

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
