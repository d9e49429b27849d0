#include "core/text/WordCutter.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "core/text/GlobalRules.h"
#include "core/STDFUN.h"
#include "core/text/Stemmer.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "platform/CodePage.h"

namespace {

// The code page's upper-case table, read once from platform/CodePage.
const std::array<char, 256>& UpperTable() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> upper{};
    for (size_t byte = 0; byte < upper.size(); ++byte) {
      upper[byte] = AnsiUpper(static_cast<char>(byte));
      assert(byte == 0 || upper[byte] != '\0');  // only NUL is 0 upper-cased
    }
    return upper;
  }();
  return table;
}

bool IsWordBlank(char c) { return kWordBlanks.find(c) != std::string_view::npos; }

// The upper-case table with 0 for the bytes that upper-case to a blank (one
// of kWordBlanks): the cut table of a cutter without separators.
const std::array<char, 256>& CutTable() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> cut = UpperTable();
    for (char& upper : cut) {
      if (IsWordBlank(upper)) upper = '\0';
    }
    return cut;
  }();
  return table;
}

}  // namespace

CWordCutter::CWordCutter(CGlobalRules* rules, std::u16string_view separators, bool stemming)
    : rules_(rules),
      upper_(&UpperTable()),
      cut_(&CutTable()),
      separators_wide_(separators),
      stemming_(stemming) {
  if (!separators.empty()) {
    own_cut_ = CutTable();
    cut_ = &own_cut_;
  }
  for (char16_t c : separators) {
    const char narrow = WideToAnsiChar(c);
    // A character the code page lacks would turn into "?"; 8-bit text
    // never holds it (text read as UTF-16 is cut at it: CutTextAsRead).
    if (narrow == '?' && c != u'?') continue;
    if (separators_.find(narrow) == std::string::npos) separators_.push_back(narrow);
    is_separator_[static_cast<unsigned char>(narrow)] = true;
    own_cut_[static_cast<unsigned char>(narrow)] = '\0';
  }
  alnum_as_ascii_ = true;
  for (int byte = '0'; byte <= 'z'; ++byte) {
    const bool lower = byte >= 'a' && byte <= 'z';
    if (!lower && !(byte >= 'A' && byte <= 'Z') && !(byte >= '0' && byte <= '9')) continue;
    const char expected = static_cast<char>(lower ? byte - 0x20 : byte);
    if ((*cut_)[static_cast<size_t>(byte)] != expected) alnum_as_ascii_ = false;
  }
  UpdatePlain();
}

void CWordCutter::SetTrace(int32_t flag, std::string_view location) {
  trace_flag_ = flag;
  trace_location_ = location;
  UpdatePlain();
}

void CWordCutter::UpdatePlain() {
  plain_ = trace_flag_ == 0 && !stemming_ &&
           (rules_ == nullptr || (rules_->StopWordCount() == 0 && rules_->PairCount() == 0));
}

bool CWordCutter::ProcessWord(std::string_view piece, std::string& stored) const {
  piece = piece.substr(0, kMaxWordLength);
  CWordBuffer buffer;
  bool has_nul = false;
  for (size_t at = 0; at < piece.size(); ++at) {
    has_nul |= piece[at] == '\0';
    buffer[at] = Upper(piece[at]);
  }
  const size_t length = FinishWord(buffer.data(), piece.size(), has_nul);
  if (length == 0) return false;
  stored.assign(buffer.data(), length);
  return true;
}

size_t CWordCutter::FinishWord(char* buffer, size_t length, bool may_hold_nul) const {
  // The rules and the stemmer work on terminated buffers of 200 bytes; a
  // translation never makes a word longer than the rules' longest text.
  // Leading and trailing blanks go.
  size_t first = 0;
  while (first < length && IsWordBlank(buffer[first])) ++first;
  if (first > 0) {
    std::memmove(buffer, buffer + first, length - first);
    length -= first;
  }
  while (length > 0 && IsWordBlank(buffer[length - 1])) --length;
  const std::string_view word(buffer, length);
  if (trace_flag_ != 0) WriteTrace(trace_flag_, trace_location_, "Processing word: %s", word);
  if (word.empty()) return 0;
  buffer[length] = '\0';
  // A NUL byte ends the word for the rules and the stemmer.
  if (const void* nul = may_hold_nul ? std::memchr(buffer, '\0', length) : nullptr) {
    length = static_cast<size_t>(static_cast<const char*>(nul) - buffer);
  }
  if (rules_ != nullptr) {
    if (rules_->IsStopWord(std::string_view(buffer, length))) return 0;
    if (rules_->PairCount() > 0) {
      rules_->ApplyCharacterTranslation(buffer);
      length = std::strlen(buffer);
    }
  }
  if (stemming_) {
    CStemmer().Stem(buffer);
    length = std::strlen(buffer);
  }
  return length;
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

bool CWordCutter::NextPieceW(std::u16string_view text, std::u16string_view separators,
                             size_t& pos, std::u16string_view& piece) {
  const size_t start = text.find_first_not_of(separators, pos);
  if (start == std::u16string_view::npos) {
    pos = text.size();
    return false;
  }
  size_t end = text.find_first_of(separators, start);
  if (end == std::u16string_view::npos) end = text.size();
  piece = text.substr(start, end - start);
  pos = end;
  return true;
}
