#include "search/GiRepository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tests/support/BlockFiles.h"
#include "core/sharing/PairReplace.h"
#include "core/tests/support/FileTimes.h"
#include "errors/ErrorNumbers.h"
#include "search/tests/support/RecordWriter.h"
#include "search/tests/support/SearchFolder.h"

namespace {

using nvx_test::CatchThrown;
using nvx_test::RecordWriter;

class GiRepositoryTest : public testing::Test {
 protected:
  void WriteDefinition(const std::string& name) {
    RecordWriter record;
    record.Int(1).Text("definition").Date().Text("a").Text("b").Text("c").Text("d");
    for (int number = 0; number < 7; ++number) record.Int(number);
    record.Int(1).Text("field").Int(1).Int(2).Int(3);
    record.Save(folder_.Definitions() + name + ".def");
  }
  void WriteRepository(const std::string& name, const std::vector<std::string>& collectors,
                       int32_t count_override = -2) {
    RecordWriter record;
    record.Int(1).Text("repository").Date().Text("description").Text("DEF.def").Date().Int(0);
    record.Int(count_override == -2 ? static_cast<int32_t>(collectors.size()) : count_override);
    for (const std::string& collector : collectors) record.Text(collector.c_str()).Int(0);
    record.Save(folder_.Repositories() + name + ".rep");
  }
  // A collector of kind 2, with one triple and one entry of section 14.
  void WriteCollector(const std::string& name, int32_t id, int32_t list_count = 1) {
    RecordWriter record;
    record.Int(1).Text("collector").Date().Date().Text("x").Text("y");
    record.Int(id).Text("DEF").Int(2).Int(0);
    record.Int(list_count);
    if (list_count > 0) record.Text("listed");
    record.Int(1).Text("k").Text("v").Text("w").Text("t1").Text("t2");
    record.Int(1).Text("e").Int(1).Int(2).Int(3).Int(4);
    record.Save(folder_.Repositories() + name + ".col");
  }

