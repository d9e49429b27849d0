#include "platform/LockFile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/StepPoints.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/TempFolder.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kLockName = "NORVEX_2_PUBLIC_NEWS";

class LockFileTest : public testing::Test {
 protected:
  std::string Folder() const { return folder_ / "locks"; }

  TempFolder folder_;
};

struct PathCase {
  const char* name;
  std::string folder;
  std::string lock_name;
  std::string expected;  // empty: checked by the test body
};

const PathCase kPathCases[] = {
    {"HexOfTheName", "/l", "AB_1", "/l/41425F31.lock"},
    {"CaseIsFolded", "/l", "ab_1", "/l/41425F31.lock"},
    {"CaseIsFoldedBy1252", "/l", "\xE9", "/l/C9.lock"},
    {"SlashNotDoubled", "/l/", "A", "/l/41.lock"},
    {"PathSeparatorsAreJustBytes", "/l", "../x", "/l/2E2E2F58.lock"},
    {"EmptyName", "/l", "", "/l/.lock"},
};

class LockFilePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(LockFilePathTest, EncodesTheName) {
  const PathCase& c = GetParam();
  EXPECT_EQ(LockFilePath(c.folder, c.lock_name), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Names, LockFilePathTest, testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LockFilePathLongTest, LongNamesAreCutAndHashed) {
  const std::string long_a = "NORVEX_SYNCHRONIZE_DROP_FINDEX_" + std::string(200, 'A');
  const std::string long_b = "NORVEX_SYNCHRONIZE_DROP_FINDEX_" + std::string(199, 'A') + "B";
  const std::string path_a = LockFilePath("/l", long_a);
  EXPECT_LT(path_a.size() - 3, 255u);  // a valid file name
  EXPECT_NE(path_a, LockFilePath("/l", long_b));
  EXPECT_EQ(path_a, LockFilePath("/l", long_a));
}

TEST_F(LockFileTest, WriterExcludesASecondObjectInTheSameProcess) {
  LockFile first(kLockName, Folder());
  LockFile second(kLockName, Folder());
  std::optional<WriterLockHold> held = first.LockWriter(milliseconds(0));
  ASSERT_TRUE(held);
  EXPECT_TRUE(first.HoldsWriter());
  EXPECT_FALSE(second.LockWriter(milliseconds(0)));
  EXPECT_FALSE(second.LockWriter(milliseconds(50)));
  EXPECT_FALSE(second.HoldsWriter());
  // Another name is another lock, even in the same folder.
  LockFile other("NORVEX_2_PUBLIC_SPORT", Folder());
  EXPECT_TRUE(other.LockWriter(milliseconds(0)));

  held->Release();
  EXPECT_FALSE(first.HoldsWriter());
  EXPECT_TRUE(second.LockWriter(milliseconds(0)));
}

TEST_F(LockFileTest, NamesDifferingInCaseShareTheLock) {
  LockFile upper("NORVEX_2_PUBLIC_NEWS", Folder());
  LockFile mixed("NORVEX_2_Public_news", Folder());
  auto held = upper.LockWriter(milliseconds(0));
  ASSERT_TRUE(held);
  EXPECT_FALSE(mixed.LockWriter(milliseconds(0)));
}

TEST_F(LockFileTest, WaitingWriterGetsTheLockWhenItIsReleased) {
  LockFile holder(kLockName, Folder());
  auto held = holder.LockWriter(milliseconds(0));
  ASSERT_TRUE(held);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(100));
    held->Release();
  });
  LockFile waiter(kLockName, Folder());
  EXPECT_TRUE(waiter.LockWriter(milliseconds(10000)));
  releaser.join();
}

TEST_F(LockFileTest, TenReaderCountsAndNoMore) {
  std::vector<std::unique_ptr<LockFile>> readers;
  std::vector<ReaderLockHold> holds;
  for (int reader = 0; reader < LockFile::kReaderCounts; ++reader) {
    readers.push_back(std::make_unique<LockFile>(kLockName, Folder()));
    std::optional<ReaderLockHold> hold = readers.back()->LockReader(milliseconds(0));
    ASSERT_TRUE(hold) << "reader " << reader;
    EXPECT_EQ(hold->Count(), 1);
    holds.push_back(std::move(*hold));
  }
  LockFile eleventh(kLockName, Folder());
  EXPECT_FALSE(eleventh.LockReader(milliseconds(50)));
  // Readers and the writer lock are separate bytes.
  EXPECT_TRUE(eleventh.LockWriter(milliseconds(0)));

  holds[4].Release();
  EXPECT_EQ(readers[4]->ReaderCountsHeld(), 0);
  EXPECT_TRUE(eleventh.LockReader(milliseconds(0)));
}

TEST_F(LockFileTest, OneObjectTakesDistinctCounts) {
  LockFile reader(kLockName, Folder());
  auto first = reader.LockReader(milliseconds(0));
  auto second = reader.LockReader(milliseconds(0));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(reader.ReaderCountsHeld(), 2);
  // The rest of the counts: eight, because this object holds two already.
  auto rest = reader.LockAllReaders(milliseconds(0));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Count(), 8);
  EXPECT_FALSE(reader.LockReader(milliseconds(0)));

  LockFile other(kLockName, Folder());
  EXPECT_FALSE(other.LockReader(milliseconds(0)));
  first->Release();
  EXPECT_EQ(reader.ReaderCountsHeld(), 9);
  EXPECT_TRUE(other.LockReader(milliseconds(0)));
}

TEST_F(LockFileTest, TakingTheWriterTwiceThroughOneObjectIsRefused) {
  LockFile writer(kLockName, Folder());
  auto held = writer.LockWriter(milliseconds(0));
  ASSERT_TRUE(held);
  EXPECT_THROW(writer.LockWriter(milliseconds(0)), std::logic_error);
  EXPECT_TRUE(writer.HoldsWriter());
}

