/*
 * Tests the File wrapper: opening with a mode and a share setting and reporting why an open
 * failed, sharing against another opener in this process or in a child process, create permissions
 * under any umask, positioned and sequential reads, growth and truncation, errors thrown as
 * std::system_error, delete-on-close that follows a move, and PublishFile replacing a target. Each
 * case works in its own TempFolder, and the fixture's helpers write and read through standard
 * streams, so what they check does not rest on File itself.
 */
#include "platform/File.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/TempFolder.h"

// Found by argument-dependent lookup, as the type lives in the global namespace.
static std::ostream& operator<<(std::ostream& out, FileOpenStatus status) {
  // Lets gtest print statuses by name; the trailing "?" covers a value outside the listed ones.
  switch (status) {
    case FileOpenStatus::kOpened:
      return out << "kOpened";
    case FileOpenStatus::kNotFound:
      return out << "kNotFound";
    case FileOpenStatus::kAlreadyExists:
      return out << "kAlreadyExists";
    case FileOpenStatus::kBusy:
      return out << "kBusy";
    case FileOpenStatus::kFailed:
      return out << "kFailed";
  }
  return out << "?";
}

namespace {

class FileTest : public testing::Test {
 protected:
  void WriteText(const std::string& name, const std::string& text) {
    // Binary, so no line endings are translated; the temporary stream is closed at the end of the
    // statement, so the text is on disk before any File opens it.
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  std::string ReadText(const std::string& name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(folder_ / name); }

  TempFolder folder_;
};

// A first open kept while a second open is tried; second is the status that second open must get.
struct ShareCase {
  const char* name;
  FileMode first_mode;
  FileShare first_share;
  FileMode second_mode;
  FileShare second_share;
  FileOpenStatus second;
};

// Exclusive refuses any other opener, a shared reader refuses writers and truncation, two shared
// readers can both open, and a reader that asked for exclusive refuses another reader.
const ShareCase kShareCases[] = {
    {"ExclusiveBlocksExclusive", FileMode::kOpenOrCreate, FileShare::kExclusive,
     FileMode::kOpenOrCreate, FileShare::kExclusive, FileOpenStatus::kBusy},
    {"ExclusiveBlocksReader", FileMode::kOpenOrCreate, FileShare::kExclusive,
     FileMode::kOpenReadOnly, FileShare::kShareRead, FileOpenStatus::kBusy},
    {"ReaderBlocksWriter", FileMode::kOpenReadOnly, FileShare::kShareRead,
     FileMode::kOpenReadWrite, FileShare::kExclusive, FileOpenStatus::kBusy},
    {"ReaderBlocksTruncation", FileMode::kOpenReadOnly, FileShare::kShareRead,
     FileMode::kCreateTruncate, FileShare::kExclusive, FileOpenStatus::kBusy},
    {"ReadersShare", FileMode::kOpenReadOnly, FileShare::kShareRead,
     FileMode::kOpenReadOnly, FileShare::kShareRead, FileOpenStatus::kOpened},
    {"ExclusiveReaderBlocksReader", FileMode::kOpenReadOnly, FileShare::kExclusive,
     FileMode::kOpenReadOnly, FileShare::kShareRead, FileOpenStatus::kBusy},
};

class FileShareTest : public FileTest, public testing::WithParamInterface<ShareCase> {};

TEST_P(FileShareTest, SecondOpenerInThisProcess) {
  const ShareCase& c = GetParam();
  WriteText("shared.dat", "content");
  File first;
  // first stays open for the rest of the case, so its lock is in place when second opens.
  ASSERT_TRUE(first.Open(folder_ / "shared.dat", c.first_mode, c.first_share).Opened());
  File second;
  EXPECT_EQ(second.Open(folder_ / "shared.dat", c.second_mode, c.second_share).status, c.second);
  // IsOpen must agree with the status: a refused open leaves the File closed.
  EXPECT_EQ(second.IsOpen(), c.second == FileOpenStatus::kOpened);
  EXPECT_EQ(ReadText("shared.dat"), "content");  // a refused truncation empties nothing
}

TEST_P(FileShareTest, SecondOpenerInAnotherProcess) {
  const ShareCase& c = GetParam();
  WriteText("shared.dat", "content");
  const std::string path = folder_ / "shared.dat";
  // The test requires the reply 'y' from the child before the second open is tried.
  ChildProcess holder([&] {
    static File held;  // stays open in the child until it ends
    return held.Open(path, c.first_mode, c.first_share).Opened();
  });
  ASSERT_EQ(holder.Reply(), 'y');
  File second;
  // The status across processes must match the in-process case for the same table row.
  EXPECT_EQ(second.Open(path, c.second_mode, c.second_share).status, c.second);
  second.Close();
  holder.Finish();
  // The holder is gone, so its lock is too.
  EXPECT_TRUE(second.Open(path, c.second_mode, c.second_share).Opened());
}

INSTANTIATE_TEST_SUITE_P(Shares, FileShareTest, testing::ValuesIn(kShareCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing file, or a missing folder on the way to it, gives kNotFound even for a mode that would
// create; kCreateNew on an existing file gives kAlreadyExists with EEXIST in error_number; a
// folder gives kFailed. No failed open creates a file or leaves the File open.
TEST_F(FileTest, OpenReportsWhyItFailed) {
  WriteText("present.dat", "x");
  File file;
  EXPECT_EQ(file.Open(folder_ / "missing.dat", FileMode::kOpenReadOnly, FileShare::kShareRead).status,
            FileOpenStatus::kNotFound);
  EXPECT_EQ(file.Open(folder_ / "missing.dat", FileMode::kOpenReadWrite, FileShare::kExclusive).status,
            FileOpenStatus::kNotFound);
  EXPECT_EQ(file.Open(folder_ / "no/such/folder.dat", FileMode::kCreateTruncate, FileShare::kExclusive).status,
            FileOpenStatus::kNotFound);
  FileOpenResult exists = file.Open(folder_ / "present.dat", FileMode::kCreateNew, FileShare::kExclusive);
  EXPECT_EQ(exists.status, FileOpenStatus::kAlreadyExists);
  EXPECT_EQ(exists.error_number, EEXIST);
  EXPECT_EQ(file.Open(folder_.Path(), FileMode::kOpenReadWrite, FileShare::kExclusive).status,
            FileOpenStatus::kFailed);  // a folder
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(Exists("missing.dat"));

  File holder;
  ASSERT_TRUE(holder.Open(folder_ / "present.dat", FileMode::kOpenReadWrite, FileShare::kExclusive).Opened());
  // A lock held in this process gives kBusy, and Describe turns the result into a message.
  FileOpenResult busy = file.Open(folder_ / "present.dat", FileMode::kOpenReadWrite, FileShare::kExclusive);
  EXPECT_EQ(busy.status, FileOpenStatus::kBusy);
  EXPECT_EQ(busy.Describe(), "the file is in use by another opener");
}

// kOpenOrCreate keeps the 11 bytes of "old content", kCreateTruncate empties them, and kCreateNew
// applies the permissions in the options: 0600 is owner read and write only. Reopening the same
// File closes what it held.
TEST_F(FileTest, CreateModesStartAsDocumented) {
  WriteText("old.dat", "old content");
  File file;
  ASSERT_TRUE(file.Open(folder_ / "old.dat", FileMode::kOpenOrCreate, FileShare::kExclusive).Opened());
  EXPECT_EQ(file.Size(), 11u);
  ASSERT_TRUE(file.Open(folder_ / "old.dat", FileMode::kCreateTruncate, FileShare::kExclusive).Opened());
  EXPECT_EQ(file.Size(), 0u);
  ASSERT_TRUE(file.Open(folder_ / "new.dat", FileMode::kCreateNew, FileShare::kExclusive,
                        {.permissions = 0600})
                  .Opened());
  EXPECT_EQ(std::filesystem::status(folder_ / "new.dat").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A created file gets exactly the mode asked for whatever the umask (the
// installation's group shares it); an existing file keeps its own.
TEST_F(FileTest, CreatedFilesGetTheirModeWhateverTheUmask) {
  namespace fs = std::filesystem;
  // Masks to the permission bits so other mode flags do not enter the comparison.
  const auto mode_of = [&](const char* name) { return fs::status(folder_ / name).permissions() & fs::perms::all; };
  const fs::perms group_shared = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::group_write;
  // Umasks of 022 and 077 would strip bits from the 0660 of group_shared if applied; the created
  // mode must still come out exactly 0660.
  for (const mode_t umask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(umask);
    const mode_t old_umask = ::umask(umask);
    for (const FileMode mode : {FileMode::kCreateTruncate, FileMode::kCreateNew, FileMode::kOpenOrCreate}) {
      // Removed first so that each mode creates the file rather than opening one left by the last
      // round.
      fs::remove(folder_ / "new.dat");
      File file;
      ASSERT_TRUE(file.Open(folder_ / "new.dat", mode, FileShare::kExclusive).Opened());
      EXPECT_EQ(mode_of("new.dat"), group_shared);
    }
    // Narrowing the mode by hand and reopening with kOpenOrCreate shows that an existing file
    // keeps its own mode.
    fs::permissions(folder_ / "new.dat", fs::perms::owner_read | fs::perms::owner_write);
    File file;
    ASSERT_TRUE(file.Open(folder_ / "new.dat", FileMode::kOpenOrCreate, FileShare::kExclusive).Opened());
    EXPECT_EQ(mode_of("new.dat"), fs::perms::owner_read | fs::perms::owner_write);
    ::umask(old_umask);
  }
}

TEST_F(FileTest, ReadsReportTheEndOfTheFile) {
  File file;
  ASSERT_TRUE(file.Open(folder_ / "data.dat", FileMode::kCreateTruncate, FileShare::kExclusive).Opened());
  file.Write("0123456789", 10);
  // Write moves the position to 10; ReadAt reads at an absolute offset and leaves the position at
  // 4, while ReadExact and Read advance it.
  EXPECT_EQ(file.Position(), 10u);
  file.Seek(4);
  char buffer[16] = {};
  EXPECT_EQ(file.ReadAt(1, buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "123");
  EXPECT_EQ(file.Position(), 4u);  // ReadAt leaves the position alone
  EXPECT_TRUE(file.ReadExact(buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "4567");
  EXPECT_FALSE(file.ReadExact(buffer, 4));  // only "89" is left
  // A short ReadExact still copies the bytes it found before returning false.
  EXPECT_EQ(std::string(buffer, 2), "89");
  // At the end of the file Read returns 0; ReadAt past the end returns only the bytes there are, 2
  // from offset 8 and 0 from 100.
  EXPECT_EQ(file.Read(buffer, 4), 0u);
  EXPECT_EQ(file.ReadAt(8, buffer, 16), 2u);
  EXPECT_EQ(file.ReadAt(100, buffer, 16), 0u);
}

TEST_F(FileTest, WritesGrowAndTruncateShrinks) {
  File file;
  ASSERT_TRUE(file.Open(folder_ / "data.dat", FileMode::kCreateTruncate, FileShare::kExclusive).Opened());
  std::string big(100000, 'a');
  file.Write(big.data(), big.size());
  // Writing 3 bytes at 99998 overwrites two of the 100000 and adds one, so the size becomes 100001
  // before Truncate(5) shrinks it.
  file.Seek(99998);
  file.Write("bcd", 3);
  EXPECT_EQ(file.Size(), 100001u);
  file.Truncate(5);
  file.Flush();
  EXPECT_EQ(file.Size(), 5u);
  file.Close();
  EXPECT_EQ(ReadText("data.dat"), "aaaaa");
}

TEST_F(FileTest, FailedOperationThrowsWithErrno) {
  WriteText("data.dat", "abc");
  File file;
  ASSERT_TRUE(file.Open(folder_ / "data.dat", FileMode::kOpenReadOnly, FileShare::kShareRead).Opened());
  try {
    // The handle is read-only, so the write fails with EBADF; the thrown error carries that errno
    // and names the file in its message.
    file.Write("x", 1);
    FAIL() << "writing a read-only file succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EBADF);
    EXPECT_NE(std::string(error.what()).find("data.dat"), std::string::npos) << error.what();
  }
}

// Three ways out: an explicit Close, destruction while an exception unwinds, and reopening the
// same File on another path, which closes and deletes the first file.
TEST_F(FileTest, DeleteOnCloseRemovesTheFileOnEveryWayOut) {
  {
    File file;
    ASSERT_TRUE(file.Open(folder_ / "closed.tmp", FileMode::kCreateTruncate, FileShare::kExclusive,
                          {.delete_on_close = true})
                    .Opened());
    file.Close();
  }
  EXPECT_FALSE(Exists("closed.tmp"));

  try {
    File file;
    ASSERT_TRUE(file.Open(folder_ / "unwound.tmp", FileMode::kCreateTruncate, FileShare::kExclusive,
                          {.delete_on_close = true})
                    .Opened());
    throw std::runtime_error("build failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(Exists("unwound.tmp"));

  File reused;
  ASSERT_TRUE(reused.Open(folder_ / "first.tmp", FileMode::kCreateTruncate, FileShare::kExclusive,
                          {.delete_on_close = true})
                  .Opened());
  ASSERT_TRUE(reused.Open(folder_ / "second.dat", FileMode::kCreateTruncate, FileShare::kExclusive).Opened());
  EXPECT_FALSE(Exists("first.tmp"));
  reused.Close();
  EXPECT_TRUE(Exists("second.dat"));  // the duty went with the first file
}

// Moving the File moves the delete duty: destroying the moved-from object at the end of the block
// removes nothing, and what the original wrote can be read through the new owner;
// SetDeleteOnClose(false) then keeps the file after Close.
TEST_F(FileTest, DeleteDutyMovesWithTheFileAndCanBeDropped) {
  File moved_to;
  {
    File original;
    ASSERT_TRUE(original.Open(folder_ / "run.tmp", FileMode::kCreateTruncate, FileShare::kExclusive,
                              {.delete_on_close = true})
                    .Opened());
    original.Write("abc", 3);
    moved_to = std::move(original);
  }
  ASSERT_TRUE(Exists("run.tmp"));  // the moved-from object deleted nothing
  EXPECT_TRUE(moved_to.DeleteOnClose());
  moved_to.Seek(0);
  char buffer[3];
  EXPECT_TRUE(moved_to.ReadExact(buffer, 3));
  moved_to.SetDeleteOnClose(false);
  moved_to.Close();
  EXPECT_EQ(ReadText("run.tmp"), "abc");
}

// The temporary is published while still open; afterwards the target holds the new bytes and the
// temporary name is gone, while a reader that opened the target beforehand still reads "old"
// through its handle.
TEST_F(FileTest, PublishReplacesTheTarget) {
  WriteText("findex.sdx", "old");
  File temp;
  ASSERT_TRUE(temp.Open(folder_ / "tmpxxxx_1.tmp", FileMode::kCreateNew, FileShare::kExclusive).Opened());
  temp.Write("new", 3);
  File reader;  // a reader of the old file keeps reading the old file
  ASSERT_TRUE(reader.Open(folder_ / "findex.sdx", FileMode::kOpenReadOnly, FileShare::kShareRead).Opened());
  PublishFile(folder_ / "tmpxxxx_1.tmp", folder_ / "findex.sdx");
  temp.Close();
  EXPECT_EQ(ReadText("findex.sdx"), "new");
  EXPECT_FALSE(Exists("tmpxxxx_1.tmp"));
  char buffer[3];
  ASSERT_TRUE(reader.ReadExact(buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "old");
}

// A missing source throws with ENOENT and a destination in a missing folder throws too; after both
// failures the target and the source still hold their own content.
TEST_F(FileTest, FailedPublishLeavesTheTarget) {
  WriteText("findex.sdx", "old");
  try {
    PublishFile(folder_ / "missing.tmp", folder_ / "findex.sdx");
    FAIL() << "publishing a missing file succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  WriteText("ready.tmp", "new");
  EXPECT_THROW(PublishFile(folder_ / "ready.tmp", folder_ / "no/folder/findex.sdx"), std::system_error);
  EXPECT_EQ(ReadText("findex.sdx"), "old");
  EXPECT_EQ(ReadText("ready.tmp"), "new");
}

}  // namespace
