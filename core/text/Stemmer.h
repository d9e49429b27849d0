// CStemmer reduces an English word to the stem under which the findex
// stores it: Porter's steps 1 to 5 (1980) after a prefix cut, with the
// suffix tables and letter classes described in Stemmer.cpp. The findex
// builder and the search engine must stem alike, character for character,
// so both call this unit. It has no state: any instance serves any number of
// words on any thread. It raises nothing of its own (CStr may raise
// CValueException when memory runs out).
#pragma once

#include <string>
#include <string_view>

#include "core/Value.h"

class CStemmer {
 public:
  // The longest word that is stemmed; longer words are cut first.
  static constexpr size_t kMaxWordLength = 199;

  // Stems word in place. A leading and a trailing "*" survive.
  void StripAffixes(CStr& word) const;
  // Stems the zero-terminated text in place; the result is never longer.
  void Stem(char* buffer) const;

  // The stem of an 8-bit word, as StripAffixes gives it.
  static std::string StemText(std::string_view word);
};