TEST_F(LockFileTest, FailedLockAllReadersGivesBackWhatItTook) {
  LockFile reader(kLockName, Folder());
  auto one = reader.LockReader(milliseconds(0));
  ASSERT_TRUE(one);

  LockFile writer(kLockName, Folder());
  EXPECT_FALSE(writer.LockAllReaders(milliseconds(20)));
  EXPECT_EQ(writer.ReaderCountsHeld(), 0);

  // All nine other counts are free again.
  LockFile third(kLockName, Folder());
  std::vector<ReaderLockHold> holds;
  for (int count = 0; count < 9; ++count) {
    std::optional<ReaderLockHold> hold = third.LockReader(milliseconds(0));
    ASSERT_TRUE(hold) << "count " << count;
    holds.push_back(std::move(*hold));
  }
  EXPECT_EQ(third.ReaderCountsHeld(), 9);
}

// Readers that keep coming, one taking a count before the other gives its
// back, never leave all counts free at once: a writer waiting for them
// still gets them, as new readers wait while it does (before, the readers
// kept taking the count it waited for and its wait ran out).
TEST_F(LockFileTest, WriterGetsEveryCountWhileReadersKeepComing) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    LockFile file(kLockName, Folder());
    for (int round = 0; round < 2000 && !stop; ++round) {
      std::optional<ReaderLockHold> hold = file.LockReader(milliseconds(1000));
      if (!hold) continue;
      ++reads;
      std::this_thread::sleep_for(milliseconds(3));
    }
  };
  std::thread first(reader);
  std::this_thread::sleep_for(milliseconds(1));
  std::thread second(reader);
  while (reads < 10) std::this_thread::sleep_for(milliseconds(1));

  LockFile writer(kLockName, Folder());
  ASSERT_TRUE(writer.LockWriter(milliseconds(1000)));
  std::optional<ReaderLockHold> all = writer.LockAllReaders(milliseconds(1000));
  EXPECT_TRUE(all);
  EXPECT_EQ(writer.ReaderCountsHeld(), all ? 10 : 0);
  all.reset();
  stop = true;
  first.join();
  second.join();
}

TEST_F(LockFileTest, WriterExcludesAnotherProcess) {
  const std::string folder = Folder();
  ChildProcess child([&] {
    static LockFile lock(kLockName, folder);
    static std::optional<WriterLockHold> held = lock.LockWriter(milliseconds(0));
    return held.has_value();
  });
  ASSERT_EQ(child.Reply(), 'y');
  LockFile mine(kLockName, folder);
  EXPECT_FALSE(mine.LockWriter(milliseconds(100)));
  EXPECT_TRUE(mine.LockAllReaders(milliseconds(0)));  // the child holds no count
  child.Finish();
  EXPECT_TRUE(mine.LockWriter(milliseconds(0)));
}

TEST_F(LockFileTest, ReaderInAnotherProcessMakesLockAllReadersFail) {
  const std::string folder = Folder();
  ChildProcess child([&] {
    static LockFile lock(kLockName, folder);
    static std::optional<ReaderLockHold> held = lock.LockReader(milliseconds(0));
    return held.has_value();
  });
  ASSERT_EQ(child.Reply(), 'y');
  LockFile writer(kLockName, folder);
  EXPECT_FALSE(writer.LockAllReaders(milliseconds(20)));
  EXPECT_EQ(writer.ReaderCountsHeld(), 0);
  child.Finish();
  EXPECT_TRUE(writer.LockAllReaders(milliseconds(0)));
}

TEST_F(LockFileTest, KilledHolderFreesItsLocks) {
  const std::string folder = Folder();
  ChildProcess child([&] {
    static LockFile lock(kLockName, folder);
    static std::optional<WriterLockHold> writer = lock.LockWriter(milliseconds(0));
    static std::optional<ReaderLockHold> readers = lock.LockAllReaders(milliseconds(0));
    return writer.has_value() && readers.has_value();
  });
  ASSERT_EQ(child.Reply(), 'y');
  LockFile next(kLockName, folder);
  EXPECT_FALSE(next.LockWriter(milliseconds(0)));
  EXPECT_FALSE(next.LockReader(milliseconds(0)));
  child.Kill();
  EXPECT_TRUE(next.LockWriter(milliseconds(10000)));
  EXPECT_TRUE(next.LockAllReaders(milliseconds(1000)));
}

TEST_F(LockFileTest, ProgramStartedByAHolderInheritsNoLock) {
  // A holder starts another program (a task runner's or console's child)
  // and dies: the lock is free while that program still runs.
  const std::string folder = Folder();
  const std::string pid_file = folder_ / "started.pid";
  ChildProcess holder([&] {
    static LockFile lock(kLockName, folder);
    static std::optional<WriterLockHold> writer = lock.LockWriter(milliseconds(0));
    static std::optional<ReaderLockHold> reader = lock.LockReader(milliseconds(0));
    // The pipe closes once the program has started (close-on-exec).
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) return false;
    const pid_t started = ::fork();
    if (started == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char ignored;
    while (::read(exec_done[0], &ignored, 1) > 0) {
    }
    ::close(exec_done[0]);
    std::ofstream(pid_file) << started;
    return writer.has_value() && reader.has_value() && started > 0;
  });
  ASSERT_EQ(holder.Reply(), 'y');
  pid_t started = 0;
  std::ifstream(pid_file) >> started;
  ASSERT_GT(started, 0);
  LockFile next(kLockName, folder);
  EXPECT_FALSE(next.LockWriter(milliseconds(0)));
  holder.Kill();
  EXPECT_EQ(::kill(started, 0), 0) << "the started program is still running";
  EXPECT_TRUE(next.LockWriter(milliseconds(0)));
  EXPECT_TRUE(next.LockAllReaders(milliseconds(0)));
  ::kill(started, SIGKILL);
}

namespace fs = std::filesystem;

fs::perms ModeOf(const std::string& path) { return fs::status(path).permissions() & fs::perms::mask; }

