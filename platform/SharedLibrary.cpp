#include "platform/SharedLibrary.h"

#include <algorithm>
#include <elf.h>
#include <endian.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Beneath.h"

namespace {

// The ELF types of this process: the only ones whose libraries it loads.
using Header = ElfW(Ehdr);
using Segment = ElfW(Phdr);
using Dynamic = ElfW(Dyn);

constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOwnByteOrder = BYTE_ORDER == LITTLE_ENDIAN ? ELFDATA2LSB : ELFDATA2MSB;

// A regular file open for reading, and its size when it was opened.
class CElfFile {
 public:
  explicit CElfFile(const std::string& path)
      : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)),
        open_error_(file_.Valid() ? 0 : errno) {
    struct stat info;
    if (file_.Valid() && ::fstat(file_.Get(), &info) == 0 && S_ISREG(info.st_mode)) {
      size_ = static_cast<uint64_t>(info.st_size);
      regular_ = true;
    }
  }

  bool Regular() const { return regular_; }
  uint64_t Size() const { return size_; }
  // errno of the open; 0 when the file opened.
  int OpenError() const { return open_error_; }

  // Whether count bytes at offset lie inside the file.
  bool Holds(uint64_t offset, uint64_t count) const {
    return offset <= size_ && count <= size_ - offset;
  }

  // Reads count bytes at offset; false when they do not lie inside the
  // file or cannot be read.
  bool Read(uint64_t offset, void* destination, size_t count) const {
    if (!Holds(offset, count)) return false;
    size_t done = 0;
    while (done < count) {
      const ssize_t got = ::pread(file_.Get(), static_cast<char*>(destination) + done,
                                  count - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

 private:
  FileDescriptor file_;
  int open_error_ = 0;
  uint64_t size_ = 0;
  bool regular_ = false;
};

bool IsOwnSharedLibrary(const Header& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == kOwnClass && header.e_ident[EI_DATA] == kOwnByteOrder &&
         header.e_ident[EI_VERSION] == EV_CURRENT && header.e_type == ET_DYN &&
         header.e_phentsize == sizeof(Segment) && header.e_phnum != 0 &&
         header.e_phnum != PN_XNUM;
}

// The file offset of count bytes at the address, inside the file part of
// one loaded segment; nullopt when no segment holds them all.
std::optional<uint64_t> OffsetOf(const std::vector<Segment>& segments, uint64_t address,
                                 uint64_t count) {
  for (const Segment& segment : segments) {
    if (segment.p_type != PT_LOAD || address < segment.p_vaddr) continue;
    const uint64_t into = address - segment.p_vaddr;
    if (into <= segment.p_filesz && count <= segment.p_filesz - into &&
        into <= UINT64_MAX - segment.p_offset) {
      return segment.p_offset + into;
    }
  }
  return std::nullopt;
}

// The text at offset of the string table; nullopt when it starts outside
// the table or has no NUL inside it.
std::optional<std::string> TableString(const std::vector<char>& table, uint64_t offset) {
  if (offset >= table.size()) return std::nullopt;
  const char* begin = table.data() + offset;
  const void* end =
      std::memchr(begin, '\0', std::min<uint64_t>(table.size() - offset, kMaxLibraryNameBytes + 1));
  if (end == nullptr) return std::nullopt;
  return std::string(begin, static_cast<const char*>(end));
}

// The identity of the library in file; nullopt when it is no library of
// this process's kind.
std::optional<LibraryIdentity> IdentityOf(const CElfFile& file) {
  Header header;
  if (!file.Read(0, &header, sizeof header) || !IsOwnSharedLibrary(header)) return std::nullopt;
  // Each size is checked against the file before anything is allocated
  // for it.
  if (!file.Holds(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Segment))) return std::nullopt;
  std::vector<Segment> segments(header.e_phnum);
  if (!file.Read(header.e_phoff, segments.data(), segments.size() * sizeof(Segment))) {
    return std::nullopt;
  }
  const Segment* dynamic_segment = nullptr;
  for (const Segment& segment : segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    if (dynamic_segment != nullptr) return std::nullopt;
    dynamic_segment = &segment;
  }
  if (dynamic_segment == nullptr || dynamic_segment->p_filesz > kMaxLibraryDynamicBytes ||
      !file.Holds(dynamic_segment->p_offset, dynamic_segment->p_filesz)) {
    return std::nullopt;
  }
  std::vector<Dynamic> entries(dynamic_segment->p_filesz / sizeof(Dynamic));
  if (!file.Read(dynamic_segment->p_offset, entries.data(), entries.size() * sizeof(Dynamic))) {
    return std::nullopt;
  }
  // The entries up to DT_NULL, which must come; each of the table's
  // address, its size and the library's name at most once.
  std::optional<uint64_t> table_address;
  std::optional<uint64_t> table_size;
  std::optional<uint64_t> soname_at;
  std::vector<uint64_t> needed_at;
  bool ended = false;
  for (const Dynamic& entry : entries) {
    if (entry.d_tag == DT_NULL) {
      ended = true;
      break;
    }
    std::optional<uint64_t>* once = entry.d_tag == DT_STRTAB   ? &table_address
                                    : entry.d_tag == DT_STRSZ  ? &table_size
                                    : entry.d_tag == DT_SONAME ? &soname_at
                                                               : nullptr;
    if (once != nullptr) {
      if (once->has_value()) return std::nullopt;
      *once = entry.d_un.d_val;
    } else if (entry.d_tag == DT_NEEDED) {
      if (needed_at.size() == kMaxLibraryNeeded) return std::nullopt;
      needed_at.push_back(entry.d_un.d_val);
    }
  }
  if (!ended) return std::nullopt;
  LibraryIdentity identity;
  if (!soname_at && needed_at.empty()) return identity;
  if (!table_address || !table_size || *table_size > kMaxLibraryStringTableBytes) {
    return std::nullopt;
  }
  const std::optional<uint64_t> table_offset = OffsetOf(segments, *table_address, *table_size);
  if (!table_offset || !file.Holds(*table_offset, *table_size)) return std::nullopt;
  std::vector<char> table(*table_size);
  if (!file.Read(*table_offset, table.data(), table.size())) return std::nullopt;
  if (soname_at) {
    std::optional<std::string> soname = TableString(table, *soname_at);
    if (!soname) return std::nullopt;
    identity.soname = std::move(*soname);
  }
  for (const uint64_t at : needed_at) {
    std::optional<std::string> needed = TableString(table, at);
    if (!needed) return std::nullopt;
    identity.needed.push_back(std::move(*needed));
  }
  return identity;
}

}  // namespace

