// A word with more item rows than the builder holds in memory: its rows go
// to the data file early and its record row is written into place at the
// end, so the data file is the same as for a word held whole.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/SaFIndex.h"
#include "builder/tests/support/FindexFolder.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"

namespace {

constexpr int32_t kLongWordRows = 450000;  // 3 items each: past the rows held

class SaFIndexLongWordTest : public testing::Test {
 protected:
  // Builds findex NEWS (weights and positions) from a sorted file of the
  // word "A" in kLongWordRows rows (keys 1, 1, 2, 2, ...; weight 3;
  // positions 1, 2), then "B" once, and returns its data file.
  std::string BuildAndRead() {
    const std::string path = folder_.Work("sorted.dat");
    {
      CMFile out;
      out.GetFile(path, kMFileCreate);
      for (int32_t row_no = 0; row_no < kLongWordRows; ++row_no) {
        WriteEntry(out, row_no / 2 + 1, 3, row_no % 2 + 1, "A");
      }
      WriteEntry(out, 7, 1, 1, "B");
      out.CloseFile();
    }
    CIndexHeader header = nvx_test::FindexFolder::NewHeader("NEWS", 1, 1);
    header.Separators.assign(1, u' ');
    CMFile sorted;
    sorted.GetFile(path, kMFileReadOnly, kMFileDeleteOnClose);
    CSaFIndex builder(folder_.Settings());
    builder.BuildRowFindex(header, sorted, 0);
    return nvx_test::FindexFolder::Read(folder_.Path("NEWS.fst"));
  }

  static void WriteEntry(CMFile& out, int32_t key, int32_t weight, int32_t position,
                         const char* word) {
    out.WriteInt(key);
    out.WriteInt(weight);
    out.WriteInt(position);
    out.WriteShort(static_cast<int16_t>(std::strlen(word)));
    out.WriteStr(word, static_cast<int32_t>(std::strlen(word)));
  }

  nvx_test::FindexFolder folder_;
};

TEST_F(SaFIndexLongWordTest, RecordOfAWordWithManyRowsIsWrittenWhole) {
  std::vector<int32_t> expected{kLongWordRows + 1, 0, 0};
  for (int32_t row_no = 0; row_no < kLongWordRows; ++row_no) {
    expected.insert(expected.end(), {row_no / 2 + 1, 3, row_no % 2 + 1});
  }
  expected.insert(expected.end(), {2, 0, 0, 7, 1, 1});
  const std::string data = BuildAndRead();
  ASSERT_EQ(data.size(), expected.size() * sizeof(int32_t));
  EXPECT_EQ(std::memcmp(data.data(), expected.data(), data.size()), 0);
}

}  // namespace
