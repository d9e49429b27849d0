#include "core/text/Split.h"

#include <algorithm>

namespace {

bool IsWildcard(char16_t c) { return c == u'*' || c == u'?'; }

// Writes piece into out without its backslashes: a backslash before '*',
// '?' or '#' leaves that character alone; any other is removed too.
void Unescape(std::u16string_view piece, std::u16string& out) {
  out.clear();
  // The runs between backslashes, each at once.
  for (size_t pos = 0; pos < piece.size();) {
    size_t end = piece.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = piece.size();
    out.append(piece.data() + pos, end - pos);
    pos = end + 1;
  }
}

}  // namespace

char16_t NextPieceW(std::u16string_view& rest, std::u16string_view& piece, int32_t& runLength) {
  piece = {};
  runLength = 0;
  size_t pos = 0;
  while (pos < rest.size() && !(IsWildcard(rest[pos]) && (pos == 0 || rest[pos - 1] != u'\\'))) {
    ++pos;
  }
  if (pos == rest.size()) return 0;
  size_t run_end = pos;
  bool holds_star = false;
  while (run_end < rest.size() && IsWildcard(rest[run_end])) {
    holds_star = holds_star || rest[run_end] == u'*';
    ++run_end;
  }
  piece = rest.substr(0, pos);
  runLength = static_cast<int32_t>(run_end - pos);
  rest.remove_prefix(run_end);
  return holds_star ? u'*' : u'?';
}

void CSplit::SplitW(std::u16string_view pattern) {
  // Back to an empty split; the pieces keep their room.
  trailingStar = 0;
  trailingMarks = 0;
  trailingMarkCount = 0;
  for (std::u16string& piece : pieces) piece.clear();
  pieceKind.fill(0);
  markCount.fill(0);
  pieceCount = 0;
  quick = 0;
  // The pattern's first characters, with room for one more.
  std::array<char16_t, kMaxPieceLength + 1> room;
  const std::u16string_view given = pattern.substr(0, kMaxPieceLength);
  std::copy(given.begin(), given.end(), room.begin());
  size_t size = given.size();
  std::u16string_view copy(room.data(), size);
  // The last run of unescaped wildcards: its "?" count and whether it
  // holds a "*". Its "?" each ask for one character, wherever the "*"
  // stands in the run.
  int16_t marks = 0;
  bool star = false;
  for (size_t end = copy.size(); end > 0; --end) {
    const char16_t c = copy[end - 1];
    const bool escaped = end >= 2 && copy[end - 2] == u'\\';
    if (escaped || !IsWildcard(c)) break;
    if (c == u'*') {
      star = true;
    } else {
      ++marks;
    }
  }
  if (star) {
    trailingStar = 1;
    trailingMarkCount = marks;
  } else if (marks > 0) {
    trailingMarks = 1;
    trailingMarkCount = marks;
  } else if (!copy.empty()) {
    room[size++] = u'*';  // so that the last literal piece ends at a wildcard
    copy = std::u16string_view(room.data(), size);
  }
  if (!copy.empty() && copy[0] == u'*') {
    pieceKind[0] = kPieceAfterStar;
  } else if (!copy.empty() && copy[0] == u'?') {
    pieceKind[0] = kPieceAfterMarks;
    markCount[0] = static_cast<int16_t>(copy.find_first_not_of(u'?') == std::u16string::npos
                                            ? copy.size()
                                            : copy.find_first_not_of(u'?'));
  } else {
    pieceKind[0] = kPieceLiteral;
  }
  int16_t next_kind = pieceKind[0];
  int16_t next_marks = markCount[0];
  std::u16string_view piece;
  int32_t run_length = 0;
  while (true) {
    const std::u16string_view before = copy;
    const char16_t ender = NextPieceW(copy, piece, run_length);
    if (ender == 0) break;
    if (!piece.empty()) {
      if (pieceCount == kMaxPieces) {
        throw CValueException("Too many words", "CSplit::SplitW", nullptr);
      }
      Unescape(piece, pieces[pieceCount]);
      pieceKind[pieceCount] = next_kind;
      markCount[pieceCount] = next_marks;
      ++pieceCount;
    }
    const std::u16string_view run = before.substr(piece.size(), static_cast<size_t>(run_length));
    next_kind = ender == u'*' ? kPieceAfterStar : kPieceAfterMarks;
    next_marks = static_cast<int16_t>(std::count(run.begin(), run.end(), u'?'));
  }
  // A prefix lookup finds every word that begins with the one piece; it
  // serves only when nothing behind the piece asks for a character.
  quick = pieceCount == 1 && pieceKind[0] == kPieceLiteral && trailingMarks == 0 &&
                  trailingMarkCount == 0
              ? 1
              : 0;
}

