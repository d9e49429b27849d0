// Findex, deleted-key and order files built by the real builder, then
// damaged (cut short, bytes flipped, bad counts, wrong versions): every
// reader gives the catalogue's error, never a crash, a hang or "no hits".
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "builder/SaCmd.h"
#include "builder/SaDelete.h"
#include "builder/SaFIndex.h"
#include "builder/SaOrder.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "search/GiFIndex.h"
#include "search/GiOrder.h"
#include "tests/reliability/ReliabilityFolder.h"

using nvx_test::ReliabilityFolder;

namespace {

// What a read raised: the catalogue numbers of its trail and its text.
struct Raised {
  // Set only when a CException reached Capture; a read that returns normally leaves thrown false
  // and numbers and text empty, which the test takes as undamaged files.
  bool thrown = false;
  std::vector<int> numbers;
  std::string text;
  // A linear scan of the recorded trail; the test uses it to check that a case's expected
  // catalogue number is somewhere in the trail, whatever else is there.
  bool Has(int number) const {
    for (int n : numbers) {
      if (n == number) return true;
    }
    return false;
  }
};

// Runs call and turns a CException into a Raised value; any other exception type is not caught
// here and leaves Capture.
Raised Capture(const std::function<void()>& call) {
  Raised raised;
  try {
    call();
  } catch (CException& caught) {
    raised.thrown = true;
    // The message is converted from wide to ANSI text so that a case can search it for a plain
    // substring such as "Unsupported index version".
    raised.text = WideToAnsi(caught.GetErrorString(100));
    // Only these seven numbers are looked for, and each one found is recorded, so a trail may
    // yield several; a number outside this list never appears in numbers, so such a case can only
    // be checked by its text.
    for (int number : {kErrIndex, kErrLockTimeout, kErrFindexNotExist, kErrItem, kErrMFile,
                       kErrReadingOrderInfo, kErrOrderNotExist}) {
      if (caught.ErrorCodeExists(number)) raised.numbers.push_back(number);
    }
  }
  return raised;
}

// Writes bytes at offset of a file (which must be long enough).
void Poke(const std::string& path, long offset, const std::vector<uint8_t>& bytes) {
  // Opening with in and out needs an existing file and does not truncate it, so only the bytes
  // written change and the rest of the file keeps its length and contents.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The value is copied in host byte order; on a little-endian host 400 becomes the bytes 0x90 0x01
// 0x00 0x00 at offset..offset+3.
void Int32At(const std::string& path, long offset, int32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  Poke(path, offset, bytes);
}

// Each byte in the range is inverted; the loop stops at the end of the file, so asking for 64
// bytes at offset 0 of a 40-byte file flips only 40 and never grows the file.
void FlipBytes(const std::string& path, long offset, long count) {
  std::string bytes = nvx_test::InstallFolder::ReadFile(path);
  std::vector<uint8_t> flipped;
  for (long at = offset; at < offset + count && at < static_cast<long>(bytes.size()); ++at) {
    flipped.push_back(static_cast<uint8_t>(~static_cast<uint8_t>(bytes[static_cast<size_t>(at)])));
  }
  Poke(path, offset, flipped);
}

// The key count of the first group of an 8-bit text column file: after the
// int16 length and the text.
void FirstGroupKeyCount(const std::string& path, int32_t value) {
  // The whole file is read to find the int16 length at its start, taken in host byte order; with a
  // length of 5 the count is written at offset 2 + 5 = 7.
  const std::string bytes = nvx_test::InstallFolder::ReadFile(path);
  int16_t length = 0;
  std::memcpy(&length, bytes.data(), 2);
  Int32At(path, 2 + length, value);
}

void WriteInts(const std::string& path, const std::vector<int32_t>& values) {
  // Truncation replaces the whole file, so an empty list leaves a file of zero bytes and {2, 1, 2}
  // leaves twelve bytes, four per value in host order.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * 4));
}

// Which reader a case runs.
enum class Reader {
  kSearchFindex,   // search engine: open, every leaf, every word's rows
  kSearchWords,    // search engine: every word looked up, its rows read on their own
  kBuilderFindex,  // builder: open read-only, header
  kSearchDeleted,  // search engine: deleted keys
  kBuilderDeleted, // builder: deleted keys
  kBuilderOrder,   // builder: open the order read-only
  kSearchOrder,    // search engine: open the order, read its key rows
  kUpdateOrder,    // builder: new rows, then UPDATE ORDER (reads ".srt" or ".col")
};

struct DamageCase {
  const char* name;
  const char* file;  // in the Indexes or Orders folder; order files name the order
  // Called with the full path built by the test; the folder is chosen by the case's reader kind,
  // not by this file name.
  std::function<void(const std::string& path)> damage;
  Reader reader;
  int error;             // catalogue number the trail must hold; 0 = see text
  const char* text;      // a part of the message; nullptr = any
};

// Gives googletest a printer for the parameter, so a failing case is shown by its name rather than
// as raw bytes of a struct holding a std::function.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

// Each entry becomes one test instance named by its name field, so names must be unique; several
// entries share one damage and differ only in the reader that meets it, for example
// FstRowCountHuge and WordRowCountHuge.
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
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"FstMissing", "NEWS.fst", [](const std::string& p) { ::unlink(p.c_str()); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"FstHalf", "NEWS.fst",
     [](const std::string& p) { ::truncate(p.c_str(), std::filesystem::file_size(p) / 2); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"FstRowCountHuge", "NEWS.fst", [](const std::string& p) { Int32At(p, 0, 0x7fffffff); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"FstRowCountNegative", "NEWS.fst", [](const std::string& p) { Int32At(p, 0, -3); },
     Reader::kSearchFindex, kErrIndex, nullptr},
    {"WordRowCountHuge", "NEWS.fst", [](const std::string& p) { Int32At(p, 0, 0x7fffffff); },
     Reader::kSearchWords, kErrIndex, nullptr},
    {"WordRowCountNegative", "NEWS.fst", [](const std::string& p) { Int32At(p, 0, -3); },
     Reader::kSearchWords, kErrIndex, nullptr},
    {"WordRowCountZero", "NEWS.fst", [](const std::string& p) { Int32At(p, 0, 0); },
     Reader::kSearchWords, kErrIndex, nullptr},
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
     Reader::kBuilderOrder, kErrOrderNotExist, nullptr},
    {"SriVersionTooOld", "RANKED.sri", [](const std::string& p) { Int32At(p, 4, 400); },
     Reader::kBuilderOrder, 0, "Unsupported order version"},
    {"SriHeaderFlipped", "RANKED.sri", [](const std::string& p) { FlipBytes(p, 4, 300); },
     Reader::kBuilderOrder, kErrReadingOrderInfo, nullptr},
    {"SrtMissing", "RANKED.srt", [](const std::string& p) { ::unlink(p.c_str()); },
     Reader::kBuilderOrder, kErrOrderNotExist, nullptr},
    {"SearchSriEmpty", "RANKED.sri", [](const std::string& p) { ::truncate(p.c_str(), 0); },
     Reader::kSearchOrder, kErrOrderNotExist, "RANKED.sri"},
    {"SearchSriTruncated", "RANKED.sri", [](const std::string& p) { ::truncate(p.c_str(), 100); },
     Reader::kSearchOrder, kErrOrderNotExist, "RANKED.sri"},
    {"SearchSriVersionTooOld", "RANKED.sri", [](const std::string& p) { Int32At(p, 4, 400); },
     Reader::kSearchOrder, kErrOrderNotExist, "Unsupported order version"},
    {"SearchSriHeaderFlipped", "RANKED.sri", [](const std::string& p) { FlipBytes(p, 4, 300); },
     Reader::kSearchOrder, kErrOrderNotExist, "RANKED.sri"},
    {"SearchSriColumnsOfNumericFlipped", "BYNUM.sri",
     [](const std::string& p) { FlipBytes(p, 4, 300); },
     Reader::kSearchOrder, kErrOrderNotExist, "BYNUM.sri"},
    {"SearchSrtMissing", "RANKED.srt", [](const std::string& p) { ::unlink(p.c_str()); },
     Reader::kSearchOrder, kErrOrderNotExist, "RANKED.srt"},
    {"SearchSrtEmpty", "RANKED.srt", [](const std::string& p) { ::truncate(p.c_str(), 0); },
     Reader::kSearchOrder, kErrOrderNotExist, "RANKED.srt"},
    {"SearchSrtRowCountHuge", "RANKED.srt", [](const std::string& p) { Int32At(p, 0, 0x7fffffff); },
     Reader::kSearchOrder, kErrItem, "RANKED.srt"},
    {"SearchSrtRowCountNegative", "RANKED.srt", [](const std::string& p) { Int32At(p, 0, -3); },
     Reader::kSearchOrder, kErrItem, "RANKED.srt"},
    {"SearchSrtRowCountTooSmall", "RANKED.srt", [](const std::string& p) { Int32At(p, 0, 1); },
     Reader::kSearchOrder, kErrOrderNotExist, "RANKED.srt"},
    {"SearchSrtCutInARow", "RANKED.srt",
     [](const std::string& p) { ::truncate(p.c_str(), std::filesystem::file_size(p) - 2); },
     Reader::kSearchOrder, kErrItem, "RANKED.srt"},
    {"SearchSrtOfNumericRowCountHuge", "BYNUM.srt",
     [](const std::string& p) { Int32At(p, 0, 0x7fffffff); },
     Reader::kSearchOrder, kErrItem, "BYNUM.srt"},
    {"UpdateSrtRowCountHuge", "BYNUM.srt", [](const std::string& p) { Int32At(p, 0, 0x7fffffff); },
     Reader::kUpdateOrder, kErrItem, nullptr},
    {"UpdateSrtRowCountNegative", "BYNUM.srt", [](const std::string& p) { Int32At(p, 0, -3); },
     Reader::kUpdateOrder, kErrItem, nullptr},
    {"UpdateSrtCutInARow", "BYNUM.srt",
     [](const std::string& p) { ::truncate(p.c_str(), std::filesystem::file_size(p) - 2); },
     Reader::kUpdateOrder, kErrItem, nullptr},
    {"UpdateSriTruncated", "BYNUM.sri", [](const std::string& p) { ::truncate(p.c_str(), 100); },
     Reader::kUpdateOrder, kErrOrderNotExist, "BYNUM.sri"},
    {"UpdateColKeyCountZero", "RANKED_TITLE.col",
     [](const std::string& p) { FirstGroupKeyCount(p, 0); },
     Reader::kUpdateOrder, kErrMFile, nullptr},
    {"UpdateColKeyCountHuge", "RANKED_TITLE.col",
     [](const std::string& p) { FirstGroupKeyCount(p, 0x7fffffff); },
     Reader::kUpdateOrder, kErrMFile, nullptr},
    // A value or key list cut short by the end of the file: the typed file's error.
    {"UpdateColTextLengthPastEnd", "RANKED_TITLE.col",
     [](const std::string& p) { Poke(p, 0, {0xff, 0x7f}); },
     Reader::kUpdateOrder, 0, "Module:MFile,Method:ReadStr"},
    {"UpdateColCutInAGroup", "RANKED_TITLE.col",
     [](const std::string& p) { ::truncate(p.c_str(), std::filesystem::file_size(p) - 2); },
     Reader::kUpdateOrder, 0, "Module:MFile,Method:ReadData"},
    {"UpdateColFlipped", "RANKED_TITLE.col", [](const std::string& p) { FlipBytes(p, 0, 64); },
     Reader::kUpdateOrder, 0, "Module:MFile"},
};

// Each instance gets its own folder_ and a fresh SetUp build, so one case's damage never reaches
// another.
class DamagedFilesTest : public testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    // Rows 1 to 300 give every case the same starting files: a findex with phrases, a deleted-key
    // file for key 7, a text order RANKED and a numeric order BYNUM.
    folder_.MakeTable("docs", "WORD", 1, 300);
    // The four statements run as one script separated by ';'; -1 is the number Run reports when
    // nothing was raised.
    ASSERT_EQ(folder_.Run("CREATE FINDEX news ON docs title KEY id PHRASES;"
                          "DELETE FROM FINDEX news 7;"
                          "CREATE ORDER ranked ON docs title KEY id;"
                          "CREATE ORDER bynum ON docs id KEY id")
                  .number,
              -1);
  }

