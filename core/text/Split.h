// The "Split" unit: the split form of one search pattern word, which decides
// how the search engine looks the word up: exactly, as a prefix range, or by
// a wildcard scan of the findex's words. WildcardMatchW matches words
// against it.
//
// A pattern is cut at its unescaped wildcards into at most kMaxPieces
// literal pieces. "*" stands for any run of characters, and the pieces
// around it may stand at any of their occurrences ("FI*ER" matches
// FILEROLLER); "?" stands for exactly one character, also beside a "*"
// ("CA??" matches CART, not CA or CAT; "CA*??" asks for at least two
// characters behind CA). A run of wildcards holding a "*" keeps its "?"
// count in markCount (trailingMarkCount for the last run), so that a
// prefix lookup (quick) serves only a pattern that asks for nothing behind
// its one piece.
// A backslash makes the next "*", "?" or "#" literal and is otherwise
// dropped. A plain value type; any thread. SplitW raises CValueException
// ("Too many words", method "CSplit::SplitW") for more than 10 pieces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Value.h"

// Kinds of a piece: what stands before it.
inline constexpr int16_t kPieceAfterStar = 1;   // a wildcard run holding a '*'
inline constexpr int16_t kPieceAfterMarks = 2;  // a run of '?' only
inline constexpr int16_t kPieceLiteral = 3;     // piece 0 at the very start

// Results of WildcardMatchW.
inline constexpr int kMatchNoneLater = 0;  // no later word in key order can match
inline constexpr int kMatchYes = 1;
inline constexpr int kMatchNo = 2;         // a later word may match

struct CSplit {
  static constexpr int kMaxPieces = 10;
  static constexpr size_t kMaxPieceLength = 199;

  // Fills the split form of pattern (upper case, at most 199 characters).
  void SplitW(std::u16string_view pattern);

  int16_t trailingStar = 0;
  int16_t trailingMarks = 0;
  int16_t trailingMarkCount = 0;
  std::array<std::u16string, kMaxPieces> pieces;
  std::array<int16_t, kMaxPieces> pieceKind{};
  std::array<int16_t, kMaxPieces> markCount{};
  int16_t pieceCount = 0;
  int16_t quick = 0;
};

// Cuts the literal text before the next unescaped wildcard off rest
// together with the wildcard run behind it; returns '*' when the run holds
// one, else '?', and 0 (rest unchanged) when no wildcard follows. piece is
// a part of rest as it was.
char16_t NextPieceW(std::u16string_view& rest, std::u16string_view& piece, int32_t& runLength);
// kMatchYes, kMatchNo or kMatchNoneLater for an upper-case word.
int WildcardMatchW(std::u16string_view word, const CSplit& split);
