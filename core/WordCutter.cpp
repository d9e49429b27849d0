/*
 * Splits 8-bit or UTF-16 text into words at separator characters and hands each word that survives
 * to a callback, returning how many it handed over. Each piece is cut to kMaxWordLength,
 * upper-cased and trimmed. When rules are given, stop words are dropped and the rules' character
 * translation is applied. Only 8-bit words are stemmed and traced. The constructor derives the
 * 8-bit separator set from the wide one, so both paths cut at the same characters wherever the
 * code page holds them.
 */
#include "core/WordCutter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/GlobalRules.h"
#include "core/STDFUN.h"
#include "core/Stemmer.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "platform/CodePage.h"

namespace {

// Calls on_piece for every non-empty stretch of text between separators.
template <class Char, class OnPiece>
void ForEachPiece(std::basic_string_view<Char> text, std::basic_string_view<Char> separators,
                  OnPiece&& on_piece) {
  size_t start = 0;
  while (start < text.size()) {
    // Skips a run of separators; npos here means only separators remain, so empty or all-separator
    // text yields no piece.
    start = text.find_first_not_of(separators, start);
    if (start == std::basic_string_view<Char>::npos) return;
    size_t end = text.find_first_of(separators, start);
    if (end == std::basic_string_view<Char>::npos) end = text.size();
    on_piece(text.substr(start, end - start));
    // start now stands on a separator, which the next find_first_not_of passes over.
    start = end;
  }
}

}  // namespace

CWordCutter::CWordCutter(CGlobalRules* rules, std::u16string_view separators, bool stemming)
    : rules_(rules), separators_wide_(separators), stemming_(stemming) {
  for (char16_t c : separators) {
    const char narrow = WideToAnsiChar(c);
    // A character the code page lacks would turn into "?"; it separates
    // nothing in 8-bit text.
    if (narrow == '?' && c != u'?') continue;
    // Each narrow separator is kept once, even when several wide ones map to it.
    if (separators_.find(narrow) == std::string::npos) separators_.push_back(narrow);
  }
}

void CWordCutter::SetTrace(int32_t flag, std::string_view location) {
  trace_flag_ = flag;
  trace_location_ = location;
}

bool CWordCutter::ProcessWord(std::string_view piece, std::string& stored) const {
  // Cutting to kMaxWordLength first keeps the copy below within the buffer, whose last zeroed
  // element stays the terminator.
  std::string word = CSTDFUN::TrimBlanks(AnsiUpper(piece.substr(0, kMaxWordLength)));
  WriteTrace(trace_flag_, trace_location_, "Processing word: %s", word);
  if (word.empty()) return false;
  // The rules and the stemmer work on terminated buffers of 200 bytes; a
  // translation never makes a word longer than the rules' longest text.
  std::array<char, kMaxWordLength + 1> buffer{};
  std::memcpy(buffer.data(), word.data(), word.size());
  if (rules_ != nullptr) {
    if (rules_->IsStopWord(buffer.data()) != 0) return false;
    rules_->ApplyCharacterTranslation(buffer.data());
  }
  if (stemming_) CStemmer().Stem(buffer.data());
  stored.assign(buffer.data());
  // Translation or stemming may leave nothing; such a word is neither counted nor reported.
  return !stored.empty();
}

bool CWordCutter::ProcessWordW(std::u16string_view piece, std::u16string& stored) const {
  std::u16string word = CStringFuncU::TrimBlanksW(WideUpper(piece.substr(0, kMaxWordLength)));
  if (word.empty()) return false;
  std::array<char16_t, kMaxWordLength + 1> buffer{};
  std::copy(word.begin(), word.end(), buffer.begin());
  if (rules_ != nullptr) {
    if (rules_->IsStopWordW(buffer.data()) != 0) return false;
    rules_->ApplyCharacterTranslationW(buffer.data());
  }
  stored.assign(buffer.data());
  return !stored.empty();
}

int32_t CWordCutter::CutText(std::string_view text,
                             const std::function<void(const std::string&)>& on_word) const {
  int32_t count = 0;
  // Reused for every word; the callback sees it only by reference for the length of its call.
  std::string stored;
  ForEachPiece<char>(text, separators_, [&](std::string_view piece) {
    if (!ProcessWord(piece, stored)) return;
    ++count;
    on_word(stored);
  });
  return count;
}

int32_t CWordCutter::CutTextW(std::u16string_view text,
                              const std::function<void(const std::u16string&)>& on_word) const {
  int32_t count = 0;
  std::u16string stored;
  ForEachPiece<char16_t>(text, separators_wide_, [&](std::u16string_view piece) {
    if (!ProcessWordW(piece, stored)) return;
    ++count;
    on_word(stored);
  });
  return count;
}
