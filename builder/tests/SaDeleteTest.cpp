/*
 * Tests CSaDelete::DeleteID. It keeps a findex's deleted keys in a .del file made of a 32-bit
 * count followed by the keys in ascending order. Parameterized cases show where a new key lands,
 * and that each damaged layout is refused with the file left untouched. Further tests cover a held
 * reader lock timing the call out, names matching in any case, path names refused, and ReadKeys on
 * a missing file. The last two check that a new key is replicated as one set request, and that a
 * deletion made after a killed set publish survives Recover.
 */
#include "builder/SaDelete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builder/tests/support/FindexFolder.h"
#include "core/wire/ECComClient.h"
#include "core/sharing/FindexSet.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/ReplicaLag.h"
#include "platform/StepPoints.h"
#include "core/wire/tests/support/FakeServer.h"
#include "platform/Registry.h"
#include "core/tests/support/BlockFiles.h"
#include "core/tests/support/StoppedChild.h"
#include "errors/ErrorNumbers.h"
#include "core/sharing/tests/support/Publishing.h"

using nvx_test::CatchThrown;
using nvx_test::FindexFolder;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// Gives each test a fresh findex folder and a deleter bound to its settings, plus helpers that
// move raw int32 lists in and out of its files.
class SaDeleteTest : public testing::Test {
 protected:
  // Writes native-endian int32s, 4 bytes each, replacing any earlier content, which is the layout
  // DeleteID reads.
  void WriteInts(const std::string& file, const std::vector<int32_t>& values) {
    std::ofstream out(folder_.Path(file), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * 4));
  }
  std::vector<int32_t> ReadInts(const std::string& file) {
    const std::string bytes = FindexFolder::Read(folder_.Path(file));
    // Bytes past a multiple of 4 are dropped: a 9-byte file yields 2 values.
    std::vector<int32_t> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }

  FindexFolder folder_;
  // Built from folder_'s settings, so folder_ must stay declared first, since members initialise
  // in declaration order.
  CSaDelete deleter_{folder_.Settings()};
};

struct InsertCase {
  const char* name;
  std::vector<int32_t> before;  // the file as count and keys; empty: no file
  int32_t key;
  std::vector<int32_t> after;
};

// Middle traced: {2, 3, 9} plus key 7 becomes count 3 with keys 3, 7, 9. AlreadyListed keeps the
// count at 2 and the file as it was.
const InsertCase kInsertCases[] = {
    {"NoFile", {}, 7, {1, 7}},
    {"Middle", {2, 3, 9}, 7, {3, 3, 7, 9}},
    {"End", {2, 3, 9}, 10, {3, 3, 9, 10}},
    {"Start", {2, 3, 9}, 1, {3, 1, 3, 9}},
    {"NegativeFirst", {2, 3, 9}, -5, {3, -5, 3, 9}},
    {"AlreadyListed", {2, 3, 9}, 9, {2, 3, 9}},
};

class InsertTest : public SaDeleteTest, public testing::WithParamInterface<InsertCase> {};

TEST_P(InsertTest, KeyGoesInOrder) {
  const InsertCase& c = GetParam();
  if (!c.before.empty()) WriteInts("NEWS.del", c.before);
  EXPECT_EQ(deleter_.DeleteID("NEWS", c.key, 1), 0);
  EXPECT_EQ(ReadInts("NEWS.del"), c.after);
  // No temporary or backup file is left beside the list.
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));
}

