// Findex, deleted-key and order files built by the real builder, then
// damaged (cut short, bytes flipped, bad counts, wrong versions): every
// reader gives the catalogue's error, never a crash, a hang or "no hits".
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "builder/SaDelete.h"
#include "builder/SaFIndex.h"
#include "builder/SaOrder.h"
#include "core/FreeItem.h"
#include "core/GlobalDefs.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "search/GiFIndex.h"
#include "tests/reliability/ReliabilityFolder.h"

using nvx_test::ReliabilityFolder;

namespace {

// What a read raised: the catalogue numbers of its trail and its text.
struct Raised {
  bool thrown = false;
  std::vector<int> numbers;
  std::string text;
  bool Has(int number) const {
    for (int n : numbers) {
      if (n == number) return true;
    }
    return false;
  }
};

Raised Capture(const std::function<void()>& call) {
  Raised raised;
  try {
    call();
  } catch (CException& caught) {
    raised.thrown = true;
    raised.text = WideToAnsi(caught.GetErrorString(100));
    for (int number : {kErrIndex, kErrLockTimeout, kErrFindexNotExist, kErrReadingOrderInfo,
                       kErrOrderNotExist}) {
      if (caught.ErrorCodeExists(number)) raised.numbers.push_back(number);
    }
  }
  return raised;
}

// Writes bytes at offset of a file (which must be long enough).
void Poke(const std::string& path, long offset, const std::vector<uint8_t>& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Int32At(const std::string& path, long offset, int32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  Poke(path, offset, bytes);
}

void FlipBytes(const std::string& path, long offset, long count) {
  std::string bytes = nvx_test::InstallFolder::ReadFile(path);
  std::vector<uint8_t> flipped;
  for (long at = offset; at < offset + count && at < static_cast<long>(bytes.size()); ++at) {
    flipped.push_back(static_cast<uint8_t>(~static_cast<uint8_t>(bytes[static_cast<size_t>(at)])));
  }
  Poke(path, offset, flipped);
}

void WriteInts(const std::string& path, const std::vector<int32_t>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * 4));
}

// Which reader a case runs.
enum class Reader {
  kSearchFindex,   // search engine: open, every leaf, every word's rows
  kBuilderFindex,  // builder: open read-only, header
  kSearchDeleted,  // search engine: deleted keys
  kBuilderDeleted, // builder: deleted keys
  kBuilderOrder,   // builder: open the order read-only
};