namespace {

constexpr size_t kNone = std::u16string_view::npos;

bool IsLeadSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsTrailSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The position count characters on from at in word, a surrogate pair
// counting as one character; kNone when the word ends before.
size_t Advance(std::u16string_view word, size_t at, size_t count) {
  for (; count > 0; --count) {
    if (at >= word.size()) return kNone;
    at += IsLeadSurrogate(word[at]) && at + 1 < word.size() && IsTrailSurrogate(word[at + 1])
              ? 2
              : 1;
  }
  return at;
}

// Whether piece stands in word at position at.
bool PieceAt(std::u16string_view word, std::u16string_view piece, size_t at) {
  return at <= word.size() && word.size() - at >= piece.size() &&
         word.compare(at, piece.size(), piece) == 0;
}

// Pieces first to last - 1 of split form one stretch: piece first, then
// each further piece exactly its "?" count of characters further on. The
// end of the stretch when piece first stands at position at, else kNone.
size_t StretchEnd(std::u16string_view word, const CSplit& split, int first, int last,
                  size_t at) {
  if (!PieceAt(word, split.pieces[first], at)) return kNone;
  size_t pos = at + split.pieces[first].size();
  for (int piece_no = first + 1; piece_no < last; ++piece_no) {
    pos = Advance(word, pos, static_cast<size_t>(split.markCount[piece_no]));
    if (pos == kNone || !PieceAt(word, split.pieces[piece_no], pos)) return kNone;
    pos += split.pieces[piece_no].size();
  }
  return pos;
}

}  // namespace

// Each "*" run starts a stretch of pieces joined by "?" runs. A stretch in
// the middle is taken at its leftmost place: any later place leaves less
// of the word for what follows, so nothing is missed. The last stretch of
// a pattern that does not end with "*" must end, with the trailing "?",
// at the word's end. Every "?" is one character: a surrogate pair counts
// once.
int WildcardMatchW(std::u16string_view word, const CSplit& split) {
  size_t pos = 0;
  int piece_no = 0;
  if (split.pieceCount > 0 && split.pieceKind[0] == kPieceLiteral) {
    const std::u16string& first = split.pieces[0];
    if (word.substr(0, first.size()) != first) {
      return word < std::u16string_view(first) ? kMatchNo : kMatchNoneLater;
    }
    pos = first.size();
    piece_no = 1;
  }
  const size_t tail = static_cast<size_t>(split.trailingMarkCount);
  const bool open_end = split.trailingStar != 0;
  while (piece_no < split.pieceCount) {
    const size_t least = Advance(word, pos, static_cast<size_t>(split.markCount[piece_no]));
    if (least == kNone) return kMatchNo;
    if (split.pieceKind[piece_no] != kPieceAfterStar) {
      if (!PieceAt(word, split.pieces[piece_no], least)) return kMatchNo;
      pos = least + split.pieces[piece_no].size();
      ++piece_no;
      continue;
    }
    int last = piece_no + 1;
    while (last < split.pieceCount && split.pieceKind[last] != kPieceAfterStar) ++last;
    // The last stretch of a closed pattern ends with the word: the first
    // place where it does (there is at most one, but pieces may overlap).
    const bool at_end = last == split.pieceCount && !open_end;
    size_t end = kNone;
    const std::u16string& lead = split.pieces[piece_no];
    for (size_t at = word.find(lead, least); at != kNone && end == kNone;
         at = word.find(lead, at + 1)) {
      end = StretchEnd(word, split, piece_no, last, at);
      if (at_end && end != kNone && Advance(word, end, tail) != word.size()) end = kNone;
    }
    if (end == kNone) return kMatchNo;
    pos = end;
    piece_no = last;
  }
  const size_t after = Advance(word, pos, tail);
  if (after == kNone) return kMatchNo;
  return open_end || after == word.size() ? kMatchYes : kMatchNo;
}