// A missing folder is created for the installation's group (setgid,
// sticky, group-writable) and lock files for the group too, whatever the
// umask.
TEST_F(LockFileTest, MissingFolderIsCreatedForTheGroup) {
  const std::string nested = folder_ / "a/b/locks";
  const mode_t old_umask = ::umask(077);
  LockFile lock(kLockName, nested);
  ::umask(old_umask);
  EXPECT_EQ(ModeOf(nested), fs::perms::set_gid | fs::perms::sticky_bit | fs::perms::owner_all |
                                fs::perms::group_all);
  EXPECT_EQ(ModeOf(lock.Path()), fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::group_write);
}

// Folders where an account outside the installation's group could plant
// or swap lock files are refused with their path and the reason.
struct FolderCase {
  const char* name;
  std::function<void(const std::string&)> make;  // makes the folder at the path
  const char* refusal;                           // empty: accepted
  bool needs_root;
};

void MakeFolder(const std::string& path, mode_t mode, uid_t owner = ::geteuid(),
                gid_t group = ::getegid()) {
  fs::create_directory(path);
  if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot prepare " + path);
  }
}

// What a member may have left in a lock file's place: a link is removed
// and the lock taken on a fresh file, whatever the link pointed at; a
// group folder of ours made before becomes sticky.
struct PlantedCase {
  const char* name;
  void (*plant)(const std::string& lock_path, const std::string& target);
};

const PlantedCase kPlantedCases[] = {
    {"LinkToAFileElsewhere",
     [](const std::string& lock, const std::string& target) {
       std::ofstream(target) << "precious";
       fs::create_symlink(target, lock);
     }},
    {"DanglingLink",
     [](const std::string& lock, const std::string& target) { fs::create_symlink(target, lock); }},
    {"LinkToItself", [](const std::string& lock, const std::string&) { fs::create_symlink(lock, lock); }},
};

TEST_F(LockFileTest, SymbolicLinkInTheLockFilesPlaceIsReplacedNotObeyed) {
  for (const PlantedCase& c : kPlantedCases) {
    const std::string folder = folder_ / c.name;
    MakeFolder(folder, 02770);
    const std::string target = folder_ / (std::string(c.name) + ".target");
    c.plant(LockFilePath(folder, kLockName), target);
    LockFile lock(kLockName, folder);
    EXPECT_TRUE(lock.LockWriter(milliseconds(0)).has_value()) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock.Path()))) << c.name;
    if (fs::exists(target)) {
      std::ifstream in(target);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "precious") << c.name;
    }
    EXPECT_EQ(ModeOf(folder), fs::perms::set_gid | fs::perms::sticky_bit | fs::perms::owner_all |
                                  fs::perms::group_all)
        << c.name;
  }
}

// Two openers find a link in a lock file's place at once. The first
// removes it and takes the writer lock on the fresh file that it makes,
// while the second stands between finding the link and removing it: the
// second then opens what is at the name and finds the lock taken. It
// removed the first one's fresh file instead, made another and took the
// writer lock as well.
std::string g_raced_lock_folder;
std::unique_ptr<LockFile> g_first_opener;
std::optional<WriterLockHold> g_first_hold;

void FirstOpenerRemovesTheLink(const std::string& point) {
  if (point != "LockFile.LinkFound" || g_raced_lock_folder.empty()) return;
  const std::string folder = std::exchange(g_raced_lock_folder, std::string());
  fs::remove(LockFilePath(folder, kLockName));
  g_first_opener = std::make_unique<LockFile>(kLockName, folder);
  g_first_hold = g_first_opener->LockWriter(milliseconds(0));
}

TEST_F(LockFileTest, ASecondOpenerRemovesOnlyTheLinkNotTheFileMadeInItsPlace) {
  const std::string folder = Folder();
  PrepareLockFolder(folder);
  fs::create_symlink("elsewhere", LockFilePath(folder, kLockName));
  g_raced_lock_folder = folder;
  step_points::SetHook(FirstOpenerRemovesTheLink);
  LockFile second(kLockName, folder);
  step_points::SetHook(nullptr);
  ASSERT_TRUE(g_first_hold.has_value()) << "the step point was not reached";
  EXPECT_FALSE(second.LockWriter(milliseconds(0))) << "two holders of one writer lock";
  g_first_hold.reset();
  EXPECT_TRUE(second.LockWriter(milliseconds(0)));
  g_first_opener.reset();
}

// A file linked in a lock file's place (a log of the owner's, which a
// member of the group may write) is no lock file: whatever is written to
// the lock goes to a fresh file, and the linked file keeps its bytes and
// its mode, in the lock folder and in a folder opened by descriptor alike.
// The lock's number was written over the log's first 8 bytes, and the
// owner's 0600 file became 0660.
struct OpenedLock {
  const char* name;
  std::function<std::unique_ptr<LockFile>(const std::string& folder)> open;
  std::string (*file)(const std::string& folder);
};

const OpenedLock kOpenedLocks[] = {
    {"NamedLockOfTheLockFolder",
     [](const std::string& folder) { return std::make_unique<LockFile>(kLockName, folder); },
     [](const std::string& folder) { return LockFilePath(folder, kLockName); }},
    {"LockFileOfAnOpenFolder",
     [](const std::string& folder) {
       const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       auto lock = std::make_unique<LockFile>(opened, ".receive.lock", folder);
       ::close(opened);
       return lock;
     },
     [](const std::string& folder) { return folder + "/.receive.lock"; }},
};