  // Hands each pair of every leaf of findex to visit, in key order.
  template <class Visit>
  static void ForEachLeafRow(CGiFIndex& findex, Visit&& visit) {
    // Starts at leaf 4 and follows each leaf's next link until it is 0; the cap of 100000 visits
    // ends the walk if damaged links form a loop, so the test cannot hang.
    int32_t leaf = 4;
    for (int32_t visited = 0; leaf != 0 && visited < 100000; ++visited) {
      std::vector<CGiLeafRow> rows;
      int32_t next = 0;
      // ReadLeaf fills rows and sets next, the link the loop follows; a next of 0 ends the walk.
      findex.ReadLeaf(leaf, rows, next);
      for (const CGiLeafRow& row : rows) visit(row);
      leaf = next;
    }
  }

  // The search engine's whole read: every leaf, every word's rows.
  void ReadFindex() const {
    CGlobalDefs settings;
    CGiFIndex findex(settings);
    findex.OpenIndex("NEWS");
    // One items buffer, shaped by the header's definition, is reused for every run read below.
    CItems items(findex.Header().GetItemsDef());
    // Every word's rows are read from its position up to the end of its run as GetRunEnd gives it,
    // so a bad count anywhere in the rows file is reached.
    ForEachLeafRow(findex, [&](const CGiLeafRow& row) {
      findex.ReadItems(items, row.position, findex.GetRunEnd(row.position));
    });
    std::vector<std::u16string> words;
    int32_t total = 0;
    // The words and total are thrown away; only whether the call raises matters to the test.
    findex.GetFindexWords(u"*", 0, 1 << 30, words, total);
  }