  nvx_test::SearchFolder folder_;
};

std::vector<std::string> FindexNames(const CGiRepository& repository) {
  std::vector<std::string> names;
  for (int32_t index = 0; index < repository.GetCount(); ++index) {
    names.push_back(repository.GetFindex(index).name);
  }
  return names;
}

TEST_F(GiRepositoryTest, RepositoryOpensCollectorFindexesInOrder) {
  WriteDefinition("DEF");
  WriteRepository("NEWS", {"A", "B"});
  WriteCollector("A", 3);
  WriteCollector("B", 7);
  folder_.MakeFindex("NEWS_R_3", 2, u"");
  folder_.MakeFindex("NEWS_R_7", 2, u",");
  CGiRepository repository(folder_.settings);
  repository.OpenRepository(u"NEWS");
  EXPECT_EQ(FindexNames(repository), (std::vector<std::string>{"NEWS_R_3", "NEWS_R_7"}));
  EXPECT_EQ(repository.GetFindex(1).name, "NEWS_R_7");
  EXPECT_NE(CatchThrown([&] { repository.GetFindex(2); }).number, -1);
  EXPECT_NE(CatchThrown([&] { repository.GetFindex(-1); }).number, -1);
  std::u16string separators;
  repository.GetSeparators(separators);
  EXPECT_EQ(separators, u" \t\n");  // the first findex has none
  int32_t type = 0;
  repository.GetFindexType(type);
  EXPECT_EQ(type, 2);
}

TEST_F(GiRepositoryTest, CollectorAloneOpensItsFindex) {
  WriteDefinition("DEF");
  WriteCollector("C", 12);
  folder_.MakeFindex("C_R_12", 4, u";");
  CGiRepository repository(folder_.settings);
  repository.OpenRepository(u"C");
  EXPECT_EQ(FindexNames(repository), std::vector<std::string>{"C_R_12"});
  std::u16string separators;
  repository.GetSeparators(separators);
  EXPECT_EQ(separators, u";");
}

TEST_F(GiRepositoryTest, OtherNameIsFindexWhateverItsCase) {
  folder_.MakeFindex("Plain", 1, u" ");
  CGiRepository repository(folder_.settings);
  repository.OpenRepository(u"PLAIN");
  EXPECT_EQ(repository.GetCount(), 1);
  EXPECT_EQ(repository.findexType, 1);
  repository.CloseRepository();
  EXPECT_FALSE(repository.IsOpen());
  std::u16string separators;
  EXPECT_NE(CatchThrown([&] { repository.GetSeparators(separators); }).number, -1);
}

// A term's findex header is read as the findex is, under its reader
// count: a publish that a killed builder cut off (its new tree renamed in,
// the old one aside) is undone first, and the header read is the old
// findex's, the one the search then reads. It was the new tree's header,
// read beside the old files.
TEST_F(GiRepositoryTest, AHeaderIsReadAfterAPublishCutOffIsUndone) {
  folder_.MakeFindex("NEWS", 2, u" ");
  folder_.MakeFindex("OTHER", 1, u" ");
  const std::string tree = folder_.Indexes() + "NEWS.sdx";
  pair_replace::Begin(tree, folder_.Indexes() + "NEWS.fst");
  std::filesystem::rename(folder_.Indexes() + "OTHER.sdx", tree);
  ASSERT_TRUE(pair_replace::Pending(tree));
  CGiRepository repository(folder_.settings);
  repository.OpenRepository(u"NEWS");
  EXPECT_EQ(repository.findexType, 2);
  EXPECT_EQ(repository.GetFindex(0).header.IndexName, "NEWS");
  EXPECT_FALSE(pair_replace::Pending(tree));
}

// Sets the times of the data, group, Repositories and Indexes folders and
// of the findex files to `when`: untouched for a while, they may be kept.
void SetTimes(const nvx_test::SearchFolder& folder, const timespec& when) {
  std::vector<std::string> paths = {folder.Group() + "..", folder.Group(), folder.Repositories(),
                                    folder.Indexes()};
  for (const auto& entry : std::filesystem::directory_iterator(folder.Indexes())) {
    paths.push_back(entry.path().string());
  }
  const timespec times[2] = {when, when};
  for (const std::string& path : paths) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
}

using nvx_test::SecondsAgo;

// A term name that resolved to a findex is kept between statements; a new
// findex published over it, or a collector of that name, is seen at once.
TEST_F(GiRepositoryTest, AKeptNameIsResolvedAgainWhenWhatItWasFoundByChanges) {
  folder_.MakeFindex("NEWS", 1, u" ");
  SetTimes(folder_, SecondsAgo(60));
  CGiTermRepositories terms(folder_.settings);
  EXPECT_EQ(terms.Open(u"NEWS").findexType, 1);
  terms.Clear();
  folder_.MakeFindex("NEWS_NEW", 2, u" ");
  std::filesystem::rename(folder_.Indexes() + "NEWS_NEW.sdx", folder_.Indexes() + "NEWS.sdx");
  EXPECT_EQ(terms.Open(u"NEWS").findexType, 2);
  terms.Clear();
  SetTimes(folder_, SecondsAgo(60));
  EXPECT_EQ(terms.Open(u"NEWS").findexType, 2);
  terms.Clear();
  WriteDefinition("DEF");
  WriteCollector("news", 5);
  folder_.MakeFindex("NEWS_R_5", 4, u" ");
  EXPECT_EQ(FindexNames(terms.Open(u"NEWS")), std::vector<std::string>{"NEWS_R_5"});
}

// Only names found in folders and files untouched for some seconds are
// kept: a header rewritten in place, its times set back, shows whether the
// name was resolved again.
TEST_F(GiRepositoryTest, ANameIsKeptOnlyWhenItsFilesWereQuiet) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "just changed");
    folder_.MakeFindex("NEWS", 1, u" ");
    const timespec before = quiet ? SecondsAgo(60) : SecondsAgo(0);
    SetTimes(folder_, before);
    CGiTermRepositories terms(folder_.settings);
    EXPECT_EQ(terms.Open(u"NEWS").findexType, 1);
    terms.Clear();
    folder_.MakeFindex("NEWS", 2, u" ");
    SetTimes(folder_, before);
    EXPECT_EQ(terms.Open(u"NEWS").findexType, quiet ? 1 : 2);
  }
}