std::string TextOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(LockFileTest, AFileWithAnotherNameIsNeverWrittenThroughTheLock) {
  const std::string kLog = "the runner's log, line 1\n";
  for (const OpenedLock& c : kOpenedLocks) {
    const std::string folder = folder_ / c.name;
    MakeFolder(folder, 03770);
    const std::string log = folder_ / (std::string(c.name) + ".log");
    std::ofstream(log, std::ios::binary) << kLog;
    ::chmod(log.c_str(), 0600);
    fs::create_hard_link(log, c.file(folder));
    {
      const std::unique_ptr<LockFile> lock = c.open(folder);
      auto hold = lock->LockWriter(milliseconds(0));
      EXPECT_TRUE(hold.has_value()) << c.name;
      lock->WriteNumber(0x3030303030303030);
      EXPECT_EQ(lock->ReadNumber(), 0x3030303030303030u) << c.name;
    }
    EXPECT_EQ(TextOf(log), kLog) << c.name;
    EXPECT_EQ(ModeOf(log), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    EXPECT_EQ(fs::hard_link_count(log), 1u) << c.name;
    EXPECT_EQ(fs::hard_link_count(c.file(folder)), 1u) << c.name;
  }
}

// A holder that keeps its lock file open with no byte taken (a lock
// manager between two holds) while the file gets a second name (a backup
// of the lock folder by hard links), and a process that opens the file
// then: never both writers, whether or not the other process wrote a
// number (which puts a fresh file in the name's place). The opener put a
// fresh file in place of one with two names as it opened it, and the
// parked holder and it both took the writer lock.
struct SecondNameCase {
  const char* name;
  bool number_written;
};

class SecondNameTest : public LockFileTest, public testing::WithParamInterface<SecondNameCase> {};

TEST_P(SecondNameTest, AParkedHolderAndANewOpenerNeverBothWrite) {
  const std::string folder = Folder();
  LockFile parked(kLockName, folder);
  {
    auto hold = parked.LockWriter(milliseconds(0));
    ASSERT_TRUE(hold.has_value());
    parked.WriteNumber(41);
  }
  const std::string backup = folder_ / "backup.lock";
  fs::create_hard_link(parked.Path(), backup);
  const bool number_written = GetParam().number_written;
  ChildProcess other([&] {
    static LockFile lock(kLockName, folder);
    static std::optional<WriterLockHold> held = lock.LockWriter(milliseconds(0));
    if (held && number_written) lock.WriteNumber(lock.ReadNumber() + 1);
    return held.has_value();
  });
  ASSERT_EQ(other.Reply(), 'y');
  EXPECT_FALSE(parked.LockWriter(milliseconds(50))) << "two processes hold one writer lock";
  LockFile opener(kLockName, folder);
  EXPECT_FALSE(opener.LockWriter(milliseconds(0))) << "two processes hold one writer lock";
  // A reader is not kept out by a writer, whatever names the file has.
  EXPECT_TRUE(opener.LockReader(milliseconds(0)));
  other.Finish();
  auto hold = parked.LockWriter(milliseconds(1000));
  ASSERT_TRUE(hold.has_value());
  EXPECT_FALSE(opener.LockWriter(milliseconds(0)));
  EXPECT_EQ(parked.ReadNumber(), number_written ? 42u : 41u);
  // The backup's file is never written through the lock.
  EXPECT_EQ(TextOf(backup).substr(0, 1), std::string(1, char(41)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondNameTest,
                         testing::Values(SecondNameCase{"Linked", false},
                                         SecondNameCase{"LinkedAndNumberWritten", true}),
                         [](const testing::TestParamInfo<SecondNameCase>& info) {
                           return std::string(info.param.name);
                         });

// A file with another name is written only through a fresh file, put in
// its place while its writer holds every byte of the old one: a holder of
// a reader count on the old file makes the write fail, writing nothing;
// the other name keeps what was there.
TEST_F(LockFileTest, ANumberIsNotWrittenWhileAReaderHoldsAFileOfTwoNames) {
  LockFile writer(kLockName, Folder());
  auto hold = writer.LockWriter(milliseconds(0));
  ASSERT_TRUE(hold.has_value());
  writer.WriteNumber(7);
  const std::string other_name = folder_ / "other-name";
  fs::create_hard_link(writer.Path(), other_name);
  LockFile reader(kLockName, Folder());
  auto count = reader.LockReader(milliseconds(0));
  ASSERT_TRUE(count.has_value());
  try {
    writer.WriteNumber(8);
    ADD_FAILURE() << "a number was written while a reader held the file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EMLINK);
  }
  EXPECT_EQ(writer.ReadNumber(), 7u);
  EXPECT_EQ(fs::hard_link_count(other_name), 2u);
  count->Release();
  writer.WriteNumber(8);
  EXPECT_EQ(writer.ReadNumber(), 8u);
  EXPECT_EQ(fs::hard_link_count(other_name), 1u);
  // The reader, parked on the old file, goes to the fresh one at its next
  // take; the writer's hold moved there with it.
  EXPECT_TRUE(reader.LockReader(milliseconds(0)));
  EXPECT_FALSE(reader.LockWriter(milliseconds(0)));
  EXPECT_EQ(reader.ReadNumber(), 8u);
}

const FolderCase kFolderCases[] = {
    {"AFile", [](const std::string& path) { std::ofstream(path) << "x"; }, "it is not a folder",
     false},
    {"PrivateFolder", [](const std::string& path) { MakeFolder(path, 0700); }, "", false},
    {"GroupFolder", [](const std::string& path) { MakeFolder(path, 02770); }, "", false},
    {"WritableByEveryone", [](const std::string& path) { MakeFolder(path, 0777); },
     "accounts outside the data folder's group may write to it", false},
    // The sticky bit keeps others from removing lock files, not from
    // creating them; such a folder was taken.
    {"StickyGroupFolderWritableByOthers", [](const std::string& path) { MakeFolder(path, 03773); },
     "accounts outside the data folder's group may write to it", false},
    {"StickyAndRoots", [](const std::string& path) { MakeFolder(path, 01777, 0); },
     "accounts outside the data folder's group may write to it", true},
    // Groups are named by name and number where the group database knows
    // them (nogroup, 65534, on Debian; the test runs as root, group 0).
    {"AnotherGroupMayWrite", [](const std::string& path) { MakeFolder(path, 0770, 0, 4242); },
     "group 4242 may write to it, not the data folder's group root (0)", true},
    {"AnotherNamedGroupMayWrite",
     [](const std::string& path) { MakeFolder(path, 0770, 0, 65534); },
     "group nogroup (65534) may write to it, not the data folder's group root (0). Give it the "
     "data folder's group (chgrp root ",
     true},
    {"AnotherGroupMayOnlyRead", [](const std::string& path) { MakeFolder(path, 0750, 0, 4242); },
     "", true},
    {"AnotherAccountsFolder", [](const std::string& path) { MakeFolder(path, 0700, 4242); },
     "it belongs to user 4242, who is outside the installation (neither root, this account, the "
     "installation's owner (user 0) nor of its group root (0))",
     true},
};

class LockFolderTest : public LockFileTest, public testing::WithParamInterface<FolderCase> {};

TEST_P(LockFolderTest, RefusedUnlessOnlyTheInstallationMayWrite) {
  const FolderCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  c.make(Folder());
  try {
    LockFile lock(kLockName, Folder());
    EXPECT_STREQ(c.refusal, "") << "accepted";
  } catch (const LockFolderRefused& error) {
    EXPECT_NE(c.refusal, std::string()) << error.what();
    EXPECT_NE(std::string(error.what()).find("The lock folder " + Folder() + " is refused: " +
                                             c.refusal),
              std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, LockFolderTest, testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder the group writes in, made where its home does not exist yet,
// leaves the home the group's to pass through, never to change.
TEST_F(LockFileTest, LevelsAboveAGroupFolderAreOnlyPassedThrough) {
  const std::string home = folder_ / "home";
  PrepareSharedFolder(home + "/Log", kHomeLogFolder);
  EXPECT_EQ(ModeOf(home + "/Log"), fs::perms::set_gid | fs::perms::owner_all | fs::perms::group_all);
  EXPECT_EQ(ModeOf(home), fs::perms::set_gid | fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec);
}

// A folder of this account made before sharing is adopted (the group's
// mode) with this account's files in it, and its home gains the group's
// passage and nothing else; a system folder that everyone writes in, as
// /tmp, never is, even for root, who owns it: it keeps its mode and is
// refused. A home that every account could list was made 0750. A home
// that carries another installation's group keeps its group and mode (the
// other installation's members pass through it), and a member of this
// installation is told which folder stops it and what an administrator
// runs.
TEST_F(LockFileTest, OwnFolderIsAdoptedButNeverASystemFolder) {
  const gid_t another_group = ::getegid() + 4270;
  const struct {
    const char* name;
    mode_t made;
    gid_t group;  // the home's group when made
    fs::perms adopted;
    gid_t kept;  // the home's group afterwards
  } homes[] = {{"closed", 0700, ::getegid(), fs::perms(0710), ::getegid()},
               {"listable by all", 0755, ::getegid(), fs::perms(0755), ::getegid()},
               {"setgid, passable by others only", 02701, ::getegid(), fs::perms(02711),
                ::getegid()},
               {"another installation's", 0750, another_group, fs::perms(0750), another_group}};
  // As made by hand: the key copied in under umask 077, a note, and the
  // key of saved connections, which stays its owner's.
  const struct {
    const char* name;
    fs::perms made;
    fs::perms handed;
  } files[] = {{"server.key", fs::perms(0600), fs::perms(0640)},
               {"notes.txt", fs::perms(0644), fs::perms(0640)},
               {"norvex.key", fs::perms(0600), fs::perms(0600)},
               // that key while it is being made, before it is linked
               {"norvex.key.0123456789abcdef", fs::perms(0600), fs::perms(0600)}};
  for (const auto& home : homes) {
    SCOPED_TRACE(home.name);
    if (home.group != ::getegid() && ::geteuid() != 0) continue;  // needs root to give it away
    const std::string path = folder_ / home.name;
    MakeFolder(path, 0755);
    const std::string own = path + "/Config";
    MakeFolder(own, 0755);
    for (const auto& file : files) {
      std::ofstream(own + "/" + file.name) << "bytes";
      fs::permissions(own + "/" + file.name, file.made);
    }
    MakeFolder(path, home.made, ::geteuid(), home.group);
    PrepareSharedFolder(own, kHomeConfigFolder);
    EXPECT_EQ(ModeOf(own), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    for (const auto& file : files) EXPECT_EQ(ModeOf(own + "/" + file.name), file.handed) << file.name;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(ModeOf(path), home.adopted);
    EXPECT_EQ(status.st_gid, home.kept);
    // A key copied in later is handed over at the next use.
    fs::remove(own + "/server.key");
    std::ofstream(own + "/server.key") << "bytes";
    fs::permissions(own + "/server.key", fs::perms(0600));
    PrepareSharedFolder(own, kHomeConfigFolder);
    EXPECT_EQ(ModeOf(own + "/server.key"), fs::perms(0640));
  }
  const std::string shared = folder_ / "shared";
  MakeFolder(shared, 01777);
  EXPECT_THROW(PrepareSharedFolder(shared, kHomeConfigFolder), LockFolderRefused);
  EXPECT_EQ(ModeOf(shared), fs::perms::sticky_bit | fs::perms::all);

  if (::geteuid() != 0) return;  // needs root to run a member of the installation
  const std::string home = folder_ / "another installation's";
  ASSERT_EQ(::chmod(folder_.Path().c_str(), 0711), 0);
  const std::string expected = "this account may not pass through " + home +
                               " (it belongs to user 0 and group " +
                               std::to_string(another_group) +
                               ", mode 0750), whose group is neither its owner's own nor the "
                               "installation's";
  const std::string command = "setfacl -m g:root:x " + home;
  ChildProcess member([&] {
    if (::setgid(0) != 0 || ::setuid(4244) != 0) return false;
    try {
      PrepareSharedFolder(home + "/Config", kHomeConfigFolder);
    } catch (const LockFolderRefused& refusal) {
      const std::string text = refusal.what();
      return text.find(expected) != std::string::npos && text.find(command) != std::string::npos;
    }
    return false;
  });
  EXPECT_EQ(member.Reply(), 'y') << "expected: " << expected << " ... " << command;
  member.Finish();
}

// Home may be swapped for a link to a private folder of the owner, by an
// account of the installation between the programs' look at Config and
// their change, or by an account outside it where the folder above home
// lets it: nothing outside the installation's folders changes. A link
// that such an account may have put on the way is refused with its name,
// and so is a way through a folder that every account may write.
std::string g_swapped_home;  // the home that the step point swaps

void SwapHomeForALink(const std::string& point) {
  if (point != "SharedFolder.Examined" || g_swapped_home.empty()) return;
  fs::rename(g_swapped_home, g_swapped_home + ".moved");
  fs::create_symlink("private", g_swapped_home);
  g_swapped_home.clear();
}

TEST_F(LockFileTest, AHandOverChangesOnlyWhatItExamined) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    mode_t above;      // the folder above home
    bool at_the_step;  // false: the link stands in home's place before the call
    uid_t link_owner;  // of the link in home's place
    const char* refusal;
  } swaps[] = {
      {"swapped between the look and the change", 0700, true, ::geteuid(), ""},
      {"a link that another account put in a sticky folder", 01777, false, 4246,
       "/home on its way is a symbolic link that an account outside the installation may have "
       "made"},
      {"below a folder that every account writes", 0777, false, ::geteuid(),
       " on its way may be written by every account and is not sticky"}};
  const gid_t private_group = root ? ::getegid() + 4271 : ::getegid();
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.name);
    if (swap.link_owner != ::geteuid() && !root) continue;  // needs root to give the link away
    const std::string above = folder_ / swap.name;
    MakeFolder(above, swap.above);
    const std::string home = above + "/home";
    MakeFolder(home, 0700);
    MakeFolder(home + "/Config", 0700);
    const std::string secrets = above + "/private/Config";
    MakeFolder(above + "/private", 0700, ::geteuid(), private_group);
    MakeFolder(secrets, 0700, ::geteuid(), private_group);
    const std::string secret = secrets + "/secret.txt";
    std::ofstream(secret) << "the owner's alone";
    ASSERT_EQ(::chown(secret.c_str(), ::geteuid(), private_group), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    if (swap.at_the_step) {
      g_swapped_home = home;
      step_points::SetHook(SwapHomeForALink);
      PrepareSharedFolder(home + "/Config", kHomeConfigFolder);
      step_points::SetHook(nullptr);
      EXPECT_TRUE(g_swapped_home.empty()) << "the step point was not reached";
      EXPECT_EQ(ModeOf(home + ".moved/Config"), fs::perms(0750));
    } else {
      fs::rename(home, home + ".moved");
      fs::create_symlink("private", home);
      ASSERT_EQ(::lchown(home.c_str(), swap.link_owner, static_cast<gid_t>(-1)), 0);
      try {
        PrepareSharedFolder(home + "/Config", kHomeConfigFolder);
        ADD_FAILURE() << "accepted";
      } catch (const LockFolderRefused& refusal) {
        EXPECT_NE(std::string(refusal.what()).find(std::string(swap.refusal)), std::string::npos)
            << refusal.what();
      }
    }
    for (const std::string& path : {above + "/private", secrets, secret}) {
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, path == secret ? 0600u : 0700u) << path;
      EXPECT_EQ(status.st_gid, private_group) << path;
    }
  }
}

// Points the settings file at a file of the test's own for its lifetime.
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::string& path) {
    if (const char* old = ::getenv("NORVEX_REGISTRY")) old_ = old;
    ::setenv("NORVEX_REGISTRY", path.c_str(), 1);
  }
  ~ScopedSettings() {
    if (old_) {
      ::setenv("NORVEX_REGISTRY", old_->c_str(), 1);
    } else {
      ::unsetenv("NORVEX_REGISTRY");
    }
  }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::optional<std::string> old_;
};

// The setting "lock_folder", else "locks" beside the data folder, inside
// the installation; neither is an error.
TEST_F(LockFileTest, LockFolderComesFromTheSettings) {
  const std::string settings = folder_ / "registry.conf";
  ScopedSettings scoped(settings);
  EXPECT_THROW(LockFolder(), std::system_error);
  std::ofstream(settings) << "path=/srv/norvex/data/\n";
  EXPECT_EQ(LockFolder(), "/srv/norvex/locks");
  std::ofstream(settings) << "lock_folder=" << Folder() << "\npath=/srv/norvex/data\n";
  EXPECT_EQ(LockFolder(), Folder());
  LockFile lock(kLockName);
  EXPECT_EQ(lock.Path(), LockFilePath(Folder(), kLockName));
  std::ofstream(settings) << "lock_folder=\npath=" << (folder_ / "data") << "\n";
  EXPECT_EQ(LockFolder(), folder_ / "locks");
}

// An installation of the test's own below folder: home (with Config and
// the key files, as made by hand), the data folder of group and the
// settings that name them; the lock folder is "locks" beside the data
// folder unless locks names one.
struct CInstallationLayout {
  std::string home, data, locks, settings;
};

CInstallationLayout MakeInstallation(const std::string& folder, const std::string& home,
                                     const std::string& data, gid_t group,
                                     const std::string& locks = {}) {
  CInstallationLayout layout{home, data, locks, folder + "/registry.conf"};
  MakeFolder(home, 0700);
  MakeFolder(home + "/Config", 0700);
  for (const char* key : {"server.key", "norvex.key"}) {
    const std::string path = home + "/Config/" + key;
    std::ofstream(path) << "bytes";
    fs::permissions(path, fs::perms(0600));
  }
  MakeFolder(data, 02770, ::geteuid(), group);
  std::ofstream(layout.settings) << "home=" << home << "\npath=" << data << "\n"
                                 << (locks.empty() ? "" : "lock_folder=" + locks + "\n");
  if (layout.locks.empty()) layout.locks = fs::path(data).parent_path() / "locks";
  return layout;
}

// How a file or folder stands: its group and mode.
std::pair<gid_t, mode_t> Standing(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {static_cast<gid_t>(-1), 0};
  return {status.st_gid, status.st_mode & 07777};
}

// A home, data folder or lock folder whose way passes a folder that an
// account outside the installation may write (its own, or one that every
// account writes and that is not sticky) is refused, naming that folder,
// before anything is made or changed; a sticky folder that every account
// writes (as /tmp) and a folder of the data folder's owner are sound.
TEST_F(LockFileTest, AWayThatAnOutsiderMayWriteIsRefusedWithNothingChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  enum class Place { kHome, kData, kLocks };
  constexpr uid_t kOutsider = 4242;
  constexpr uid_t kDataOwner = 4241;
  const struct {
    const char* name;
    Place place;     // what lies in the folder on the way
    uid_t owner;     // of the folder on the way
    mode_t mode;     // of the folder on the way
    const char* refusal;  // after "<the folder on the way> on its way "; empty: sound
  } cases[] = {
      {"home below another account's folder", Place::kHome, kOutsider, 0755,
       "belongs to user 4242, who is outside the installation"},
      {"data folder below another account's folder", Place::kData, kOutsider, 0755,
       "belongs to user 4242, who is outside the installation"},
      {"lock folder below another account's folder", Place::kLocks, kOutsider, 0755,
       "belongs to user 4242, who is outside the installation"},
      {"home below a folder every account writes", Place::kHome, 0, 0777,
       "may be written by every account and is not sticky"},
      {"lock folder below a folder every account writes", Place::kLocks, 0, 0777,
       "may be written by every account and is not sticky"},
      {"lock folder below a sticky folder every account writes", Place::kLocks, 0, 01777, ""},
      {"data folder below a folder of its owner", Place::kData, kDataOwner, 0755, ""},
  };
  const gid_t group = ::getegid() + 4290;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = folder_ / c.name;
    MakeFolder(base, 0755);
    const std::string way = base + "/way";
    MakeFolder(way, c.mode, c.owner);
    const CInstallationLayout layout = MakeInstallation(
        base, (c.place == Place::kHome ? way : base) + "/home",
        (c.place == Place::kData ? way : base) + "/data", group,
        c.place == Place::kLocks ? way + "/locks" : "");
    if (c.owner == kDataOwner) {
      ASSERT_EQ(::chown(layout.data.c_str(), kDataOwner, group), 0);
    }
    ScopedSettings scoped(layout.settings);
    const std::string config = layout.home + "/Config";
    const std::vector<std::string> kept = {layout.home, config, config + "/server.key",
                                           config + "/norvex.key"};
    std::vector<std::pair<gid_t, mode_t>> before;
    for (const std::string& path : kept) before.push_back(Standing(path));
    // Every program checks the three ways first; what uses a folder of the
    // installation checks its own way and the data folder's.
    const std::function<void()> uses[] = {
        [] { CheckInstallationWays(); },
        [&] {
          if (c.place == Place::kHome) {
            PrepareSharedFolder(config, kHomeConfigFolder);
          } else {
            LockFile lock(kLockName);
          }
        }};
    for (const auto& use : uses) {
      try {
        use();
        EXPECT_STREQ(c.refusal, "") << "accepted";
      } catch (const LockFolderRefused& refusal) {
        EXPECT_NE(std::string(refusal.what()).find(way + " on its way " + c.refusal),
                  std::string::npos)
            << refusal.what();
        EXPECT_NE(c.refusal, std::string()) << refusal.what();
      }
    }
    if (*c.refusal == '\0') continue;
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Standing(kept[i]), before[i]) << kept[i];
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout.locks))) << "the lock folder was made";
  }
}