  // The search engine's read of single words: each word of the tree looked
  // up, then its rows read on their own.
  static void ReadWords() {
    CGlobalDefs settings;
    CGiFIndex findex(settings);
    findex.OpenIndex("NEWS");
    CItems items(findex.Header().GetItemsDef());
    ForEachLeafRow(findex, [&](const CGiLeafRow& row) {
      CSortEntry word;
      word.SetKeyStr(row.key.sval);
      int32_t start = 0;
      int32_t stop = 0;
      // The word is both lower and upper bound, so only that exact word is asked for; a word of
      // the tree that the lookup cannot find fails the case but the walk goes on with the next
      // row.
      if (findex.FindStartStop(word, word, start, stop, 1) != kLookupFound) {
        ADD_FAILURE() << "a word of the tree not found: " << row.key.sval;
        return;
      }
      // Cleared before each run so that rows of one word never add to those of the next.
      items.Truncate(0);
      findex.ReadRun(items, start);
    });
  }

  // order_name is used only by the search and update order readers; the builder's order reader
  // always opens RANKED, and the findex and deleted-key readers always use NEWS.
  void Read(Reader reader, const std::string& order_name) {
    CGlobalDefs settings;
    switch (reader) {
      case Reader::kSearchFindex: ReadFindex(); break;
      case Reader::kSearchWords: ReadWords(); break;
      case Reader::kBuilderFindex: {
        CSaFIndex findex(settings);
        findex.OpenIndex("NEWS", kFindexReadOnly);
        break;
      }
      // The keys returned are discarded; only whether reading raises is checked.
      case Reader::kSearchDeleted: folder_.DeletedKeys("NEWS"); break;
      case Reader::kBuilderDeleted: CSaDelete::ReadKeys(folder_.Indexes() + "NEWS.del"); break;
      case Reader::kBuilderOrder: {
        CSaOrder order(settings);
        order.OpenOrder("RANKED", 3);
        break;
      }
      case Reader::kSearchOrder: ReadOrder(order_name); break;
      case Reader::kUpdateOrder: UpdateOrder(order_name); break;
    }
  }

