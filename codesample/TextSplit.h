// cSplit cuts a text into pieces at any of a set of separator characters
// and keeps, with every piece, the separator that followed it, so that the
// text can be put together again piece by piece: each piece followed by its
// separator, in order. The script colouring cuts a script into lines at
// CR LF and each line into tokens with it.
//
// Cutting rules (SplitString):
// - every character of the separator set is a separator of its own, except
//   that CR LF in the set is one separator of two characters; the set is
//   applied in its order, each separator cutting every piece made so far;
// - empty parts at a blank are dropped, so runs of blanks act as one and
//   leading and trailing blanks vanish; other empty parts (between two
//   separators that are not both blanks, or at either end of the text)
//   are kept as empty pieces;
// - an empty text gives no pieces, and so does a text of blanks only cut at
//   a blank.
// An empty piece is told apart from an empty remainder while cutting by a
// flag, never by a marker text, so every text of the input comes out as it
// stands.
//
// A cSplit owns its pieces. Item and Remove throw std::out_of_range for a
// position outside 1..Count or an unknown key. One thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct cSplitItem {
  std::u16string mstrItem;       // the piece
  std::u16string mstrSeparator;  // the separator that followed it; "" for the last
  std::u16string key_;           // the key given to Add; "" for none

  bool operator==(const cSplitItem& other) const {
    return mstrItem == other.mstrItem && mstrSeparator == other.mstrSeparator;
  }
};

class cSplit {
 public:
  using Collection = std::vector<cSplitItem>;

  // The pieces themselves, in text order.
  Collection& GetCollection() { return mcolItems; }
  const Collection& GetCollection() const { return mcolItems; }
  // Appends a piece (under key when that is not empty) and returns it.
  cSplitItem& Add(std::u16string_view mstrSeparator, std::u16string_view mstrItem,
                  std::u16string_view sKey = {});
  // The piece at a 1-based position, or the first one with a key.
  const cSplitItem& Item(size_t position) const;
  const cSplitItem& Item(std::u16string_view key) const;
  size_t Count() const { return mcolItems.size(); }
  void Remove(size_t position);
  void Remove(std::u16string_view key);
  Collection::const_iterator begin() const { return mcolItems.begin(); }
  Collection::const_iterator end() const { return mcolItems.end(); }

  // Replaces the pieces by those of strText cut at the characters of
  // strSeparators (rules above).
  void SplitString(std::u16string_view strText, std::u16string_view strSeparators);

 private:
  Collection::const_iterator FindKey(std::u16string_view key) const;

  Collection mcolItems;
};
