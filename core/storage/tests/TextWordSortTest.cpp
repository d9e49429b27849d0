// The text sort against a plain stable sort of the same entries, for
// segments from one entry (every entry spilled, segment files merged into
// one whenever 32 wait) to all entries in memory. The words share long
// prefixes, end on and around the eight-byte boundary, use bytes above
// 0x7F, and their row keys come out of order, so segments overlap in keys.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/storage/TextWordSort.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/tests/support/InstallFolder.h"
#include "core/tests/support/Thrown.h"
#include "errors/Exception.h"
#include "platform/CodePage.h"

namespace {

using testing::HasSubstr;

struct CEntry {
  std::string word;
  std::array<int32_t, 3> items;  // row key, weight, position
  bool operator==(const CEntry& other) const {
    return word == other.word && items == other.items;
  }
};

std::vector<CEntry> MakeEntries(int32_t count = 3000) {
  const std::vector<std::string> words = {
      "A", "AB", "ABCDEFGG", "ABCDEFGH", "ABCDEFGHI", "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPR",
      "\xE9T\xC9", "\xE9T", "Z", std::string(24, 'Z'), std::string(199, 'Q')};
  std::mt19937 random(7);
  std::vector<CEntry> entries;
  for (int32_t i = 0; i < count; ++i) {
    entries.push_back({words[random() % words.size()], {(i * 7919) % 1013 - 500, i % 5, i}});
  }
  return entries;
}

class TextWordSortTest : public testing::Test {
 protected:
  void SetUp() override { install_.MakeGroup("PUBLIC"); }

  std::string WorkData() const { return install_.Data() + "PUBLIC/WorkData"; }
  size_t WorkFiles() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(WorkData()),
                                             std::filesystem::directory_iterator()));
  }

  // The entries through a sort of segment_entries, each word's rows read
  // piece_rows at a time but only the first rows_read of them; in_place:
  // the entries' words put where the sort makes room, as a cutter does,
  // seven entries to a text. A failure of the sort is a test failure that
  // shows its text (a CException is no std::exception, so the test
  // framework would say only "Unknown C++ exception"), and gives no entries.
  std::vector<CEntry> Sorted(const std::vector<CEntry>& entries, int32_t segment_entries,
                             int32_t piece_rows = 5, size_t rows_read = SIZE_MAX,
                             size_t segment_bytes = CTextWordSort::kSegmentBytes,
                             bool in_place = false) {
    try {
      return SortedOrThrown(entries, segment_entries, piece_rows, rows_read, segment_bytes,
                            in_place);
    } catch (CException& failure) {
      ADD_FAILURE() << "the sort failed: " << WideToUtf8(failure.GetErrorString(200));
      return {};
    }
  }

  std::vector<CEntry> SortedOrThrown(const std::vector<CEntry>& entries, int32_t segment_entries,
                                     int32_t piece_rows, size_t rows_read, size_t segment_bytes,
                                     bool in_place) {
    CTextWordSort sort(settings_, 3, segment_entries, segment_bytes);
    for (size_t at = 0; at < entries.size(); at += in_place ? 7 : 1) {
      if (!in_place) {
        sort.Add(entries[at].word, entries[at].items.data());
        continue;
      }
      CTextWordSort::CInPlace text(sort);
      for (size_t next = at; next < std::min(at + 7, entries.size()); ++next) {
        const std::string& word = entries[next].word;
        std::copy(word.begin(), word.end(), text.Room(word.size()));
        text.Add(word.size(), entries[next].items.data());
      }
    }
    EXPECT_EQ(sort.Entries(), static_cast<int64_t>(entries.size()));
    sort.Finish();
    EXPECT_EQ(sort.Entries(), static_cast<int64_t>(entries.size()));
    std::vector<CEntry> out;
    CSortEntry word(nullptr);
    word.Key().type = kValueStr;
    std::vector<int32_t> rows(static_cast<size_t>(piece_rows) * 3);
    while (sort.NextWord(word)) {
      size_t read = 0;
      int32_t got;
      while (read < rows_read && (got = sort.ReadItems(rows.data(), piece_rows)) > 0) {
        for (int32_t row = 0; row < got; ++row) {
          const int32_t* items = rows.data() + row * 3;
          out.push_back({word.Key().sval, {items[0], items[1], items[2]}});
        }
        read += static_cast<size_t>(got);
      }
    }
    return out;
  }

  nvx_test::InstallFolder install_;
  CGlobalDefs settings_;
};