  // The search engine's whole read of an order: header and key rows.
  static void ReadOrder(const std::string& name) {
    CGlobalDefs settings;
    CGiOrder order(settings);
    order.OpenOrder(name.c_str(), 3);
    CItems rows(CItemsDef(0, 0, 0, static_cast<int16_t>(order.Header().RowCount)));
    order.ReadKeyRows(rows);
  }

  // New rows, so that an update has something to add, then the update,
  // which reads the stored key file (numeric order) or column files (text).
  void UpdateOrder(const std::string& name) {
    // Five new rows per call: the first call adds 301 to 305 and sets next_row_ to 306, so the
    // second call in the same test adds 306 to 310 and the update always has rows it has not seen.
    folder_.MakeTable("docs", "WORD", next_row_, next_row_ + 4);
    next_row_ += 5;
    CGlobalDefs settings;
    // The connection string is set before the command is built, and SET GROUP PUBLIC runs ahead of
    // the update in the same Execute call.
    settings.SetDBConnectionString(folder_.Database().connection_string.c_str(), "");
    CSaCmd command(settings);
    command.Execute(AnsiToWide("SET GROUP PUBLIC;UPDATE ORDER " + name).c_str());
  }

  // The name and bytes of every file of the Orders folder.
  std::vector<std::string> OrderFiles() const {
    // Each entry joins a file's name with all of its bytes, so comparing two lists catches a
    // changed, added or removed file alike.
    std::vector<std::string> files;
    for (const std::string& name : ReliabilityFolder::FilesIn(folder_.Orders())) {
      files.push_back(name + ": " + nvx_test::InstallFolder::ReadFile(folder_.Orders() + name));
    }
    return files;
  }

