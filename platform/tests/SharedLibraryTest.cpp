/*
 * Tests that reading a shared library's soname and needed names accepts a well-formed ELF image
 * and refuses damaged or foreign files with the right fault, and that a bare name is found along
 * the loader's search path. CLibraryImage builds a minimal library in memory, and each ImageCase
 * damages one field of a fresh image. The fixture writes the bytes to a temporary file and hands
 * its path to ReadLibraryIdentity. Other tests use the real libc located through dladdr, together
 * with links, copies, a fifo, a locked file and a temporary LD_LIBRARY_PATH.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>
#include <elf.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/tests/support/TempFolder.h"

// Lets gtest print a LibraryIdentity in failure messages, as its soname followed by each needed
// name in order.
static std::ostream& operator<<(std::ostream& out, const LibraryIdentity& identity) {
  out << "{soname \"" << identity.soname << "\", needed";
  for (const std::string& needed : identity.needed) out << " \"" << needed << "\"";
  return out << "}";
}

// Compares needed names as a vector, so the same names in another order are unequal.
static bool operator==(const LibraryIdentity& left, const LibraryIdentity& right) {
  return left.soname == right.soname && left.needed == right.needed;
}

namespace {

namespace fs = std::filesystem;

// A small shared library as the linker lays one out: the header, a loaded
// segment that holds the whole file at an address of its own, the dynamic
// segment and its string table. Tests damage its fields before Bytes().
struct CLibraryImage {
  // The loaded segment starts at file offset 0, so file offset x lies at address kAddress + x.
  // DT_STRTAB therefore holds an address, which the reader must map back through the loaded
  // segment.
  static constexpr uint64_t kAddress = 0x10000;

  ElfW(Ehdr) header{};
  ElfW(Phdr) load{};
  ElfW(Phdr) dynamic{};
  std::vector<ElfW(Dyn)> entries;
  std::string strings;
  size_t length = 0;  // of Bytes(); the whole image unless a test cuts it

  CLibraryImage() {
    // The explicit length 39 keeps the embedded NULs. The soname sits at offset 1, "libpq.so.5" at
    // 18 and "libc.so.6" at 29, with its NUL at 38; entry 0 is the empty string.
    strings = std::string("\0libnvxprobe.so.1\0libpq.so.5\0libc.so.6\0", 39);
    // DT_STRTAB starts as 0 and is set below, once the string table's offset is known.
    entries = {{DT_SONAME, {1}}, {DT_NEEDED, {18}}, {DT_NEEDED, {29}},
               {DT_STRTAB, {0}}, {DT_STRSZ, {strings.size()}}, {DT_NULL, {0}}};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    // Class and byte order match the host so the reader accepts the image; OtherClass and
    // OtherByteOrder flip exactly these bytes.
    header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    header.e_ident[EI_DATA] = BYTE_ORDER == LITTLE_ENDIAN ? ELFDATA2LSB : ELFDATA2MSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = 2;
    load.p_type = PT_LOAD;
    load.p_vaddr = kAddress;
    dynamic.p_type = PT_DYNAMIC;
    // The dynamic entries follow the two program headers directly. On a 64-bit build that is 64 +
    // 2 * 56 = 176.
    dynamic.p_offset = header.e_phoff + 2 * sizeof(ElfW(Phdr));
    dynamic.p_vaddr = kAddress + dynamic.p_offset;
    dynamic.p_filesz = entries.size() * sizeof(ElfW(Dyn));
    // entries[3] is DT_STRTAB. On a 64-bit build the strings start at 176 + 6 * 16 = 272, so it
    // holds 0x10000 + 272.
    entries[3].d_un.d_val = kAddress + StringsOffset();
    // The loaded segment covers everything from the file's start to the end of the strings, 311
    // bytes on a 64-bit build. The whole image is then one segment.
    load.p_filesz = StringsOffset() + strings.size();
    length = load.p_filesz;
  }

  size_t StringsOffset() const { return dynamic.p_offset + entries.size() * sizeof(ElfW(Dyn)); }

  // Returns the first entry with this tag. It throws if there is none, so a case that names a
  // missing tag fails loudly.
  ElfW(Dyn)& Entry(ElfW(Sxword) tag) {
    for (ElfW(Dyn)& entry : entries) {
      if (entry.d_tag == tag) return entry;
    }
    throw std::logic_error("no such entry");
  }

  // Lays the parts out back to back, which matches the offsets set in the constructor. The final
  // resize cuts the image to length, or pads it with NULs.
  std::string Bytes() const {
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(&load), sizeof load);
    bytes.append(reinterpret_cast<const char*>(&dynamic), sizeof dynamic);
    bytes.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(ElfW(Dyn)));
    bytes += strings;
    bytes.resize(length, '\0');
    return bytes;
  }
};

// One damage to the image and the expected outcome of reading the damaged file.
struct ImageCase {
  const char* name;
  std::function<void(CLibraryImage&)> change;
  std::optional<LibraryIdentity> identity;  // nullopt: not read as a library
};

// The identity of the undamaged image; needed names are in DT_NEEDED order.
const LibraryIdentity kProbe{"libnvxprobe.so.1", {"libpq.so.5", "libc.so.6"}};

const ImageCase kImageCases[] = {
    {"Whole", [](CLibraryImage&) {}, kProbe},
    {"NoSoname", [](CLibraryImage& i) { i.Entry(DT_SONAME).d_tag = DT_DEBUG; },
     LibraryIdentity{"", {"libpq.so.5", "libc.so.6"}}},
    {"NeedsNothing",
     [](CLibraryImage& i) {
       // With no soname and no needed entries the file is still a library, read as an empty
       // identity with no fault.
       for (ElfW(Dyn)& entry : i.entries) {
         if (entry.d_tag == DT_SONAME || entry.d_tag == DT_NEEDED) entry.d_tag = DT_DEBUG;
       }
     },
     LibraryIdentity{}},
    // Damaged or foreign files.
    {"Empty", [](CLibraryImage& i) { i.length = 0; }, std::nullopt},
    {"CutInTheHeader", [](CLibraryImage& i) { i.length = sizeof(ElfW(Ehdr)) - 1; }, std::nullopt},
    {"CutInTheSegments", [](CLibraryImage& i) { i.length = sizeof(ElfW(Ehdr)) + 10; },
     std::nullopt},
    {"CutInTheDynamicSegment",
     [](CLibraryImage& i) { i.length = i.dynamic.p_offset + sizeof(ElfW(Dyn)); }, std::nullopt},
    {"CutInTheStrings", [](CLibraryImage& i) { i.length = i.StringsOffset() + 20; },
     std::nullopt},
    {"NoMagic", [](CLibraryImage& i) { i.header.e_ident[EI_MAG1] = 'X'; }, std::nullopt},
    {"OtherClass",
     [](CLibraryImage& i) {
       // Picks the class opposite to the host's.
       i.header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
     },
     std::nullopt},
    {"OtherByteOrder",
     [](CLibraryImage& i) {
       // Picks the byte order opposite to the host's.
       i.header.e_ident[EI_DATA] = BYTE_ORDER == LITTLE_ENDIAN ? ELFDATA2MSB : ELFDATA2LSB;
     },
     std::nullopt},
    {"Executable", [](CLibraryImage& i) { i.header.e_type = ET_EXEC; }, std::nullopt},
    {"OddSegmentSize", [](CLibraryImage& i) { i.header.e_phentsize += 1; }, std::nullopt},
    {"NoSegments", [](CLibraryImage& i) { i.header.e_phnum = 0; }, std::nullopt},
    {"SegmentCountBeyondTheFile", [](CLibraryImage& i) { i.header.e_phnum = 0xFFFE; },
     std::nullopt},
    {"SegmentsBeyondTheFile", [](CLibraryImage& i) { i.header.e_phoff = i.length; },
     std::nullopt},
    {"SegmentsAtTheEndOfTheAddressSpace",
     [](CLibraryImage& i) { i.header.e_phoff = UINT64_MAX - 8; }, std::nullopt},
    {"NoDynamicSegment", [](CLibraryImage& i) { i.dynamic.p_type = PT_NOTE; }, std::nullopt},
    {"TwoDynamicSegments", [](CLibraryImage& i) { i.load.p_type = PT_DYNAMIC; }, std::nullopt},
    {"DynamicSegmentBeyondTheFile", [](CLibraryImage& i) { i.dynamic.p_offset = i.length; },
     std::nullopt},
    {"DynamicSegmentOverflowing",
     [](CLibraryImage& i) { i.dynamic.p_offset = UINT64_MAX - 16; }, std::nullopt},
    {"DynamicSegmentBeyondTheBound",
     [](CLibraryImage& i) { i.dynamic.p_filesz = kMaxLibraryDynamicBytes + 16; }, std::nullopt},
    {"NoEndOfTheEntries",
     [](CLibraryImage& i) {
       // Without DT_NULL, and with the segment half an entry short (88 bytes, 5.5 entries on a
       // 64-bit build), no terminator lies inside the segment.
       i.entries.back().d_tag = DT_DEBUG;
       i.dynamic.p_filesz -= sizeof(ElfW(Dyn)) / 2;
     },
     std::nullopt},
    {"NoStringTable", [](CLibraryImage& i) { i.Entry(DT_STRTAB).d_tag = DT_DEBUG; },
     std::nullopt},
    {"NoStringTableSize", [](CLibraryImage& i) { i.Entry(DT_STRSZ).d_tag = DT_DEBUG; },
     std::nullopt},
    {"TwoStringTables", [](CLibraryImage& i) { i.Entry(DT_SONAME).d_tag = DT_STRTAB; },
     std::nullopt},
    {"StringTableAtItsFileOffsetNotItsAddress",
     [](CLibraryImage& i) { i.Entry(DT_STRTAB).d_un.d_val = i.StringsOffset(); }, std::nullopt},
    {"StringTableBeyondItsSegment", [](CLibraryImage& i) { i.Entry(DT_STRSZ).d_un.d_val += 1; },
     std::nullopt},
    {"LoadedSegmentAtTheEndOfTheFileOffsets",
     [](CLibraryImage& i) { i.load.p_offset = UINT64_MAX - 2; }, std::nullopt},
    {"SegmentLargerThanTheFile",
     [](CLibraryImage& i) {
       // The segment size is made huge so only the file's real end limits the table. A string
       // table exactly at its bound still fails here, because the file is far shorter.
       i.load.p_filesz = UINT64_MAX / 2;
       i.Entry(DT_STRSZ).d_un.d_val = kMaxLibraryStringTableBytes;
     },
     std::nullopt},
    {"StringTableBeyondTheBound",
     [](CLibraryImage& i) {
       // One byte past the string-table bound is refused as well.
       i.load.p_filesz = UINT64_MAX / 2;
       i.Entry(DT_STRSZ).d_un.d_val = kMaxLibraryStringTableBytes + 1;
     },
     std::nullopt},
    {"NameBeyondTheTable", [](CLibraryImage& i) { i.Entry(DT_SONAME).d_un.d_val = 39; },
     std::nullopt},
    {"NameFarBeyondTheTable",
     [](CLibraryImage& i) { i.Entry(DT_NEEDED).d_un.d_val = UINT64_MAX; }, std::nullopt},
    {"NameBeyondItsBound",
     [](CLibraryImage& i) {
       // Prefixes the soname with kMaxLibraryNameBytes 'a's, which puts it past the name bound.
       i.strings.insert(1, std::string(kMaxLibraryNameBytes, 'a'));
       // The table size, segment size and image length are grown to match, so only the name's
       // length is wrong.
       i.Entry(DT_STRSZ).d_un.d_val = i.strings.size();
       i.load.p_filesz = i.length = i.StringsOffset() + i.strings.size();
     },
     std::nullopt},
    {"NameWithoutItsEnd",
     [](CLibraryImage& i) {
       // Replaces the final NUL, so "libc.so.6" runs to the end of the table without a terminator.
       i.strings.back() = 'x';
       i.length = i.StringsOffset() + i.strings.size();
     },
     std::nullopt},
};

class SharedLibraryTest : public testing::Test {
 protected:
  // Writes the bytes in binary under the given name in the temporary folder and returns the path;
  // each case uses its own name.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  TempFolder folder_;
};

// Each case starts from a fresh image. A case with an expected identity must read without a fault;
// any other case must be refused as kNotOwnLibrary.
TEST_F(SharedLibraryTest, DamagedFilesAreNoLibraries) {
  for (const ImageCase& c : kImageCases) {
    CLibraryImage image;
    c.change(image);
    const LibraryRead read = ReadLibraryIdentity(Write(c.name, image.Bytes()));
    EXPECT_EQ(read.identity, c.identity) << c.name;
    EXPECT_EQ(read.fault, c.identity ? LibraryFault::kNone : LibraryFault::kNotOwnLibrary)
        << c.name;
  }
}

// Checks every proper prefix of the valid image, from 0 to size - 1 bytes, beyond the few cuts
// listed in kImageCases.
TEST_F(SharedLibraryTest, EveryCutOfALibraryIsNoLibrary) {
  const std::string bytes = CLibraryImage().Bytes();
  for (size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_EQ(ReadLibraryIdentity(Write("cut", bytes.substr(0, length))).fault,
              LibraryFault::kNotOwnLibrary)
        << length;
  }
}

// The file behind links is read, under whatever name it has.
TEST_F(SharedLibraryTest, ARealLibraryIsReadThroughItsLinksAndCopies) {
  Dl_info info{};
  // dladdr on a libc function yields the path of the libc file that is loaded.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info), 0);
  const std::optional<LibraryIdentity> own = ReadLibraryIdentity(info.dli_fname).identity;
  ASSERT_TRUE(own.has_value()) << info.dli_fname;
  EXPECT_EQ(own->soname, "libc.so.6");
  // The soname comes from the file's content, so a symlink and a copy under other names must read
  // the same.
  fs::create_symlink(info.dli_fname, folder_ / "renamed.so");
  fs::copy_file(info.dli_fname, folder_ / "copied.so");
  EXPECT_EQ(ReadLibraryIdentity(folder_ / "renamed.so").identity, own);
  EXPECT_EQ(ReadLibraryIdentity(folder_ / "copied.so").identity, own);
}

// What is not read says why, so that a message can name the cause.
TEST_F(SharedLibraryTest, WhatIsNotReadSaysWhy) {
  // A fifo, like a directory, exists but is not a regular file.
  ASSERT_EQ(::mkfifo((folder_ / "pipe.so").c_str(), 0600), 0);
  fs::create_symlink(folder_ / "missing.so", folder_ / "dangling.so");
  const std::string locked = Write("locked.so", CLibraryImage().Bytes());
  fs::permissions(locked, fs::perms::none);
  // An account that reads every file (root) opens it all the same.
  const bool locked_out = ::access(locked.c_str(), R_OK) != 0;
  struct Case {
    std::string path;
    LibraryFault fault;
    int open_error;
  };
  // A missing file and a dangling link both fail to open with ENOENT. A directory and a fifo
  // report kNotRegularFile with open_error 0, and a text file reports kNotOwnLibrary.
  const Case cases[] = {
      {folder_ / "missing.so", LibraryFault::kCannotOpen, ENOENT},
      {folder_ / "dangling.so", LibraryFault::kCannotOpen, ENOENT},
      {locked, locked_out ? LibraryFault::kCannotOpen : LibraryFault::kNone,
       locked_out ? EACCES : 0},
      {folder_.Path(), LibraryFault::kNotRegularFile, 0},
      {folder_ / "pipe.so", LibraryFault::kNotRegularFile, 0},
      {Write("text.so", "libpq.so.5\n"), LibraryFault::kNotOwnLibrary, 0},
  };
  for (const Case& c : cases) {
    const LibraryRead read = ReadLibraryIdentity(c.path);
    EXPECT_EQ(read.fault, c.fault) << c.path;
    EXPECT_EQ(read.open_error, c.open_error) << c.path;
    // An identity is present exactly when there is no fault.
    EXPECT_EQ(read.identity.has_value(), c.fault == LibraryFault::kNone) << c.path;
  }
}

// A bare name is found as dlopen finds it: LD_LIBRARY_PATH first (a file
// there that is no library passed over), then the loader's cache.
TEST_F(SharedLibraryTest, ABareNameIsFoundAlongTheLoadersPath) {
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info), 0);
  // Canonical, so it can be compared with whatever path the cache lookup returns.
  const std::string cached = fs::canonical(info.dli_fname).string();
  // held tells an unset variable from an empty one, so the old state can be restored exactly.
  const char* held = ::getenv("LD_LIBRARY_PATH");
  const std::string before = held != nullptr ? held : "";
  fs::create_directories(folder_ / "first");
  fs::create_directories(folder_ / "second");
  // A non-library named libc.so.6 in the first directory must be passed over. The second directory
  // has no libc.so.6, so the lookup must reach the cache.
  std::ofstream(folder_ / "first/libc.so.6") << "no library";
  fs::copy_file(info.dli_fname, folder_ / "second/libnvxfound.so");
  ::setenv("LD_LIBRARY_PATH", (folder_ / "first" + ":" + folder_ / "second").c_str(), 1);
  struct Case {
    const char* name;
    std::optional<std::string> found;
  };
  // A name with a slash is not searched for, and an empty name finds nothing.
  const Case cases[] = {
      {"libnvxfound.so", folder_ / "second/libnvxfound.so"},
      {"libnvx_found_nowhere.so", std::nullopt},
      {"second/libnvxfound.so", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindLibraryAlongLoaderPath(c.name), c.found) << c.name;
  // Looked up while the temporary LD_LIBRARY_PATH is still set.
  const std::optional<std::string> libc = FindLibraryAlongLoaderPath("libc.so.6");
  // Restores the variable before asserting, since a failed ASSERT returns early and would leave it
  // changed.
  if (held != nullptr) {
    ::setenv("LD_LIBRARY_PATH", before.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  ASSERT_TRUE(libc.has_value());
  EXPECT_EQ(fs::canonical(*libc).string(), cached);
}

}  // namespace