// The installation's group is that of the data folder that the walk to it
// opened: a data folder swapped for a link to another installation's right
// after the walk gives none of this installation's folders and files the
// other's group.
std::string g_swapped_data;  // the data folder that the step point swaps
std::string g_other_data;    // for a link to this one

void SwapDataForALink(const std::string& point) {
  if (point != "Installation.Walked" || g_swapped_data.empty()) return;
  fs::rename(g_swapped_data, g_swapped_data + ".moved");
  fs::create_symlink(g_other_data, g_swapped_data);
  g_swapped_data.clear();
}

TEST_F(LockFileTest, TheInstallationsGroupIsThatOfTheDataFolderWalked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders other groups";
  const gid_t group = ::getegid() + 4280;
  const gid_t others = ::getegid() + 4281;
  const std::string other_data = folder_ / "other/data";
  MakeFolder(folder_ / "other", 0755);
  MakeFolder(other_data, 02770, ::geteuid(), others);
  const CInstallationLayout layout =
      MakeInstallation(folder_.Path(), folder_ / "home", folder_ / "data", group);
  ScopedSettings scoped(layout.settings);
  const std::string config = layout.home + "/Config";
  const std::function<void()> uses[] = {
      [&] { PrepareSharedFolder(config, kHomeConfigFolder); },
      [] { LockFile lock(kLockName); }};
  // Each use in a process of its own: a process walks to the data folder
  // once.
  for (const auto& use : uses) {
    ChildProcess child([&] {
      g_swapped_data = layout.data;
      g_other_data = other_data;
      step_points::SetHook(SwapDataForALink);
      use();
      step_points::SetHook(nullptr);
      return g_swapped_data.empty();
    });
    EXPECT_EQ(child.Reply(), 'y') << "the step point was not reached";
    child.Finish();
    fs::remove(layout.data);
    fs::rename(layout.data + ".moved", layout.data);
  }
  for (const std::string& path : {layout.home, config, config + "/server.key", layout.locks,
                                  LockFilePath(layout.locks, kLockName)}) {
    EXPECT_EQ(Standing(path).first, group) << path;
  }
  EXPECT_EQ(Standing(config + "/server.key").second, 0640u);
}