INSTANTIATE_TEST_SUITE_P(Keys, InsertTest, testing::ValuesIn(kInsertCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamageCase {
  const char* name;
  std::string bytes;
};

// Each value is a raw file that DeleteID must refuse before writing anything.
const DamageCase kDamageCases[] = {
    {"CountSaysFiveHoldsThree", std::string("\5\0\0\0\1\0\0\0\2\0\0\0\3\0\0\0", 16)},
    {"NoCount", std::string("\1\0", 2)},
    {"NegativeCount", std::string("\xff\xff\xff\xff", 4)},
    {"TrailingBytes", std::string("\1\0\0\0\1\0\0\0\0", 9)},
    {"KeysOutOfOrder", std::string("\2\0\0\0\5\0\0\0\3\0\0\0", 12)},
};

class DamageTest : public SaDeleteTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, DamagedFileIsRefusedAndKept) {
  const std::string& bytes = GetParam().bytes;
  std::ofstream(folder_.Path("NEWS.del"), std::ios::binary).write(bytes.data(), bytes.size());
  const nvx_test::Thrown thrown = CatchThrown([&] { deleter_.DeleteID("NEWS", 4, 1); });
  EXPECT_EQ(thrown.number, kErrIndex);
  EXPECT_THAT(thrown.text, HasSubstr("is damaged"));
  // The damaged bytes stay exactly as they were written.
  EXPECT_EQ(FindexFolder::Read(folder_.Path("NEWS.del")), bytes);
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));
}

INSTANTIATE_TEST_SUITE_P(Files, DamageTest, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a missing file is an empty list: one that cannot be read is an error.
TEST_F(SaDeleteTest, UnreadableFileIsAnError) {
  // A directory named NEWS.del exists but cannot be read as a file, so it must not be taken as an
  // empty list and replaced.
  std::filesystem::create_directories(folder_.Path("NEWS.del/inside"));
  const nvx_test::Thrown thrown = CatchThrown([&] { deleter_.DeleteID("NEWS", 4, 1); });
  EXPECT_NE(thrown.number, -1);
  EXPECT_THAT(thrown.text, HasSubstr("deleted-key file"));
  EXPECT_TRUE(std::filesystem::is_directory(folder_.Path("NEWS.del/inside")));
}

TEST_F(SaDeleteTest, HeldReaderCountTimesOutAndKeepsTheFile) {
  WriteInts("NEWS.del", {1, 3});
  CLockManager reader;
  // Holding the reader side of NEWS's deleted-key lock blocks DeleteID from rewriting NEWS.del.
  reader.SetLockName("PUBLIC", "NEWS", kDeletedKeysLock, 0);
  reader.LockReader();
  // The lower-case name meets the same lock, so lock names match in any case.
  EXPECT_EQ(CatchThrown([&] { deleter_.DeleteID("news", 4, 1); }).number, kErrLockTimeout);
  EXPECT_THAT(ReadInts("NEWS.del"), ElementsAre(1, 3));
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del"));

  // The list is read under the lock, so a listed key waits for it too.
  EXPECT_EQ(CatchThrown([&] { deleter_.DeleteID("NEWS", 3, 1); }).number, kErrLockTimeout);
  reader.ReleaseReaders();
  // Once the readers are released the same call returns 0, and since key 3 is listed, the file
  // stays {1, 3}.
  EXPECT_EQ(deleter_.DeleteID("NEWS", 3, 1), 0);
}

TEST_F(SaDeleteTest, NamesMatchInAnyCaseAndPathsAreRefused) {
  WriteInts("news.del", {1, 3});
  // The existing lower-case file is updated in place rather than a second NEWS.del being created.
  deleter_.DeleteID("NEWS", 4, 0);
  EXPECT_THAT(folder_.Files(), ElementsAre("news.del"));
  EXPECT_THAT(ReadInts("news.del"), ElementsAre(2, 3, 4));
  EXPECT_THAT(CatchThrown([&] { deleter_.DeleteID("../NEWS", 4, 0); }).text,
              HasSubstr("Invalid findex name"));
}

TEST_F(SaDeleteTest, ReadKeysTreatsOnlyAMissingFileAsEmpty) {
  EXPECT_TRUE(CSaDelete::ReadKeys(folder_.Path("NONE.del")).empty());
  WriteInts("NEWS.del", {2, -1, 8});
  // ReadKeys returns the keys without the leading count, so {2, -1, 8} gives -1 and 8.
  EXPECT_THAT(CSaDelete::ReadKeys(folder_.Path("NEWS.del")), ElementsAre(-1, 8));
}

// A deletion is noted, then sent as the whole deleted-key file once the
// statement's locks are given back (a lost request leaves no gap).
TEST_F(SaDeleteTest, NewKeyIsReplicatedWhenAsked) {
  // The fake server answers every request with status 0.
  CFakeServer server(1, [](const CFakeRequest&) { return ReplyBytes(0); });
  // Replication is switched on and pointed at the fake server through the registry before the
  // first deletion.
  RegistryWrite(kSettingSyncEnabled, "1");
  RegistryWrite(kSettingSyncServer, "127.0.0.1");
  RegistryWrite(kSettingSyncPort, std::to_string(server.Port()));
  deleter_.DeleteID("NEWS", 7, 1);
  // Neither a listed key nor synchronize 0 notes anything.
  deleter_.DeleteID("NEWS", 7, 1);
  // Key 8 is still added to the file even though nothing is noted for it, which is why the count
  // becomes 2.
  deleter_.DeleteID("NEWS", 8, 0);
  // Notes go out only here, after all three calls, so the single request carries the file in its
  // final state.
  replica_lag::Replicate();
  server.Join();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].number, kRequestSyncReplaceSet);
  EXPECT_THAT(server.Requests()[0].texts, ElementsAre("NEWS"));
  EXPECT_THAT(ReadInts("NEWS.del"), ElementsAre(2, 7, 8));
  // Sent: no note is left.
  for (const auto& entry :
       std::filesystem::directory_iterator(RegistryRead("home").value_or("") + "/replication")) {
    EXPECT_NE(entry.path().extension(), ".note") << entry.path();
  }
}

