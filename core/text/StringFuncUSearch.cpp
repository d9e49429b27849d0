/*
 * Computes the Levenshtein distance of two UTF-16 words one table row at a time, and scales it by
 * their total length into a percentage.
 */
#include "core/text/StringFuncUSearch.h"

#include <algorithm>
#include <vector>

int32_t EditDistanceW(std::u16string_view a, std::u16string_view b) {
  // One row of the Levenshtein table at a time.
  std::vector<int32_t> row(b.size() + 1);
  for (size_t col = 0; col <= b.size(); ++col) row[col] = static_cast<int32_t>(col);
  for (size_t a_pos = 1; a_pos <= a.size(); ++a_pos) {
    int32_t diagonal = row[0];
    row[0] = static_cast<int32_t>(a_pos);
    for (size_t b_pos = 1; b_pos <= b.size(); ++b_pos) {
      const int32_t above = row[b_pos];
      const int32_t substitute = diagonal + (a[a_pos - 1] == b[b_pos - 1] ? 0 : 1);
      row[b_pos] = std::min({above + 1, row[b_pos - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

int32_t SimilarityW(std::u16string_view a, std::u16string_view b) {
  const size_t lengths = a.size() + b.size();
  if (lengths == 0) return 0;  // two empty words are equal
  // Integer division rounds down: kitten and sitting are 3 edits over 13 characters, so 300 / 13
  // gives 23; equal words give 0.
  return static_cast<int32_t>(EditDistanceW(a, b) * 100 / static_cast<int32_t>(lengths));
}