  // "RANKED" of "RANKED.sri" and "RANKED_TITLE.col".
  static std::string OrderOf(const std::string& file) {
    // npos is the largest size_t, so when one character is absent std::min picks the other;
    // "RANKED_TITLE.col" has '_' at 6 and '.' at 12, giving "RANKED", and "NEWS.sdx" gives "NEWS".
    return file.substr(0, std::min(file.find('.'), file.find('_')));
  }

  // Starts just past the 300 rows that SetUp makes.
  int next_row_ = 301;

  ReliabilityFolder folder_;
};

TEST_P(DamagedFilesTest, ReaderRaisesTheCatalogueError) {
  const DamageCase& c = GetParam();
  // For findex and deleted-key files this yields "NEWS", which Read ignores for those readers.
  const std::string order_name = OrderOf(c.file);
  // The same read must first pass on undamaged files; for the update reader this also runs one
  // update, so the damage is applied to the files that update left.
  ASSERT_FALSE(Capture([&] { Read(c.reader, order_name); }).thrown) << "undamaged files must read";
  const bool order = c.reader == Reader::kBuilderOrder || c.reader == Reader::kSearchOrder ||
                     c.reader == Reader::kUpdateOrder;
  // Files of the order readers are taken from the Orders folder and all others from Indexes.
  const std::string path = (order ? folder_.Orders() : folder_.Indexes()) + c.file;
  c.damage(path);
  // The snapshot is taken after the damage and before the damaged read, so the later comparison
  // shows that the failed read added, removed or changed no order file.
  const std::vector<std::string> damaged_orders = OrderFiles();
  const Raised raised = Capture([&] { Read(c.reader, order_name); });
  // An assertion, so the remaining checks are skipped when the damaged file read without error.
  ASSERT_TRUE(raised.thrown) << "damage read as good data";
  // A failed read or update leaves the order's files as they were, holds
  // no lock, and the next build replaces the damaged order.
  if (order) {
    EXPECT_EQ(OrderFiles(), damaged_orders);
    // An empty Work folder after the failure means the failed update left no files there.
    EXPECT_EQ(ReliabilityFolder::FilesIn(folder_.Work()), std::vector<std::string>{});
    // RANKED is built on title and every other order on id, matching the statements of SetUp.
    const std::string column = order_name == "RANKED" ? "title" : "id";
    // A build succeeding here shows that the failed read held no lock on the order.
    EXPECT_EQ(folder_.Run("CREATE ORDER " + order_name + " ON docs " + column + " KEY id").number,
              -1);
    EXPECT_FALSE(Capture([&] { ReadOrder(order_name); }).thrown);
  }
  // An error of 0 skips the number check and a null text skips the text check; a case may set
  // both, and then both must hold.
  if (c.error != 0) {
    EXPECT_TRUE(raised.Has(c.error)) << raised.text;
  }
  if (c.text != nullptr) {
    EXPECT_NE(raised.text.find(c.text), std::string::npos) << raised.text;
  }
  // A damaged findex is refused, not locked: the next build replaces it.
  if (!order) {
    // Rebuilding over the damaged findex must succeed, and both search-engine read paths must then
    // pass again.
    EXPECT_EQ(folder_.Run("CREATE FINDEX news ON docs title KEY id PHRASES").number, -1);
    EXPECT_FALSE(Capture([&] { ReadFindex(); }).thrown);
    EXPECT_FALSE(Capture([&] { ReadWords(); }).thrown);
  }
}

// The third argument names each instance after its case, so a failure reads as, for example,
// Files/DamagedFilesTest.ReaderRaisesTheCatalogueError/SdxEmpty.
INSTANTIATE_TEST_SUITE_P(Files, DamagedFilesTest, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
