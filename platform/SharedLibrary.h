// What a shared library is, read from its file without loading it.
//
// What callers may rely on:
// - ReadLibraryIdentity opens the file behind any links of path and reads
//   only its ELF header, its program headers and the dynamic segment that
//   the dynamic loader reads (its own name, DT_SONAME, and the libraries it
//   needs, DT_NEEDED, in the order the file gives them); no code of the
//   library runs and nothing else of it is read.
// - Only a shared library that this process could load is read: an ELF
//   file of the process's class and byte order, of type ET_DYN, with one
//   dynamic segment. Anything else gives no identity and says why: the
//   file cannot be opened (with errno: it does not exist, this account
//   may not read it, ...), is not a regular file, or is no library of
//   this process's kind (another class, an executable, damage).
// - Every count, offset and length read from the file is checked against
//   the file's size and against the bounds below before a byte is read
//   with it: a damaged or hostile file is no library, never a crash, an
//   out-of-bounds read or an unbounded allocation.
// - FindLibraryAlongLoaderPath finds a library named by a bare file name
//   where the dynamic loader (dlopen) finds it, reading the loader's cache
//   as the loader does, bounded like the library file.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct LibraryIdentity {
  std::string soname;                // "" when the library names none
  std::vector<std::string> needed;  // as written, e.g. "libpq.so.5"
};

// The largest string table and dynamic segment that are read at all.
inline constexpr size_t kMaxLibraryStringTableBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxLibraryDynamicBytes = 1024 * 1024;
// A library's own name and each name it needs are file names (at most
// PATH_MAX bytes), and a library needs at most this many: what a file holds
// beyond either is damage, so what is read stays small.
inline constexpr size_t kMaxLibraryNameBytes = 4096;
inline constexpr size_t kMaxLibraryNeeded = 1024;

// Why a file was not read as a library.
enum class LibraryFault {
  kNone,            // it was read
  kCannotOpen,      // opening it failed: LibraryRead::open_error holds errno
  kNotRegularFile,  // a folder, a pipe, a device
  kNotOwnLibrary,   // no shared library of this process's kind, or damaged
};

struct LibraryRead {
  std::optional<LibraryIdentity> identity;  // set exactly when fault is kNone
  LibraryFault fault = LibraryFault::kNone;
  int open_error = 0;  // errno of the open, for kCannotOpen
};

LibraryRead ReadLibraryIdentity(const std::string& path);

// The largest loader cache that is read at all.
inline constexpr size_t kMaxLoaderCacheBytes = 64 * 1024 * 1024;

// The file that dlopen loads for name, a bare file name (no "/"): the first
// one that ReadLibraryIdentity reads (a library of this process's kind)
// along the loader's search path: each folder of LD_LIBRARY_PATH, then the
// file that the loader's cache (/etc/ld.so.cache, as ldconfig writes it)
// names for name, then the default folders /lib and /usr/lib. nullopt
// when none is found, or for a name that holds a "/" or is empty.
std::optional<std::string> FindLibraryAlongLoaderPath(const std::string& name);