// One home named in the settings of two installations of one owner: the
// second's programs leave the first's Config and its files as they are,
// and say why; the first's programs still hand over what is copied in.
TEST_F(LockFileTest, TwoInstallationsNamingOneHomeLeaveEachOthersConfig) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders other groups";
  const gid_t first_group = ::getegid() + 4282;
  const gid_t second_group = ::getegid() + 4283;
  const std::string home = folder_ / "home";
  const std::string config = home + "/Config";
  MakeFolder(folder_ / "first", 0755);
  MakeFolder(folder_ / "second", 0755);
  const CInstallationLayout first =
      MakeInstallation(folder_ / "first", home, folder_ / "first/data", first_group);
  MakeFolder(folder_ / "second/data", 02770, ::geteuid(), second_group);
  const std::string second_settings = folder_ / "second/registry.conf";
  std::ofstream(second_settings) << "home=" << home << "\npath=" << (folder_ / "second/data")
                                 << "\n";
  // A key copied in under umask 077, which changes the folder too.
  const auto copy_in = [&](const std::string& name) {
    std::ofstream(config + "/" + name) << "bytes";
    fs::permissions(config + "/" + name, fs::perms(0600));
  };
  {
    ScopedSettings scoped(first.settings);
    PrepareSharedFolder(config, kHomeConfigFolder);
  }
  EXPECT_EQ(Standing(config), std::make_pair(first_group, mode_t{0750}));
  EXPECT_EQ(Standing(config + "/server.key"), std::make_pair(first_group, mode_t{0640}));
  copy_in("copied.key");
  const std::vector<std::string> kept = {home, config, config + "/server.key",
                                         config + "/norvex.key", config + "/copied.key"};
  std::vector<std::pair<gid_t, mode_t>> before;
  for (const std::string& path : kept) before.push_back(Standing(path));
  {
    ScopedSettings scoped(second_settings);
    testing::internal::CaptureStderr();
    PrepareSharedFolder(config, kHomeConfigFolder);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the configuration folder " + config + " keeps its group " +
                        std::to_string(first_group) +
                        ", which is neither this account's own nor the installation's group " +
                        std::to_string(second_group)),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("One home serves one installation"), std::string::npos) << said;
  }
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Standing(kept[i]), before[i]) << kept[i];
  ScopedSettings scoped(first.settings);
  copy_in("another.key");
  PrepareSharedFolder(config, kHomeConfigFolder);
  EXPECT_EQ(Standing(config + "/another.key"), std::make_pair(first_group, mode_t{0640}));
}

