// CWordCutter is the one word pipeline of the system: the findex builder,
// the flex-data indexer and the search engine all cut and normalise words
// through it, so that a word the index stores is the word a search asks for.
//
// A text is cut at every character of the separator set (runs of separators
// give no word). Each piece then goes through these steps:
//   1. only its first 199 characters are kept;
//   2. it is upper-cased with the code page's table (core/CodePage) and
//      loses every leading and trailing blank (blank, tab, line feed and
//      carriage return: kWordBlanks);
//   3. an empty word, or a stop word of the group, is dropped: it takes no
//      position in the caller's count;
//   4. the group's character translations (lang.txt) are applied;
//   5. 8-bit words are stemmed when stemming is on; wide words never are;
//   6. a word that translation left empty is dropped as in step 3.
// What survives is the stored (or searched) form of the word.
//
// 8-bit words of text read as UTF-16 (CutTextAsRead) are cut before they
// are converted to the code page, at every character of the separator set,
// those that the code page lacks too (8-bit text that the code page holds
// whole cannot contain them): a character that the code page lacks and
// that does not separate becomes "?" inside its word, whether or not "?"
// separates, as the search reads such a word (a "?" in a search word
// stands for one character).
//
// The group's rules are borrowed and must outlive the cutter; without rules
// there are no stop words and no translations. The cutter keeps no state
// between calls apart from what it was built with; one thread at a time
// (the rules are not thread-safe). It raises what the rules raise
// (CGlobalRulesException) and what on_word raises.
//
// The 8-bit path is the hot loop of a findex build: it finds separators
// through a 256-entry table, upper-cases through the code page's table,
// asks the rules' 8-bit stop-word set only where there are stop words, and
// works in a buffer on the stack (or, with CutTextInPlace, in the caller's
// memory), which on_word sees as a std::string_view: words cost no copy and
// no heap allocation of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/CodePage.h"

class CGlobalRules;

class CWordCutter {
 public:
  // The longest word kept; longer pieces are cut to their first characters.
  static constexpr size_t kMaxWordLength = 199;

  // separators: the set of separator characters as UTF-16; its 8-bit form
  // (Separators()) holds the characters that the code page can represent,
  // which are all that 8-bit text can contain.
  CWordCutter(CGlobalRules* rules, std::u16string_view separators, bool stemming);
  CWordCutter(const CWordCutter&) = delete;
  CWordCutter& operator=(const CWordCutter&) = delete;

  // Optional trace of every word before the stop-word test ("Processing
  // word: %s", 8-bit words only) at the given location; flag 0 is off.
  void SetTrace(int32_t flag, std::string_view location);

  // Cuts text and calls on_word with the stored form of each kept word, in
  // order: on_word(std::string_view) where it takes one, otherwise
  // on_word(const std::string&); the text it gets lives until on_word
  // returns. Returns the number of words passed on.
  template <class OnWord>
  int32_t CutText(std::string_view text, OnWord&& on_word) const;
  // As CutText, each piece worked in the memory that room() returns (char*,
  // at least kWordRoom bytes; asked for again for each piece), so that the
  // word that on_word(std::string_view) gets lies at its start: the caller
  // keeps a word where it was cut, without a copy.
  static constexpr size_t kWordRoom = kMaxWordLength + 1;
  template <class Room, class OnWord>
  int32_t CutTextInPlace(std::string_view text, Room&& room, OnWord&& on_word) const;
  // As CutText, with on_word(const std::u16string&).
  template <class OnWord>
  int32_t CutTextW(std::u16string_view text, OnWord&& on_word) const;
  // The 8-bit words of UTF-16 text as it was read, for text that the code
  // page may not hold whole: the text is cut at every separator (those
  // that the code page lacks included), and only then is each piece
  // converted to the code page, so that the "?" standing for a character
  // the code page lacks is part of its word and never separates; each
  // piece then goes through steps 1 to 6 of an 8-bit word. A text that the
  // code page holds gives the words that CutText gives for its 8-bit form.
  // on_word(const std::string&), as CutText.
  template <class OnWord>
  int32_t CutTextAsRead(std::u16string_view text, OnWord&& on_word) const;