TEST_F(GiRepositoryTest, BrokenDescriptionsAreErrors) {
  auto open = [&](const char16_t* name) {
    CGiRepository repository(folder_.settings);
    try {
      repository.OpenRepository(name);
    } catch (CException& caught) {
      EXPECT_FALSE(repository.IsOpen());
      return std::pair<std::string, bool>(WideToAnsi(caught.GetErrorString(200)),
                                          caught.ErrorCodeExists(kErrFindexNotExist) != 0);
    }
    return std::pair<std::string, bool>("no error", false);
  };
  // No findex of that name.
  auto missing = open(u"NOWHERE");
  EXPECT_TRUE(missing.second) << missing.first;
  EXPECT_NE(missing.first.find("Module:GiRepository,Method:OpenRepository"), std::string::npos);
  // A collector whose findex was never built.
  WriteDefinition("DEF");
  WriteCollector("LONELY", 4);
  EXPECT_TRUE(open(u"LONELY").second);
  // A repository whose definition file is missing.
  WriteRepository("NODEF", {"LONELY"});
  std::filesystem::remove(folder_.Definitions() + "DEF.def");
  EXPECT_NE(open(u"NODEF").first.find("Cannot open definition file"), std::string::npos);
  WriteDefinition("DEF");
  // Negative counts.
  WriteRepository("NEGATIVE", {}, -1);
  EXPECT_NE(open(u"NEGATIVE").first.find("Negative count -1"), std::string::npos);
  WriteCollector("NEGCOL", 5, -3);
  EXPECT_NE(open(u"NEGCOL").first.find("Negative count -3"), std::string::npos);
  // A repository without collectors has no first findex.
  WriteRepository("EMPTY", {});
  EXPECT_NE(open(u"EMPTY").first.find("has no collectors"), std::string::npos);
  // Names that would leave the folder.
  EXPECT_NE(open(u"../NEWS").first.find("Invalid findex name"), std::string::npos);
  WriteRepository("ESCAPE", {"../../x"});
  EXPECT_NE(open(u"ESCAPE").first.find("Invalid collector name"), std::string::npos);
}

TEST_F(GiRepositoryTest, TextReachingEndOfBlockIsDamage) {
  // Used length 4095, an int32, then a text of 4090 bytes that would end
  // at byte 4100: the block refuses it ("Error reading string" in its
  // trace) with its general error.
  std::vector<uint8_t> block(4096, 0);
  block[0] = 0xFF;
  block[1] = 0x0F;
  block[8] = 4090 & 0xFF;
  block[9] = 4090 >> 8;
  std::ofstream(folder_.Repositories() + "BROKEN.rep", std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  CGiRepository repository(folder_.settings);
  const nvx_test::Thrown thrown = CatchThrown([&] { repository.OpenRepository(u"BROKEN"); });
  EXPECT_NE(thrown.text.find("(Module:Block)"), std::string::npos) << thrown.text;
}

TEST_F(GiRepositoryTest, ShortFileIsDamage) {
  std::ofstream(folder_.Repositories() + "SHORT.rep", std::ios::binary).write("\x10\x00", 2);
  CGiRepository repository(folder_.settings);
  EXPECT_NE(CatchThrown([&] { repository.OpenRepository(u"SHORT"); }).number, -1);
}

}  // namespace