TEST_F(TextWordSortTest, GivesTheOrderOfAStableSortForEverySegmentSize) {
  const std::vector<CEntry> entries = MakeEntries();
  std::vector<CEntry> expected = entries;
  std::stable_sort(expected.begin(), expected.end(), [](const CEntry& a, const CEntry& b) {
    return std::tie(a.word, a.items[0]) < std::tie(b.word, b.items[0]);
  });
  const size_t files_before = WorkFiles();
  for (int32_t segment : {1, 2, 7, 64, 100000}) {
    EXPECT_TRUE(Sorted(entries, segment) == expected) << "segment " << segment;
    EXPECT_EQ(WorkFiles(), files_before) << "work files left by segment " << segment;
  }
  // Segments ended by their memory: every entry alone (a bound below one
  // block of the pool), or a few blocks each.
  for (size_t bytes : {size_t{1}, size_t{200000}}) {
    EXPECT_TRUE(Sorted(entries, 100000, 5, SIZE_MAX, bytes) == expected) << "bytes " << bytes;
    EXPECT_EQ(WorkFiles(), files_before) << "work files left by bytes " << bytes;
  }
}

// Words put in place and words added whole sort alike, also across the
// batches that take the entries to the sorting thread.
TEST_F(TextWordSortTest, WordsPutInPlaceSortAsWordsAdded) {
  const std::vector<CEntry> entries = MakeEntries(20000);
  for (int32_t segment : {2000, 100000}) {
    EXPECT_TRUE(Sorted(entries, segment, 5, SIZE_MAX, CTextWordSort::kSegmentBytes, true) ==
                Sorted(entries, segment))
        << "segment " << segment;
  }
}

// Row keys and items anywhere in the 32-bit range survive the encoding of
// segments in memory and in files, also where one key follows another
// from the far end of the range, in order or not.
TEST_F(TextWordSortTest, ExtremeItemsSurviveEverySegmentSize) {
  const std::array<int32_t, 6> values = {INT32_MIN, -1, 0, 1, 127, INT32_MAX};
  std::vector<CEntry> entries;
  for (int32_t a : values) {
    for (int32_t b : values) entries.push_back({a % 2 == 0 ? "EVEN" : "ODD", {a, b, ~b}});
  }
  // Again backwards: keys that come out of order.
  const std::vector<CEntry> forwards = entries;
  entries.insert(entries.end(), forwards.rbegin(), forwards.rend());
  std::vector<CEntry> expected = entries;
  std::stable_sort(expected.begin(), expected.end(), [](const CEntry& a, const CEntry& b) {
    return std::tie(a.word, a.items[0]) < std::tie(b.word, b.items[0]);
  });
  for (int32_t segment : {1, 5, 100000}) {
    EXPECT_TRUE(Sorted(entries, segment) == expected) << "segment " << segment;
  }
}

TEST_F(TextWordSortTest, RowsLeftUnreadAreSkippedByTheNextWord) {
  const std::vector<CEntry> entries = MakeEntries();
  std::vector<std::string> expected;
  for (const CEntry& entry : entries) expected.push_back(entry.word);
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  for (int32_t segment : {3, 100000}) {
    std::vector<std::string> words;
    for (const CEntry& entry : Sorted(entries, segment, 1, 1)) words.push_back(entry.word);
    EXPECT_EQ(words, expected) << "segment " << segment;
  }
}

// A segment file that cannot be made fails the sorting thread; the failure
// reaches the caller, and the thread ends with the object.
TEST_F(TextWordSortTest, AFailedSegmentFileFailsTheSort) {
  std::filesystem::remove_all(WorkData());
  std::ofstream(WorkData()) << "a file where the folder should be";
  EXPECT_THAT(nvx_test::ThrownText([&] {
                SortedOrThrown(MakeEntries(), 1, 5, SIZE_MAX, CTextWordSort::kSegmentBytes, false);
              }),
              HasSubstr("Could not create file " + WorkData() + "/"));
}

TEST_F(TextWordSortTest, NoEntriesGiveNoWords) {
  EXPECT_TRUE(Sorted({}, 4).empty());
}

}  // namespace