  // One piece through steps 1 to 6: false when it is dropped, else true
  // with its stored form in stored.
  bool ProcessWord(std::string_view piece, std::string& stored) const;
  bool ProcessWordW(std::u16string_view piece, std::u16string& stored) const;

  bool Stemming() const { return stemming_; }
  const std::string& Separators() const { return separators_; }
  const std::u16string& SeparatorsW() const { return separators_wide_; }

 private:
  bool IsSeparator(char c) const { return is_separator_[static_cast<unsigned char>(c)]; }
  char Upper(char c) const { return (*upper_)[static_cast<unsigned char>(c)]; }
  // A buffer that the steps work in: a word and its terminating NUL.
  using CWordBuffer = std::array<char, kWordRoom>;
  // Steps 2 to 6 for the piece whose first characters (step 1), upper-cased,
  // are the first length bytes of buffer (kWordRoom bytes); may_hold_nul:
  // false when none of them is NUL. Returns the stored form's length in
  // buffer, 0 when it is dropped.
  size_t FinishWord(char* buffer, size_t length, bool may_hold_nul) const;
  // The next piece of text at or after pos, cut at the characters of
  // separators: false when none is left; else true with the piece, and pos
  // just behind it.
  static bool NextPieceW(std::u16string_view text, std::u16string_view separators, size_t& pos,
                         std::u16string_view& piece);
  // Cuts text at separators and hands each piece that finish(piece, stored)
  // keeps to on_word as stored; the number of words handed on.
  template <class Stored, class Finish, class OnWord>
  static int32_t CutPiecesW(std::u16string_view text, std::u16string_view separators,
                            Finish&& finish, OnWord&& on_word);
  // Sets plain_ from the rules, the stemming and the trace.
  void UpdatePlain();
  // The number of bytes from piece on, at most 16 and 16 to read, that are
  // ASCII letters and digits; puts them upper-cased at out (16 bytes
  // written). Requires alnum_as_ascii_.
  static size_t CutAsciiRun(const char* piece, char* out);

  CGlobalRules* rules_;
  std::string separators_;
  // is_separator_[b]: whether the byte b is in separators_.
  std::array<bool, 256> is_separator_{};
  // The code page's upper-case table; cut_: the same with 0 for the
  // separators and for the bytes that upper-case to a blank of kWordBlanks
  // (and NUL),
  // which is own_cut_ or, without separators, a table shared by all
  // cutters (a cutter of single words is made at no cost of a table).
  const std::array<char, 256>* upper_;
  const std::array<char, 256>* cut_;
  std::array<char, 256> own_cut_;
  std::u16string separators_wide_;
  bool stemming_;
  // Whether cut_ maps every ASCII letter and digit as ASCII does (a to z
  // to A to Z, the others to themselves), none of them a separator: then
  // runs of them are cut and cased 16 bytes at a time (CutAsciiRun).
  bool alnum_as_ascii_ = false;
  // Whether no stop word, translation, stemming or trace applies to 8-bit
  // words.
  bool plain_ = false;
  int32_t trace_flag_ = 0;
  std::string trace_location_;
};

template <class OnWord>
int32_t CWordCutter::CutText(std::string_view text, OnWord&& on_word) const {
  CWordBuffer buffer;
  if constexpr (std::is_invocable_v<OnWord&, std::string_view>) {
    return CutTextInPlace(text, [&buffer] { return buffer.data(); }, on_word);
  } else {
    std::string stored;
    return CutTextInPlace(text, [&buffer] { return buffer.data(); },
                          [&](std::string_view word) {
                            stored.assign(word);
                            on_word(static_cast<const std::string&>(stored));
                          });
  }
}

