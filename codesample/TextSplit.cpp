/*
 * Cuts a text in passes, one per separator of the set, and each pass turns the list of pieces into
 * a finer one through CutAt. Only after the last pass are the pieces copied into cSplitItem
 * records with empty keys. The lookup and removal members work on that stored vector with 1-based
 * positions and throw std::out_of_range when nothing matches.
 */
#include "codesample/TextSplit.h"

#include <stdexcept>
#include <utility>

namespace {

// A piece while the text is being cut. An empty part that must survive the
// later cuts carries empty_part; an unflagged empty text gives no parts.
struct Piece {
  std::u16string text;
  std::u16string separator;
  bool empty_part = false;
};

using Pieces = std::vector<Piece>;

// Example at ",": the piece "a,,b" becomes "a" (","), a flagged empty piece (","), and "b", which
// takes the separator the whole piece had. At a blank, "  a " gives only "a".
Pieces CutAt(const Pieces& pieces, std::u16string_view separator) {
  const bool blank = separator == u" ";
  Pieces cut;
  for (const Piece& piece : pieces) {
    const size_t first_part = cut.size();
    // Flagged empties from earlier passes are kept as they are, so a later separator cannot drop
    // them.
    if (piece.empty_part) {
      cut.push_back(piece);
      continue;
    }
    if (piece.text.empty()) continue;
    size_t start = 0;
    while (true) {
      const size_t at = piece.text.find(separator, start);
      const size_t end = at == std::u16string::npos ? piece.text.size() : at;
      if (end > start) {
        cut.push_back({piece.text.substr(start, end - start), std::u16string(separator), false});
      } else if (!blank) {
        // An empty part between two separators or at an end survives only when the separator is
        // not a blank, and it is flagged so that the next pass keeps it.
        cut.push_back({u"", std::u16string(separator), true});
      }
      if (at == std::u16string::npos) break;
      start = at + separator.size();
    }
    // The last part of this piece is followed by what followed the piece.
    if (cut.size() > first_part) cut.back().separator = piece.separator;
  }
  return cut;
}

}  // namespace

cSplitItem& cSplit::Add(std::u16string_view mstrSeparator, std::u16string_view mstrItem,
                        std::u16string_view sKey) {
  return mcolItems.emplace_back(cSplitItem{std::u16string(mstrItem),
                                           std::u16string(mstrSeparator), std::u16string(sKey)});
}

const cSplitItem& cSplit::Item(size_t position) const {
  if (position < 1 || position > mcolItems.size()) {
    throw std::out_of_range("No piece at position " + std::to_string(position));
  }
  return mcolItems[position - 1];
}

const cSplitItem& cSplit::Item(std::u16string_view key) const { return *FindKey(key); }

void cSplit::Remove(size_t position) {
  // Called only to throw for a position outside 1..Count before the erase.
  Item(position);
  mcolItems.erase(mcolItems.begin() + static_cast<std::ptrdiff_t>(position - 1));
}

void cSplit::Remove(std::u16string_view key) { mcolItems.erase(FindKey(key)); }

cSplit::Collection::const_iterator cSplit::FindKey(std::u16string_view key) const {
  for (auto it = mcolItems.begin(); it != mcolItems.end(); ++it) {
    // An empty key matches nothing, so items added without a key can never be found by key.
    if (!key.empty() && it->key_ == key) return it;
  }
  throw std::out_of_range("No piece with that key");
}

void cSplit::SplitString(std::u16string_view strText, std::u16string_view strSeparators) {
  Pieces pieces;
  if (!strText.empty()) pieces.push_back({std::u16string(strText), u"", false});
  for (size_t pos = 0; pos < strSeparators.size(); ++pos) {
    // CR LF is taken as one two-character separator and its LF is skipped, so LF alone cuts only
    // where it also stands on its own in the set.
    if (strSeparators.substr(pos, 2) == u"\r\n") {
      pieces = CutAt(pieces, u"\r\n");
      ++pos;
    } else {
      pieces = CutAt(pieces, strSeparators.substr(pos, 1));
    }
  }
  Collection items;
  items.reserve(pieces.size());
  for (Piece& piece : pieces) {
    items.push_back({std::move(piece.text), std::move(piece.separator), u""});
  }
  mcolItems = std::move(items);
}