struct DamageCase {
  const char* name;
  const char* file;  // in the Indexes or Orders folder
  std::function<void(const std::string& path)> damage;
  Reader reader;
  int error;             // catalogue number the trail must hold; 0 = see text
  const char* text;      // a part of the message; nullptr = any
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

const DamageCase kDamageCases[] = {
    {"SdxEmpty", "NEWS.sdx", [](const std::string& p) { ::truncate(p.c_str(), 0); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"SdxPartBlock", "NEWS.sdx", [](const std::string& p) { ::truncate(p.c_str(), 6000); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"SdxHeaderOnly", "NEWS.sdx", [](const std::string& p) { ::truncate(p.c_str(), 4096); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"SdxCutAfterLeaf", "NEWS.sdx", [](const std::string& p) { ::truncate(p.c_str(), 5 * 4096); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"RootUsedLengthTooLarge", "NEWS.sdx", [](const std::string& p) { Poke(p, 4096, {0xff, 0x7f}); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"RootFlipped", "NEWS.sdx", [](const std::string& p) { FlipBytes(p, 4096 + 4, 64); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"LeafLinkPastEnd", "NEWS.sdx", [](const std::string& p) { Poke(p, 4 * 4096 + 2, {0xff, 0x7f}); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"LeafFlipped", "NEWS.sdx", [](const std::string& p) { FlipBytes(p, 4 * 4096, 4096); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"HeaderVersionTooOld", "NEWS.sdx", [](const std::string& p) { Int32At(p, 12, 400); },
     Reader::kSearchFindex, 0, "Unsupported index version"},
    {"HeaderFlipped", "NEWS.sdx", [](const std::string& p) { FlipBytes(p, 4, 200); },
     Reader::kSearchFindex, 0, nullptr},
    {"FstMissing", "NEWS.fst", [](const std::string& p) { ::unlink(p.c_str()); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"FstHalf", "NEWS.fst",
     [](const std::string& p) { ::truncate(p.c_str(), std::filesystem::file_size(p) / 2); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"FstRowCountHuge", "NEWS.fst", [](const std::string& p) { Int32At(p, 0, 0x7fffffff); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"FstRowCountNegative", "NEWS.fst", [](const std::string& p) { Int32At(p, 0, -3); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"BuilderSdxEmpty", "NEWS.sdx", [](const std::string& p) { ::truncate(p.c_str(), 0); },
     Reader::kBuilderFindex, kErrIndex, nullptr},
    {"BuilderVersionTooOld", "NEWS.sdx", [](const std::string& p) { Int32At(p, 12, 400); },
     Reader::kBuilderFindex, 0, "Unsupported index version"},
    {"DelCountTooLarge", "NEWS.del", [](const std::string& p) { WriteInts(p, {5, 1}); },
     Reader::kSearchDeleted, kErrIndex, nullptr},
    {"DelCountNegative", "NEWS.del", [](const std::string& p) { WriteInts(p, {-1}); },
     Reader::kSearchDeleted, kErrIndex, nullptr},
    {"DelEmptyFile", "NEWS.del", [](const std::string& p) { WriteInts(p, {}); },
     Reader::kSearchDeleted, kErrIndex, nullptr},
    {"DelOddLength", "NEWS.del", [](const std::string& p) { WriteInts(p, {2, 1, 2}); ::truncate(p.c_str(), 10); },
     Reader::kBuilderDeleted, kErrIndex, nullptr},
    {"DelUnordered", "NEWS.del", [](const std::string& p) { WriteInts(p, {2, 9, 3}); },
     Reader::kBuilderDeleted, kErrIndex, nullptr},
    {"DelCountTooSmall", "NEWS.del", [](const std::string& p) { WriteInts(p, {1, 3, 9}); },
     Reader::kBuilderDeleted, kErrIndex, nullptr},
    {"SriTruncated", "RANKED.sri", [](const std::string& p) { ::truncate(p.c_str(), 100); },
     Reader::kBuilderOrder, 0, nullptr},
    {"SriVersionTooOld", "RANKED.sri", [](const std::string& p) { Int32At(p, 4, 400); },
     Reader::kBuilderOrder, 0, "Unsupported order version"},
    {"SriHeaderFlipped", "RANKED.sri", [](const std::string& p) { FlipBytes(p, 4, 300); },
     Reader::kBuilderOrder, 0, nullptr},
    {"SrtMissing", "RANKED.srt", [](const std::string& p) { ::unlink(p.c_str()); },
     Reader::kBuilderOrder, kErrOrderNotExist, nullptr},
};

class DamagedFilesTest : public testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    folder_.MakeTable("docs", "WORD", 1, 300);
    ASSERT_EQ(folder_.Run("CREATE FINDEX news ON docs title KEY id PHRASES;"
                          "DELETE FROM FINDEX news 7;"
                          "CREATE ORDER ranked ON docs title KEY id")
                  .number,
              -1);
  }

  // The search engine's whole read: every leaf, every word's rows.
  void ReadFindex() const {
    CGlobalDefs settings;
    CGiFIndex findex(settings);
    findex.OpenIndex("NEWS");
    CItems items(findex.Header().GetItemsDef());
    int32_t leaf = 4;
    for (int32_t visited = 0; leaf != 0 && visited < 100000; ++visited) {
      std::vector<CGiLeafRow> rows;
      int32_t next = 0;
      findex.ReadLeaf(leaf, rows, next);
      for (const CGiLeafRow& row : rows) {
        findex.ReadItems(items, row.position, findex.GetRunEnd(row.position));
      }
      leaf = next;
    }
    std::vector<std::u16string> words;
    int32_t total = 0;
    findex.GetFindexWords(u"*", 0, 1 << 30, words, total);
  }

  void Read(Reader reader) const {
    CGlobalDefs settings;
    switch (reader) {
      case Reader::kSearchFindex: ReadFindex(); break;
      case Reader::kBuilderFindex: {
        CSaFIndex findex(settings);
        findex.OpenIndex("NEWS", kFindexReadOnly);
        break;
      }
      case Reader::kSearchDeleted: folder_.DeletedKeys("NEWS"); break;
      case Reader::kBuilderDeleted: CSaDelete::ReadKeys(folder_.Indexes() + "NEWS.del"); break;
      case Reader::kBuilderOrder: {
        CSaOrder order(settings);
        order.OpenOrder("RANKED", 3);
        break;
      }
    }
  }

  ReliabilityFolder folder_;
};

TEST_P(DamagedFilesTest, ReaderRaisesTheCatalogueError) {
  const DamageCase& c = GetParam();
  ASSERT_FALSE(Capture([&] { Read(c.reader); }).thrown) << "undamaged files must read";
  const bool order = c.reader == Reader::kBuilderOrder;
  const std::string path = (order ? folder_.Orders() : folder_.Indexes()) + c.file;
  c.damage(path);
  const Raised raised = Capture([&] { Read(c.reader); });
  ASSERT_TRUE(raised.thrown) << "damage read as good data";
  if (c.error != 0) {
    EXPECT_TRUE(raised.Has(c.error)) << raised.text;
  }
  if (c.text != nullptr) {
    EXPECT_NE(raised.text.find(c.text), std::string::npos) << raised.text;
  }
  // A damaged findex is refused, not locked: the next build replaces it.
  if (!order) {
    EXPECT_EQ(folder_.Run("CREATE FINDEX news ON docs title KEY id PHRASES").number, -1);
    EXPECT_FALSE(Capture([&] { ReadFindex(); }).thrown);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFilesTest, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