// A set publish of NEWS (new files, NEWS.del removed) killed before or
// after the list went, then a key deleted, then the set undone as a reader
// undoes it: the deletion stays (before, undoing the set put back the list
// as it was before the deletion).
struct CutOffCase {
  const char* name;
  const char* stop_at;  // the step of the set publish killed
};

const CutOffCase kCutOffCases[] = {
    {"BeforeTheListWent", "FindexSet.Step.3"},
    {"AfterTheListWent", "FindexSet.Renamed"},
};

class DeletionAfterCutOffTest : public SaDeleteTest,
                                public testing::WithParamInterface<CutOffCase> {};

TEST_P(DeletionAfterCutOffTest, KeyDeletedAfterASetCutOffStays) {
  WriteInts("NEWS.del", {1, 3});
  for (const char* name : {"NEWS.sdx", "NEWS.fst"}) std::ofstream(folder_.Path(name)) << "old";
  for (const char* name : {"new.sdx", "new.fst"}) std::ofstream(folder_.Path(name)) << "new";
  // The publish runs until it reaches the named step point. WIFSIGNALED below requires that it
  // ended by a signal rather than by finishing.
  const int status = nvx_test::RunStoppedAt(GetParam().stop_at, [&] {
    findex_set::Publish(folder_.Indexes(), "NEWS",
                        {{folder_.Path("new.sdx"), "NEWS.sdx"},
                         {folder_.Path("new.fst"), "NEWS.fst"},
                         {std::string(), "NEWS.del"}},
                        *nvx_test::PublishingNow(
                            publish_lock::FindexItem(folder_.Indexes(), "NEWS")));
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "not stopped at " << GetParam().stop_at << ": " << status;

  // Key 7 goes in while the publish is left half done.
  EXPECT_EQ(deleter_.DeleteID("NEWS", 7, 0), 0);
  // Recover undoes the unfinished set, yet the list must still hold 7 and the old .sdx must come
  // back.
  findex_set::Recover(folder_.Settings(), folder_.Indexes(), "NEWS");
  EXPECT_THAT(ReadInts("NEWS.del"), ElementsAre(2, 3, 7));
  EXPECT_EQ(FindexFolder::Read(folder_.Path("NEWS.sdx")), "old");
  // new.sdx and new.fst are gone as well, so recovery leaves no staged file behind.
  EXPECT_THAT(folder_.Files(), ElementsAre("NEWS.del", "NEWS.fst", "NEWS.sdx"));
}

INSTANTIATE_TEST_SUITE_P(Steps, DeletionAfterCutOffTest, testing::ValuesIn(kCutOffCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
