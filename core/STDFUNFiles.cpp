// The members of CSTDFUN that serve the system-services server: lists of
// groups, findexes and files, group folders, text files, rule files and the
// settings that clients write.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/CaselessPath.h"
#include "core/Companions.h"
#include "core/STDFUN.h"
#include "core/STDFUNInternal.h"
#include "platform/StepPoints.h"
#include "core/StringFuncU.h"
#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Registry.h"

namespace {

// ---- File search patterns ----

// Whether name matches the last part of a pattern: "*" any run, "?" one
// character, letters in any case; "*.*" matches every name, as the file
// search it stands for does.
bool MatchesPattern(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*") return true;
  const std::string text = AnsiUpper(name);
  const std::string wanted = AnsiUpper(pattern);
  // Greedy match with one back-tracking point for the last "*".
  size_t t = 0, p = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < wanted.size() && (wanted[p] == '?' || wanted[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < wanted.size() && wanted[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < wanted.size() && wanted[p] == '*') ++p;
  return p == wanted.size();
}

// The files of findexes: a work file such as "NAME.fst.old" is none.
constexpr std::string_view kFindexPattern = "*.fst";

struct PatternParts {
  std::string base;  // up to and including the last "/"; may be empty
  std::string last;  // the pattern of names
};

PatternParts SplitPattern(std::string_view pattern) {
  const size_t slash = pattern.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(pattern)};
  return {std::string(pattern.substr(0, slash + 1)), std::string(pattern.substr(slash + 1))};
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

struct Entry {
  std::string name;
  bool folder = false;  // following a symbolic link
  bool link = false;
};

// The folder, opened for listing through the thread's reach; null when it
// cannot be read. A folder that a confined reach refuses throws.
Directory OpenListing(const std::string& folder) {
  const PathReach& reach = PathReach::OfThread();
  try {
    FileDescriptor fd = reach.Open(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY,
                                   PathUse::kRead);
    Directory directory(::fdopendir(fd.Get()));
    if (directory) fd.Release();
    return directory;
  } catch (const std::system_error& failure) {
    if (reach.IsConfined() && failure.code().value() == EACCES) {
      throw CSTDFUNException("%S", "ListFiles", nullptr, std::string(failure.what()));
    }
    return nullptr;
  }
}

// The entries of the pattern's folder that match it, "." and ".."
// excepted (and, for a confined reach, the servers' own folders, which it
// does not reach), in directory order; none when the folder cannot be read.
std::vector<Entry> Enumerate(const PatternParts& parts) {
  std::vector<Entry> entries;
  const Directory directory = OpenListing(parts.base);
  if (!directory) return entries;
  const bool confined = PathReach::OfThread().IsConfined();
  const int folder = ::dirfd(directory.get());
  while (const dirent* item = ::readdir(directory.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == ".." || !MatchesPattern(name, parts.last)) continue;
    if (confined && IsReservedName(name)) continue;
    Entry entry;
    entry.name = std::string(name);
    struct stat info;
    if (::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      entry.link = true;
    }
    entry.folder = ::fstatat(folder, entry.name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Appends name and ";" unless the name holds ";", which the list could not
// carry faithfully.
void AppendEntry(std::string& list, std::string_view name) {
  if (name.find(';') != std::string_view::npos) return;
  list.append(name);
  list += ';';
}

std::string SystemText(int error_number) { return std::system_category().message(error_number); }

[[noreturn]] void ThrowFileError(const char* what, const std::string& path, int error_number,
                                 std::string_view method) {
  throw CSTDFUNException("%S %S: %S", method, nullptr, std::string(what), path,
                         SystemText(error_number));
}

// ---- Folders and files through the thread's reach ----

// The folder of path (opened through the thread's reach) and its last name.
PathEntry EntryOf(const std::string& path, std::string_view method) {
  try {
    return PathReach::OfThread().Entry(path);
  } catch (const std::system_error& failure) {
    throw CSTDFUNException("%S", method, nullptr, std::string(failure.what()));
  }
}

// Removes the entries of the folder name (in parent) that match pattern,
// links as links and folders with everything in them, then the folder
// itself (RemoveTreeAt: every step acts on the folder's descriptor).
void RemoveTree(int parent, const std::string& name, const std::string& pattern,
                const std::string& path) {
  const auto failure = RemoveTreeAt(parent, name, path, [&pattern](std::string_view entry) {
    return MatchesPattern(entry, pattern);
  });
  if (!failure) return;
  if (failure->folder) {
    ThrowFileError("Cannot remove directory", failure->path, failure->error_number, "DeleteTree");
  }
  ThrowFileError("Cannot delete file", failure->path, failure->error_number, "DeleteFile");
}

// ---- Text files ----

constexpr unsigned char kMark[] = {0xFF, 0xFE};
constexpr size_t kReadPiece = 4000;

// The text of a file as the engines read it (TextFileToWide), up to its
// first NUL: the text that an editor shows and that a rule check keeps.
std::u16string DecodeTextFile(const std::string& bytes) {
  std::u16string text = TextFileToWide(bytes);
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

// The whole file, opened through the thread's reach and read under a
// shared lock, so that a writer that holds the file exclusively is not read
// half-way. A file larger than max_bytes is refused, naming it, before it
// is read.
std::string ReadWholeFile(const std::string& path, std::string_view method, uint64_t max_bytes) {
  const PathReach& reach = PathReach::OfThread();
  FileDescriptor file;
  try {
    file = reach.Open(path, O_RDONLY, PathUse::kRead);
  } catch (const std::system_error& failure) {
    // A refusal says why; any other failure gives the system's reason.
    const bool refused = reach.IsConfined() && failure.code().value() == EACCES;
    throw CSTDFUNException("Cannot open file %S: %S", method, nullptr, path,
                           refused ? std::string(failure.what()) : failure.code().message());
  }
  if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) {
    throw CSTDFUNException("Cannot open file %S: %S", method, nullptr, path,
                           FileOpenResult{FileOpenStatus::kBusy, errno}.Describe());
  }
  struct stat info;
  if (::fstat(file.Get(), &info) == 0 && static_cast<uint64_t>(info.st_size) > max_bytes) {
    throw CSTDFUNException("Cannot read file %S: it holds %S bytes, more than the %S bytes such a "
                           "file may hold",
                           method, nullptr, path, std::to_string(info.st_size),
                           std::to_string(max_bytes));
  }
  try {
    return ReadAll(file, path);
  } catch (const std::system_error& failure) {
    throw CSTDFUNException("Cannot read file %S: %S", method, nullptr, path,
                           std::string(failure.what()));
  }
}

std::string EncodeTextFile(std::u16string_view text) {
  std::string bytes(reinterpret_cast<const char*>(kMark), sizeof kMark);
  bytes.reserve(2 + 2 * text.size());
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Writes bytes to a new file beside path and renames it over path, so that
// readers see the old file or the new one and a failure leaves the old one.
// Both happen in the folder of path as opened once through the thread's
// reach. The new file gets mode when one is given, else the mode the old
// file had, else the installation's.
void ReplaceFile(const std::string& path, const std::string& bytes,
                 std::optional<unsigned> mode, std::string_view method) {
  try {
    const PathEntry entry = PathReach::OfThread().Entry(path);
    if (!mode) {
      struct stat info;
      const bool existing = ::fstatat(entry.folder.Get(), entry.name.c_str(), &info,
                                      AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
      mode = existing ? static_cast<unsigned>(info.st_mode & 07777) : kInstallationFileMode;
    }
    ReplaceEntry(entry, bytes, *mode);
  } catch (const std::system_error& failure) {
    throw CSTDFUNException("Cannot write file %S: %S", method, nullptr, path,
                           std::string(failure.what()));
  }
}

// ---- Rule files ----

constexpr size_t kMaxRuleToken = 100;

[[noreturn]] void ThrowBadRule(const char* path, size_t rule, const char* what) {
  throw CSTDFUNException("The rule file %S is not valid: rule %i %S", "CheckRules", nullptr,
                         std::string(path), static_cast<int>(rule), std::string(what));
}

}  // namespace

// ---- Lists ----

std::string CSTDFUN::ListGroups(const char* pattern) {
  std::string list;
  for (const Entry& entry : Enumerate(SplitPattern(pattern ? pattern : ""))) {
    if (entry.folder && !IsReservedName(entry.name)) AppendEntry(list, entry.name);
  }
  return list;
}

std::string CSTDFUN::ListFindexes(const char* pattern) {
  std::string list;
  for (const Entry& entry : Enumerate(SplitPattern(pattern ? pattern : ""))) {
    if (entry.folder || !MatchesPattern(entry.name, kFindexPattern) ||
        entry.name.find(kCompanionMark) != std::string::npos) {
      continue;
    }
    AppendEntry(list, std::string_view(entry.name).substr(0, entry.name.size() - 4));
  }
  return list;
}

std::string CSTDFUN::ListFiles(const char* pattern, const char* type, int32_t includeExtension) {
  const std::string wanted = type ? type : "";
  const bool all = wanted.empty() || wanted == "*" || wanted == ".*";
  // The type ends the name, as in the file search "*<type>".
  const std::string ending = "*" + wanted;
  std::string list;
  for (const Entry& entry : Enumerate(SplitPattern(pattern ? pattern : ""))) {
    if (entry.folder) continue;
    if (!all && !MatchesPattern(entry.name, ending)) continue;
    std::string_view name = entry.name;
    if (includeExtension == 0 && name.size() >= 4) name.remove_suffix(4);
    AppendEntry(list, name);
  }
  return list;
}

// ---- Group folders and files ----

int CSTDFUN::DeleteTree(const char* pattern) {
  const PatternParts parts = SplitPattern(pattern ? pattern : "");
  std::string folder = parts.base;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const PathEntry entry = EntryOf(folder, "DeleteTree");
  struct stat info;
  if (::fstatat(entry.folder.Get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    // The folder is a link: what it points to is not ours to remove.
    if (::unlinkat(entry.folder.Get(), entry.name.c_str(), 0) != 0) {
      ThrowFileError("Cannot remove directory", folder, errno, "DeleteTree");
    }
    return 0;
  }
  RemoveTree(entry.folder.Get(), entry.name, parts.last, folder);
  return 0;
}

int CSTDFUN::CreateGroup(const char* path) {
  std::string folder = path ? path : "";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const PathEntry entry = EntryOf(folder, "CreateGroup");
  const std::string parent_path = folder.substr(0, folder.size() - entry.name.size());
  constexpr const char* kSubfolders[] = {"Config", "Indexes", "Orders", "WorkData"};
  // A folder of that name (in any letter case) that lacks one of the
  // subfolders is what a create cut off by a kill leaves: it is completed.
  // A complete group, or a link or file of that name, is there already.
  FileDescriptor group;
  std::string group_path = folder;
  if (const auto existing = FindCaselessAt(entry.folder.Get(), entry.name)) {
    group_path = parent_path + *existing;
    group = FileDescriptor(::openat(entry.folder.Get(), existing->c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool complete = true;
    for (const char* sub : kSubfolders) {
      complete = complete && group.Valid() && FindCaselessAt(group.Get(), sub).has_value();
    }
    if (!group.Valid() || complete) {
      throw CSTDFUNException("Cannot create folder %S: %S exists already", "CreateGroup",
                             nullptr, folder, group_path);
    }
  }
  // Every folder of the group is shared with the installation's group as
  // the data folder is (MakeInstallationFolder); a folder of a cut-off
  // create is shared as it would have been.
  struct stat data_folder;
  if (::fstat(entry.folder.Get(), &data_folder) != 0) {
    ThrowFileError("Cannot read the folder", parent_path, errno, "CreateGroup");
  }
  const auto share = [&](const FileDescriptor& made, const std::string& made_path) {
    if (!made.Valid() || !ShareAsDataFolder(made.Get(), data_folder)) {
      ThrowFileError("Cannot give the data folder's group and permissions to", made_path, errno,
                     "CreateGroup");
    }
  };
  const auto make_shared_folder = [&](int parent, const std::string& name, const std::string& made) {
    MadeFolder created = MakeInstallationFolder(parent, name, data_folder);
    if (created.status != MadeFolder::Status::kMade) {
      ThrowFileError(created.status == MadeFolder::Status::kNotMade
                         ? "Cannot create folder"
                         : "Cannot give the data folder's group and permissions to",
                     made, created.error_number, "CreateGroup");
    }
    return std::move(created.folder);
  };
  if (group.Valid()) {
    share(group, group_path);
  } else {
    group = make_shared_folder(entry.folder.Get(), entry.name, folder);
    step_points::Reach("CreateGroup.Made");
  }
  for (const char* sub : kSubfolders) {
    const std::string sub_path = group_path + "/" + sub;
    if (const auto existing = FindCaselessAt(group.Get(), sub)) {
      // Made by the cut-off create: a folder, shared as the others.
      FileDescriptor made(::openat(group.Get(), existing->c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made.Valid()) ThrowFileError("Cannot create folder", sub_path, errno, "CreateGroup");
      share(made, group_path + "/" + *existing);
    } else {
      make_shared_folder(group.Get(), sub, sub_path);
    }
    step_points::Reach(std::string("CreateGroup.") + sub);
  }
  return 0;
}

int CSTDFUN::DeleteFile(const char* path) {
  const std::string target = path ? path : "";
  const PathEntry entry = EntryOf(target, "DeleteFile");
  if (::unlinkat(entry.folder.Get(), entry.name.c_str(), 0) != 0) {
    ThrowFileError("Cannot delete file", target, errno, "DeleteFile");
  }
  return 0;
}

// ---- Text files ----

int CSTDFUN::SaveTextFile(const char* path, std::u16string_view text) {
  const std::string target = path ? path : "";
  const bool secret = stdfun_internal::MayHoldPassword(text);
  const std::optional<unsigned> mode = secret ? std::optional<unsigned>(0600u) : std::nullopt;
  ReplaceFile(target, EncodeTextFile(text), mode, "SaveTextFile");
  return 0;
}

std::u16string CSTDFUN::LoadTextFile(const char* path) {
  const std::string target = path ? path : "";
  const std::string bytes = ReadWholeFile(target, "LoadTextFile", kMaxTextFileBytes);
  const bool marked = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  std::u16string text = DecodeTextFile(bytes);
  // A file without the mark that holds a NUL is read as UTF-16 (as the
  // engines read it). It is text only where it reads as such: whole units,
  // none of them NUL, and not mostly pairs of printable ASCII bytes, which
  // is 8-bit text with a NUL read two bytes at a time (whose passwords no
  // reader would find).
  if (!marked && bytes.find('\0') != std::string::npos) {
    const size_t units = bytes.size() / 2;
    const auto printable = [](char c) { return c >= 0x20 && c < 0x7F; };
    size_t paired_ascii = 0;
    for (size_t unit = 0; unit < units; ++unit) {
      paired_ascii += printable(bytes[2 * unit]) && printable(bytes[2 * unit + 1]) ? 1 : 0;
    }
    if (bytes.size() % 2 != 0 || text.size() != units || 2 * paired_ascii > units) {
      throw CSTDFUNException("Cannot read file %S as text: it holds a NUL byte but does not "
                             "read as UTF-16 (save it as UTF-8, or as UTF-16 with its "
                             "byte-order mark)",
                             "LoadTextFile", nullptr, target);
    }
  }
  for (size_t at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at];
    const bool high = unit >= 0xD800 && unit < 0xDC00;
    const bool paired = high && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
                        text[at + 1] < 0xE000;
    if (paired) {
      ++at;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      throw CSTDFUNException("Cannot read file %S as text: its UTF-16 holds a lone surrogate",
                             "LoadTextFile", nullptr, target);
    }
  }
  return text;
}

int CSTDFUN::CheckRules(const char* fileName) {
  const std::string path = fileName ? fileName : "";
  std::u16string text = DecodeTextFile(ReadWholeFile(path, "CheckRules", kMaxRuleFileBytes));
  text = stdfun_internal::ReplaceAll<char16_t>(text, u"=", u" = ");
  text = stdfun_internal::ReplaceAll<char16_t>(text, u"-", u" - ");
  const std::vector<std::u16string> tokens = CStringFuncU::RuleTokensW(text);
  std::u16string normal;
  for (size_t at = 0, rule = 1; at < tokens.size(); at += 3, ++rule) {
    if (tokens[at].size() > kMaxRuleToken) ThrowBadRule(path.c_str(), rule, "has a left text over 100 characters");
    if (at + 1 >= tokens.size()) ThrowBadRule(path.c_str(), rule, "has no operator");
    if (tokens[at + 1].size() > kMaxRuleToken) ThrowBadRule(path.c_str(), rule, "has an operator over 100 characters");
    if (at + 2 >= tokens.size()) ThrowBadRule(path.c_str(), rule, "has no right text");
    if (tokens[at + 2].size() > kMaxRuleToken) ThrowBadRule(path.c_str(), rule, "has a right text over 100 characters");
    const std::u16string_view operation = tokens[at + 1] == u"=" ? u"=" : u"-";
    std::u16string line = tokens[at];
    line += u' ';
    line += operation;
    line += u' ';
    line += tokens[at + 2];
    normal += WideUpper(line);
    normal += u"\r\n";
  }
  ReplaceFile(path, EncodeTextFile(normal), std::nullopt, "CheckRules");
  return 0;
}

// ---- Settings written by clients ----

std::string CSTDFUN::GetExplorerPath(std::string_view name) {
  if (!name.empty()) return std::string();
  const char* search = std::getenv("PATH");
  std::string_view folders = search ? search : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    std::string folder(folders.substr(0, colon));
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;
    const std::string candidate = folder + "/xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.size() < kRegistryValueSize ? candidate : std::string();
    }
  }
  return std::string();
}

int CSTDFUN::SetRegistryValue(const char* name, const char* value) {
  const std::string file = RegistryFilePath();
  if (!caseless_path::PathExists(file)) return 0;
  try {
    RegistryWrite(name ? name : "", value ? value : "");
  } catch (const std::exception& failure) {
    throw CSTDFUNException("Cannot write the setting \"%S\" to %S: %S", "SetRegistryValue",
                           nullptr, std::string(name ? name : ""), file,
                           std::string(failure.what()));
  }
  return 0;
}