LibraryRead ReadLibraryIdentity(const std::string& path) {
  const CElfFile file(path);
  LibraryRead read;
  if (file.OpenError() != 0) {
    read.fault = LibraryFault::kCannotOpen;
    read.open_error = file.OpenError();
  } else if (!file.Regular()) {
    read.fault = LibraryFault::kNotRegularFile;
  } else {
    read.identity = IdentityOf(file);
    if (!read.identity) read.fault = LibraryFault::kNotOwnLibrary;
  }
  return read;
}

namespace {

// The loader's cache as ldconfig writes it since glibc 2.32 (after the old
// format's entries where it keeps those too): a header, then entries that
// each give a library's name and its file as offsets of texts counted from
// the header's start.
constexpr std::string_view kCacheMagic = "glibc-ld.so.cache1.1";
constexpr std::string_view kOldCacheMagic = "ld.so-1.7.0";
struct CacheHeader {
  char magic[20];
  uint32_t entries;
  uint32_t strings;
  uint8_t flags;
  uint8_t padding[3];
  uint32_t extension;
  uint32_t unused[3];
};
struct CacheEntry {
  int32_t flags;
  uint32_t key;
  uint32_t value;
  uint32_t os_version;
  uint64_t hardware;
};
constexpr size_t kOldCacheHeaderBytes = 16;  // the magic, padded, and a count
constexpr size_t kOldCacheEntryBytes = 12;
static_assert(sizeof(CacheHeader) == 48 && sizeof(CacheEntry) == 24);

// The text at offset of cache; nullopt when it has no NUL within a file
// name's length inside the cache.
std::optional<std::string> CacheText(const std::vector<char>& cache, uint64_t offset) {
  if (offset >= cache.size()) return std::nullopt;
  const char* begin = cache.data() + offset;
  const void* end =
      std::memchr(begin, '\0', std::min<uint64_t>(cache.size() - offset, kMaxLibraryNameBytes + 1));
  if (end == nullptr) return std::nullopt;
  return std::string(begin, static_cast<const char*>(end));
}

// The files that the loader's cache at path names for name, in its order;
// none when it cannot be read or is of a format not known here.
std::vector<std::string> CacheFiles(const char* path, const std::string& name) {
  std::vector<std::string> files;
  const CElfFile file(path);
  if (!file.Regular() || file.Size() > kMaxLoaderCacheBytes) return files;
  std::vector<char> cache(file.Size());
  if (!file.Read(0, cache.data(), cache.size())) return files;
  const std::string_view whole(cache.data(), cache.size());
  uint64_t start = 0;
  if (whole.starts_with(kOldCacheMagic) && cache.size() >= kOldCacheHeaderBytes) {
    uint32_t old_entries = 0;
    std::memcpy(&old_entries, cache.data() + 12, sizeof old_entries);
    // The new format follows, aligned to 8 bytes.
    start = (kOldCacheHeaderBytes + uint64_t{old_entries} * kOldCacheEntryBytes + 7) & ~uint64_t{7};
  }
  CacheHeader header;
  if (start > cache.size() || cache.size() - start < sizeof header) return files;
  std::memcpy(&header, cache.data() + start, sizeof header);
  if (std::string_view(header.magic, sizeof header.magic) != kCacheMagic) return files;
  const uint64_t entries_at = start + sizeof header;
  if ((cache.size() - entries_at) / sizeof(CacheEntry) < header.entries) return files;
  for (uint32_t index = 0; index < header.entries; ++index) {
    CacheEntry entry;
    std::memcpy(&entry, cache.data() + entries_at + uint64_t{index} * sizeof entry, sizeof entry);
    const std::optional<std::string> key = CacheText(cache, start + entry.key);
    if (!key || *key != name) continue;
    if (std::optional<std::string> value = CacheText(cache, start + entry.value)) {
      files.push_back(std::move(*value));
    }
  }
  return files;
}

}  // namespace

std::optional<std::string> FindLibraryAlongLoaderPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::vector<std::string> candidates;
  if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
    // Folders separated by ":" or ";"; an empty one is the working folder.
    std::string_view folders(path);
    while (true) {
      const size_t end = folders.find_first_of(":;");
      const std::string_view folder = folders.substr(0, end);
      candidates.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + name);
      if (end == std::string_view::npos) break;
      folders.remove_prefix(end + 1);
    }
  }
  for (std::string& file : CacheFiles("/etc/ld.so.cache", name)) candidates.push_back(std::move(file));
  for (const char* folder : {"/lib/", "/usr/lib/"}) candidates.push_back(folder + name);
  for (const std::string& candidate : candidates) {
    if (ReadLibraryIdentity(candidate).identity) return candidate;
  }
  return std::nullopt;
}