// Two accounts of one installation (the builder's and a web server's,
// sharing the data folder's group) reach the same locks in the default
// lock folder, whichever of them made it, under a strict umask.
TEST_F(LockFileTest, TwoAccountsOfTheInstallationShareTheLocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as two other accounts";
  constexpr gid_t kInstallationGroup = 4240;
  constexpr uid_t kBuilder = 4241;
  constexpr uid_t kWebServer = 4242;
  // The installation's folder is the builder's, who makes the lock folder.
  ASSERT_EQ(::chown(folder_.Path().c_str(), kBuilder, kInstallationGroup), 0);
  ASSERT_EQ(::chmod(folder_.Path().c_str(), 0755), 0);
  MakeFolder(folder_ / "data", 02770, kBuilder, kInstallationGroup);
  const std::string settings = folder_ / "registry.conf";
  std::ofstream(settings) << "path=" << (folder_ / "data") << "\n";
  ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
  ScopedSettings scoped(settings);

  // Each account has a primary group of its own and the installation's.
  const auto as = [&](uid_t account, const std::function<bool()>& body) {
    return [=] {
      const gid_t groups[] = {kInstallationGroup};
      if (::setgroups(1, groups) != 0 || ::setgid(account) != 0 || ::setuid(account) != 0) {
        return false;
      }
      ::umask(077);
      return body();
    };
  };
  // The children end with _exit: what they took stays theirs until then.
  ChildProcess builder(as(kBuilder, [] {
    auto* lock = new LockFile(kLockName);
    auto* hold = new std::optional<WriterLockHold>(lock->LockWriter(milliseconds(0)));
    return hold->has_value();
  }));
  ASSERT_EQ(builder.Reply(), 'y');
  const std::string locks = folder_ / "locks";
  struct stat status {};
  ASSERT_EQ(::stat(locks.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kBuilder);
  EXPECT_EQ(status.st_gid, kInstallationGroup);
  EXPECT_EQ(status.st_mode & 07777, 03770u);
  const std::string file = LockFilePath(locks, kLockName);
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, kInstallationGroup);
  EXPECT_EQ(status.st_mode & 0777, 0660u);

  // The web server sees the builder's writer lock and takes a reader count.
  ChildProcess reader(as(kWebServer, [] {
    auto* lock = new LockFile(kLockName);
    auto* hold = new std::optional<ReaderLockHold>(lock->LockReader(milliseconds(0)));
    return !lock->LockWriter(milliseconds(0)).has_value() && hold->has_value();
  }));
  EXPECT_EQ(reader.Reply(), 'y') << "the web server's account could not use the builder's locks";
  reader.Finish();
  builder.Finish();
  ChildProcess writer(as(kWebServer, [] {
    LockFile lock(kLockName);
    return lock.LockWriter(milliseconds(0)).has_value();
  }));
  EXPECT_EQ(writer.Reply(), 'y');
  writer.Finish();

  // An account outside the group is told that it must belong to it, and
  // which group that is (a number where the group database knows none).
  constexpr uid_t kOutsider = 4243;
  const std::string refusal = "cannot open the lock file " + file +
                              " as the account 4243, which is not of the installation's group "
                              "4240 (every account that uses the installation must belong to "
                              "it: usermod -aG 4240 4243, then log in again): Permission denied";
  ChildProcess outsider([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOutsider) != 0 || ::setuid(kOutsider) != 0) {
      return false;
    }
    try {
      LockFile lock(kLockName);
    } catch (const std::system_error& error) {
      return error.what() == refusal;
    }
    return false;
  });
  EXPECT_EQ(outsider.Reply(), 'y') << "expected: " << refusal;
  outsider.Finish();
}

}  // namespace
