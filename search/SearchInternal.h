// Helpers shared by the units of the search server: the token reader of
// scored key lists, the case-insensitive lookup of files in the data tree
// and the identity of a file that readers keep what they read by.
// Stateless; any thread.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/ChangeWatch.h"
#include "platform/CodePage.h"

// The ";"-terminated tokens of a scored key list ("200;(5,9);100;(7);"),
// read quote-aware; leading separators are skipped and a last piece without
// its ";" is no token.
inline std::vector<std::string> SplitScoredKeys(std::string_view keys) {
  std::vector<std::string> tokens;
  size_t pos = keys.find_first_not_of(';');
  while (pos != std::string_view::npos && pos < keys.size()) {
    bool in_quote = false;
    bool in_hash = false;
    size_t end = pos;
    for (; end < keys.size(); ++end) {
      const char here = keys[end];
      if (!in_hash && here == '\'') in_quote = !in_quote;
      else if (!in_quote && here == '#') in_hash = !in_hash;
      else if (!in_quote && !in_hash && here == ';') break;
    }
    if (end >= keys.size()) break;
    tokens.emplace_back(keys.substr(pos, end - pos));
    pos = end + 1;
  }
  return tokens;
}

// The path of file in folder (which ends in "/"): the exact name when it
// exists, else the first entry whose name matches it without regard to
// letter case (names of the data tree are case-insensitive), else the exact
// name, which then does not exist.
inline std::string FindDataFile(const std::string& folder, const std::string& file) {
  std::error_code error;
  const std::string exact = folder + file;
  if (std::filesystem::exists(exact, error)) return exact;
  const std::string wanted = AnsiUpper(file);
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (AnsiUpper(name) == wanted && it->is_regular_file(error)) return folder + name;
  }
  return exact;
}

// What a kept reading of a file or folder is checked against: renaming
// another file over it changes the inode, writing it the size or time, and
// adding, removing or renaming an entry of a folder its time.
struct CFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const CFileIdentity&) const = default;
};

// Files and folders changed less than this long before they were read are
// not kept by their identity: well above any tick of the file-system clock,
// so that a change within one tick cannot pass unseen.
inline constexpr int64_t kQuietNs = 2'000'000'000;

// The identity of the file or folder at path; false when it cannot be read.
inline bool IdentityOf(const std::string& path, CFileIdentity& identity) {
  struct stat info;
  if (change_watch::Stat(path, info) != 0) return false;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  identity.size = static_cast<int64_t>(info.st_size);
  identity.modified_ns =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return true;
}

// Whether the file at path is gone as its folder stands now (lstat answers
// ENOENT; never a statement's kept answer). A reader asks it under the
// item's reader count, where nothing renames the item's files: a file gone
// there belongs to an item that was dropped, which the reader reports as
// not existing and as nothing more.
inline bool GoneNow(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The wall-clock time, as file times count it.
inline int64_t NowNs() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class CItems;

// Cuts two finished results whose rows stand in id order (count row first)
// to the rows of the ids that both hold, every row of such an id kept in
// its place in order. Skips through the rows of ids that the other lacks
// in steps of doubling length, so a short list cut against a long one
// reads few of the long one's rows.
void KeepCommonIds(CItems& left, CItems& right);