template <class Room, class OnWord>
int32_t CWordCutter::CutTextInPlace(std::string_view text, Room&& room, OnWord&& on_word) const {
  int32_t count = 0;
  const size_t size = text.size();
  size_t pos = 0;
  for (;;) {
    while (pos < size && IsSeparator(text[pos])) ++pos;
    if (pos == size) break;
    // The piece is found and, to step 1, upper-cased in one pass: cut_ is
    // 0 for a separator, a blank and NUL only (the table is read through a
    // local: a store to buffer could change any member for the compiler).
    const std::array<char, 256>& cut = *cut_;
    char* const buffer = room();
    const char* const piece = text.data() + pos;
    const size_t limit = std::min(size - pos, kMaxWordLength);
    size_t length = 0;
    // Whether the piece holds a blank (of kWordBlanks) or NUL.
    bool unusual = false;
    for (; length < limit; ++length) {
#if defined(__SSE2__)
      // Letters and digits go 16 at a time while 16 bytes of the piece's
      // limit are left; the byte after them takes the table's way.
      if (alnum_as_ascii_ && limit - length >= 16) {
        const size_t run = CutAsciiRun(piece + length, buffer + length);
        length += run;
        if (run == 16) {
          --length;  // the loop's step
          continue;
        }
        if (length == limit) break;
      }
#endif
      const char c = piece[length];
      char upper = cut[static_cast<unsigned char>(c)];
      if (upper == '\0') {
        if (IsSeparator(c)) break;
        unusual = true;
        upper = Upper(c);
      }
      buffer[length] = upper;
    }
    pos += length;
    if (length < limit) {
      ++pos;  // the separator that ended the piece
    } else if (length == kMaxWordLength) {
      // The rest of a longer piece is dropped (a NUL in it ends nothing).
      while (pos < size && !IsSeparator(text[pos])) ++pos;
    }
    // Steps 2 to 6 change nothing in a piece without NUL or blank where
    // the rules and the stemmer are off.
    const size_t stored_length =
        plain_ && !unusual ? length : FinishWord(buffer, length, unusual);
    if (stored_length == 0) continue;
    ++count;
    on_word(std::string_view(buffer, stored_length));
  }
  return count;
}

#if defined(__SSE2__)
inline size_t CWordCutter::CutAsciiRun(const char* piece, char* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece));
  // Signed compares: bytes from 0x80 on are negative and fall outside.
  const auto within = [&bytes](char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  const __m128i lower = within('a', 'z');
  const __m128i alnum = _mm_or_si128(_mm_or_si128(lower, within('A', 'Z')), within('0', '9'));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_sub_epi8(bytes, _mm_and_si128(lower, _mm_set1_epi8(0x20))));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(alnum));
  return static_cast<size_t>(__builtin_ctz(~mask | 0x10000U));
}
#endif

template <class Stored, class Finish, class OnWord>
int32_t CWordCutter::CutPiecesW(std::u16string_view text, std::u16string_view separators,
                                Finish&& finish, OnWord&& on_word) {
  int32_t count = 0;
  Stored stored;
  size_t pos = 0;
  std::u16string_view piece;
  while (NextPieceW(text, separators, pos, piece)) {
    if (!finish(piece, stored)) continue;
    ++count;
    on_word(static_cast<const Stored&>(stored));
  }
  return count;
}

template <class OnWord>
int32_t CWordCutter::CutTextW(std::u16string_view text, OnWord&& on_word) const {
  return CutPiecesW<std::u16string>(
      text, separators_wide_,
      [this](std::u16string_view piece, std::u16string& stored) {
        return ProcessWordW(piece, stored);
      },
      on_word);
}

template <class OnWord>
int32_t CWordCutter::CutTextAsRead(std::u16string_view text, OnWord&& on_word) const {
  return CutPiecesW<std::string>(
      text, separators_wide_,
      [this](std::u16string_view piece, std::string& stored) {
        return ProcessWord(WideToAnsi(piece), stored);
      },
      on_word);
}
