#include "platform/LockFile.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <set>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/StepPoints.h"

namespace {

constexpr const char* kLockFolderSetting = "lock_folder";
constexpr const char* kDataFolderSetting = "path";
constexpr const char* kHomeSetting = "home";
// The default lock folder's name, beside the data folder.
constexpr const char* kDefaultLockFolderName = "locks";
// A lock folder: every account of the installation's group creates lock
// files in it; new files take its group (setgid); only a file's owner (and
// the folder's) may remove or rename it (sticky), so that one member
// cannot delete the lock file that another holds.
constexpr mode_t kLockFolderMode = S_ISGID | S_ISVTX | 0770;
// Pause between two tries of a wait. Short against the shortest time-out
// callers use (1000 ms for a reader count).
constexpr std::chrono::milliseconds kRetryPause(5);
// Longest hex name kept whole; with ".lock" it stays well below NAME_MAX.
constexpr std::size_t kLongestHexName = 200;
// A cut name keeps this many leading hex digits before its hash.
constexpr std::size_t kCutHexName = 160;
constexpr int kWriterByte = 0;
// Held while a holder waits for all reader counts: readers take no count
// meanwhile, so the readers inside leave and none follow them in.
constexpr int kGateByte = LockFile::kReaderCounts + 1;

[[noreturn]] void ThrowErrno(int error_number, const std::string& what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// FNV-1a, 64 bits.
std::uint64_t HashOf(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The data folder of the settings without a trailing "/"; empty when unset.
std::string DataFolderSetting() {
  std::string data = RegistryRead(kDataFolderSetting).value_or("");
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  return data;
}

// What the user database says of an account: its login folder (empty when
// it names none), its own (primary) group and every group it is of;
// found is false for an account that it does not know.
struct CAccountEntry {
  bool found = false;
  std::string login_folder;
  gid_t group = 0;
  std::vector<gid_t> groups;
};

// The user and group databases as this process reads them: each account,
// each group's name and each group's accounts are asked for once per
// process (a database over the network costs a round trip a question), so
// that judging a deep way costs no more than a short one. An account or
// group added to them later is seen by the next process. Thread-safe.
class CAccountBook {
 public:
  // nullopt when the user database could not be read (asked again next
  // time).
  std::optional<CAccountEntry> Entry(uid_t account) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto known = entries_.find(account); known != entries_.end()) return known->second;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int failure = 0;
    while ((failure = ::getpwuid_r(account, &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    if (failure != 0) return std::nullopt;
    CAccountEntry read;
    if (found != nullptr) {
      read = {true, found->pw_dir != nullptr ? found->pw_dir : "", found->pw_gid, {}};
      int count = 64;
      read.groups.resize(static_cast<size_t>(count));
      if (::getgrouplist(found->pw_name, found->pw_gid, read.groups.data(), &count) < 0) {
        read.groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, read.groups.data(), &count) < 0) count = 0;
      }
      read.groups.resize(static_cast<size_t>(count));
      read.groups.push_back(found->pw_gid);
    }
    return entries_.emplace(account, std::move(read)).first->second;
  }

  // Whether the user database puts account into group (as its primary
  // group or a supplementary one); false for an account it does not know.
  bool MemberOf(uid_t account, gid_t group) {
    const std::optional<CAccountEntry> entry = Entry(account);
    return entry && std::find(entry->groups.begin(), entry->groups.end(), group) !=
                        entry->groups.end();
  }

  // The group's name; empty when the group database does not know it.
  std::string GroupName(gid_t group) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto known = names_.find(group); known != names_.end()) return known->second;
    std::vector<char> buffer(16384);
    struct ::group entry {};
    struct ::group* found = nullptr;
    std::string name;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      name = found->gr_name;
    }
    return names_.emplace(group, name).first->second;
  }

  // Every account of group: those whose primary group it is and those its
  // member list names (an account the user database does not know is
  // left out: it can log in as none).
  std::vector<uid_t> AccountsOf(gid_t group) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto known = accounts_.find(group); known != accounts_.end()) return known->second;
    std::vector<uid_t> accounts;
    ::setpwent();
    while (const struct passwd* entry = ::getpwent()) {
      if (entry->pw_gid == group) accounts.push_back(entry->pw_uid);
    }
    ::endpwent();
    std::vector<char> buffer(1 << 16);
    struct ::group entry {};
    struct ::group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      for (char** member = found->gr_mem; *member != nullptr; ++member) {
        std::vector<char> account_buffer(16384);
        struct passwd account {};
        struct passwd* known = nullptr;
        if (::getpwnam_r(*member, &account, account_buffer.data(), account_buffer.size(),
                         &known) == 0 &&
            known != nullptr) {
          accounts.push_back(known->pw_uid);
        }
      }
    }
    return accounts_.emplace(group, std::move(accounts)).first->second;
  }

 private:
  std::mutex mutex_;
  std::map<uid_t, CAccountEntry> entries_;
  std::map<gid_t, std::string> names_;
  std::map<gid_t, std::vector<uid_t>> accounts_;
};

CAccountBook& Accounts() {
  static CAccountBook book;
  return book;
}

bool MemberOf(uid_t account, gid_t group) { return Accounts().MemberOf(account, group); }

// A group as a person reads it: "name (number)", or the number alone when
// the group database does not know it; chgrp takes the name or the number.
std::string GroupName(gid_t group) { return Accounts().GroupName(group); }
std::string GroupText(gid_t group) {
  const std::string name = GroupName(group);
  const std::string number = std::to_string(group);
  return name.empty() ? number : name + " (" + number + ")";
}
std::string GroupArgument(gid_t group) {
  const std::string name = GroupName(group);
  return name.empty() ? std::to_string(group) : name;
}

// The account that runs this process, as a person reads it: its name, or
// its number when the user database does not know it.
std::string AccountName() {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const uid_t account = ::geteuid();
  if (::getpwuid_r(account, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::to_string(account);
  }
  return entry.pw_name;
}

// Whether this process runs with group among its groups.
bool ProcessInGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int read = ::getgroups(count, groups.data());
  return read > 0 && std::find(groups.begin(), groups.begin() + read, group) != groups.end();
}

// remedy: what the administrator does about reason, as a command; setting:
// the setting that may name another folder (none when empty).
[[noreturn]] void RefuseFolder(const std::string& what, const std::string& folder,
                               const std::string& reason, const std::string& remedy,
                               const std::string& setting) {
  std::string text = "The " + what + " " + folder + " is refused: " + reason + ". " + remedy;
  if (!setting.empty()) {
    text += ", or set \"" + setting + "\" in " + RegistryFilePath() +
            " to a folder of the installation's group";
  }
  throw LockFolderRefused(text);

}

// Who is inside an installation: root, the account that runs this
// process, the installation's owner and the members of its group. The
// owner and the group are fixed by what no account outside can change
// (see Installation()).
struct CInstallation {
  uid_t owner;
  gid_t group;
  // Read from the data folder, or this process's where the settings name
  // none; false where the walk did not reach the data folder.
  bool group_known = false;
};

bool Inside(uid_t account, const CInstallation& installation) {
  return account == 0 || account == ::geteuid() || account == installation.owner ||
         MemberOf(account, installation.group);
}

// The installation as a person reads it in a refusal.
std::string InsideText(const CInstallation& installation) {
  return "neither root, this account, the installation's owner (user " +
         std::to_string(installation.owner) + ") nor of its group " +
         GroupText(installation.group);
}

// path as judged: from "/", a relative one through the working folder's
// own way (its real path); as given where the working folder cannot be
// named.
std::string FromRoot(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code failure;
  const std::filesystem::path working = std::filesystem::current_path(failure);
  if (failure) return path;
  return (working / path).string();
}

// Why the members of group cannot pass through a folder, and what lets
// them (defined with the hand-overs below). group: the installation's,
// nullopt where the walk did not reach the data folder that says it.
struct CPassage {
  std::string reason;
  std::string remedy;
};
CPassage ClosedPassageOf(const std::string& folder, const struct stat& status,
                         std::optional<gid_t> group);

// The folders on the way to a folder, from "/", as the walk found them
// through the descriptors it opened: every level entered and every link
// followed, the last one the deepest reached; where the walk stopped
// early, the level it could not enter and why.
struct CWay {
  struct Level {
    std::string spelled;
    struct stat status;
    bool link = false;  // a symbolic link followed (status: the link's own)
  };
  std::vector<Level> levels;
  bool whole = false;        // the folder itself was reached
  int stop_error = 0;        // errno of the step that ended the walk early
  std::string stopped_at;    // the level it could not enter, as spelled
  std::string foreign_link;  // a link that the walk did not follow
};

// Walks to path (from "/", FromRoot) without making anything, following
// the links that follows lets it (FolderWalk; every link up to the
// system's limit when follows is empty: what it passed is judged after),
// as far as it leads: a missing level, one that this account may not
// enter, or a link that is not followed ends the walk there.
CWay WalkWay(const std::string& path, FolderWalk::LinkRule follows) {
  CWay way;
  if (!follows) follows = [](const struct stat&, const struct stat&) { return true; };
  std::optional<FolderWalk> walk;
  try {
    walk.emplace(FromRoot(path), std::move(follows));
  } catch (const std::system_error& failure) {
    way.stop_error = failure.code().value();
    way.stopped_at = "/";
    return way;
  }
  const auto keep = [&] {
    struct stat status {};
    if (::fstat(walk->Folder(), &status) != 0) return false;
    way.levels.push_back({walk->Reached(), status});
    return true;
  };
  if (!keep()) return way;
  while (!walk->AtEnd()) {
    const std::string next = walk->Spelled();
    const FolderWalk::Move move = walk->Enter();
    if (move == FolderWalk::Move::kFailed) {
      way.stop_error = errno;
      way.stopped_at = next;
      way.foreign_link = walk->ForeignLink();
      return way;
    }
    if (move == FolderWalk::Move::kFollowedLink) {
      way.levels.push_back({next, walk->LinkFollowed(), true});
    } else if (!keep()) {
      return way;
    }
  }
  way.whole = true;
  return way;
}

// Why an account outside the installation may write to a folder that
// stands as status, and so rename what lies below it or put a link in its
// place: it belongs to such an account, or every account may write to it
// and it is not sticky, or a group other than the installation's, with an
// account outside it, may write to it and it is not sticky. Empty when
// none; remedy gets what to do about it (never giving the folder to an
// account other than its owner or root).
std::string OutsidersMayWrite(const struct stat& status, const CInstallation& installation,
                              const std::string& folder, std::string& remedy) {
  if (!Inside(status.st_uid, installation)) {
    remedy = "Keep the installation's folders below folders of its own accounts or root's: as "
             "root, give it to root (chown root " + folder + ") or name another folder";
    return "belongs to user " + std::to_string(status.st_uid) +
           ", who is outside the installation (" + InsideText(installation) + ")";
  }
  if ((status.st_mode & S_ISVTX) != 0) return {};
  if ((status.st_mode & S_IWOTH) != 0) {
    remedy = "Make it sticky or take others' write access (chmod +t " + folder + ", or chmod o-w " +
             folder + ")";
    return "may be written by every account and is not sticky";
  }
  if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != installation.group) {
    const std::vector<uid_t> accounts = Accounts().AccountsOf(status.st_gid);
    const auto outsider = std::find_if(accounts.begin(), accounts.end(), [&](uid_t account) {
      return !Inside(account, installation);
    });
    if (outsider != accounts.end()) {
      remedy = "Take the group's write access away, give the folder the installation's group or "
               "make it sticky (chmod g-w " + folder + ", chgrp " +
               GroupArgument(installation.group) + " " + folder + ", or chmod +t " + folder + ")";
      return "may be written by group " + GroupText(status.st_gid) +
             ", which is not the installation's group " + GroupText(installation.group) +
             " and has accounts outside the installation (user " + std::to_string(*outsider) +
             "), and is not sticky";
    }
  }
  return {};
}

// Refuses (LockFolderRefused) the folder that what names (setting: the
// setting that names it) when its way, as walked, passes a folder that an
// account outside the installation may write, or a link that such an
// account may have made, or when the folder itself may be written by
// every account (sticky or not); the refusal names that folder or link.
// A walk that stopped early is refused where this account may not pass a
// level or a link was not followed: the refusal names the level and why,
// with what lets the walk pass. A level that does not exist is the folder
// not made yet (the programs make a home or lock folder, and name a data
// folder that does not exist where they need it).
void RefuseOutsidersWay(const CWay& way, const CInstallation& installation,
                        const std::string& what, const std::string& folder,
                        const std::string& setting) {
  for (const CWay::Level& level : way.levels) {
    if (level.link) {
      if (Inside(level.status.st_uid, installation)) continue;
      RefuseFolder(what, folder,
                   level.spelled + " on its way is a symbolic link of user " +
                       std::to_string(level.status.st_uid) +
                       ", who is outside the installation (" + InsideText(installation) + ")",
                   "Name the folder by its real path", setting);
    }
    std::string remedy;
    const std::string reason = OutsidersMayWrite(level.status, installation, level.spelled, remedy);
    if (reason.empty()) continue;
    const bool itself = way.whole && &level == &way.levels.back();
    RefuseFolder(what, folder, (itself ? "it " : level.spelled + " on its way ") + reason, remedy,
                 setting);
  }
  if (way.whole && (way.levels.back().status.st_mode & S_IWOTH) != 0) {
    RefuseFolder(what, folder, "every account may write to it (sticky or not)",
                 "Take their write access away (chmod o-w " + folder + ")", setting);
  }
  if (way.whole) return;
  if (!way.foreign_link.empty()) {
    RefuseFolder(what, folder,
                 "the walk to it stops at " + way.foreign_link +
                     ", a symbolic link that an account outside the installation may have made",
                 "Name the folder by its real path", setting);
  }
  if (way.stop_error == ELOOP) {
    RefuseFolder(what, folder, "the walk to it stops at " + way.stopped_at +
                                   ": too many symbolic links",
                 "Name the folder by its real path", setting);
  }
  if (way.stop_error == EACCES && !way.levels.empty()) {
    const CWay::Level& closed = way.levels.back();
    const CPassage passage =
        ClosedPassageOf(closed.spelled, closed.status,
                        installation.group_known ? installation.group : std::optional<gid_t>());
    RefuseFolder(what, folder, "the walk to it stops at " + closed.spelled + ": " + passage.reason,
                 passage.remedy, setting);
  }
}

// The settings file as this process reads it: its owner fixes the
// installation's owner, since no account outside the installation may
// change the file (its way is judged as the installation's folders are).
struct CSettingsFile {
  std::string path;
  bool exists = false;
  struct stat status {};
};

CSettingsFile SettingsFile() {
  CSettingsFile file{RegistryFilePath()};
  file.exists = ::stat(file.path.c_str(), &file.status) == 0;
  return file;
}

// Who is inside the installation, fixed before any way is judged by what
// no account outside it can change. The owner is the owner of the settings
// file; where that is root (one file for the machine), the data folder's
// owner where root and that owner alone can have put the data folder
// there (every folder and link on its way theirs, and the folder that
// holds it not writable by every account), else root; without a settings
// file, this account. The group is that of the data folder that the walk
// to it opened, never read again by its path; the data folder counts only
// where the owner or root owns it, or an account of its group that the
// owner is of too (DataFolderCounts): one of another account (an outsider
// who put its own folder in its place) names no member, and is refused
// when judged. Where the walk did not reach the data folder, or it does
// not count, the owner and this process's group.
bool DataFolderCounts(const struct stat& data, uid_t owner) {
  return data.st_uid == owner || data.st_uid == 0 ||
         (MemberOf(data.st_uid, data.st_gid) && (owner == 0 || MemberOf(owner, data.st_gid)));
}

CInstallation InstallationOf(const CWay& way, const CSettingsFile& settings) {
  const uid_t settings_owner = settings.exists ? settings.status.st_uid : ::geteuid();
  if (!way.whole || !S_ISDIR(way.levels.back().status.st_mode)) {
    return {settings_owner == 0 ? ::geteuid() : settings_owner, ::getegid()};
  }
  const struct stat& data = way.levels.back().status;
  CInstallation installation{settings_owner, data.st_gid, true};
  if (settings_owner != 0) return installation;
  // The folder that holds the data folder: the last folder before it (a
  // link's own mode says nothing).
  const auto holder = std::find_if(std::next(way.levels.rbegin()), way.levels.rend(),
                                   [](const CWay::Level& level) { return !level.link; });
  bool theirs = holder == way.levels.rend() || (holder->status.st_mode & S_IWOTH) == 0;
  for (const CWay::Level& level : way.levels) {
    theirs = theirs && (level.status.st_uid == 0 || level.status.st_uid == data.st_uid);
  }
  if (theirs) installation.owner = data.st_uid;
  if (!DataFolderCounts(data, installation.owner)) installation = {installation.owner, ::getegid()};
  return installation;
}

// Refuses a data folder (standing as data) that does not count for the
// installation (InstallationOf).
void RefuseOthersDataFolder(const struct stat& data, const CInstallation& installation,
                            const std::string& folder, const CSettingsFile& settings) {
  if (DataFolderCounts(data, installation.owner)) return;
  RefuseFolder("data folder", folder,
               "it belongs to user " + std::to_string(data.st_uid) +
                   ", who is neither the installation's owner (user " +
                   std::to_string(installation.owner) +
                   (settings.exists ? ", the owner of the settings file " + settings.path : "") +
                   "), root, nor of its group " + GroupText(data.st_gid) + " with that owner",
               "Keep the installation's data in a folder of its owner or root", kDataFolderSetting);
}

// The installation of the settings (InstallationOf), found once per
// process and settings; with judge, a data folder whose way an account
// outside the installation may write, or that does not count for it, and
// a settings file whose way such an account may write, are refused
// (RefuseOutsidersWay) before anything is made or changed.
CInstallation Installation(bool judge = true) {
  const std::string data = DataFolderSetting();
  if (data.empty()) return {::geteuid(), ::getegid(), true};
  const CSettingsFile settings = SettingsFile();
  struct CFound {
    CInstallation installation;
    bool judged;
  };
  static std::mutex mutex;
  static std::map<std::string, CFound> found;
  // Found again once the settings file or the data folder has changed
  // (another file, owner, group or mode): an administrator who gives the
  // data folder to the installation's owner or group is seen at once. The
  // data folder's status here is a key only; what counts is what the walk
  // opens.
  const auto identity = [](bool exists, const struct stat& status) {
    return exists ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                        std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) +
                        ":" + std::to_string(status.st_mode) + ":" +
                        std::to_string(status.st_ctim.tv_sec) + "." +
                        std::to_string(status.st_ctim.tv_nsec)
                  : std::string("-");
  };
  struct stat data_status {};
  const bool data_exists = ::stat(data.c_str(), &data_status) == 0;
  const std::string key = settings.path + '\n' + data + '\n' +
                          identity(settings.exists, settings.status) + '\n' +
                          identity(data_exists, data_status);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (const auto known = found.find(key);
        known != found.end() && (known->second.judged || !judge)) {
      return known->second.installation;
    }
  }
  const CWay way = WalkWay(data, nullptr);
  step_points::Reach("Installation.Walked");
  const CInstallation installation = InstallationOf(way, settings);
  if (judge) {
    if (way.whole) RefuseOthersDataFolder(way.levels.back().status, installation, data, settings);
    RefuseOutsidersWay(way, installation, "data folder", data, kDataFolderSetting);
    if (settings.exists) {
      const std::string::size_type slash = settings.path.find_last_of('/');
      CWay settings_way = WalkWay(
          slash == std::string::npos ? "." : settings.path.substr(0, slash == 0 ? 1 : slash),
          [&](const struct stat& link, const struct stat&) { return Inside(link.st_uid, installation); });
      if (settings_way.whole) {
        settings_way.levels.push_back({settings.path, settings.status});
      }
      RefuseOutsidersWay(settings_way, installation, "settings file", settings.path, "");
    }
  }
  const std::lock_guard<std::mutex> lock(mutex);
  found[key] = {installation, judge};
  return installation;
}

// The rule of links for a walk of an installation's folder: a link of an
// account of the installation is followed (the folder it stands in is a
// level of the way, judged as every other).
FolderWalk::LinkRule InstallationsLinks(const CInstallation& installation) {
  return [installation](const struct stat& link, const struct stat&) {
    return Inside(link.st_uid, installation);
  };
}

// The hash of bytes as 16 hex digits, most significant first.
std::string HashHex(std::string_view bytes) {
  std::uint64_t hash = HashOf(bytes);
  std::string hex(16, '0');
  for (auto digit = hex.rbegin(); digit != hex.rend(); ++digit, hash >>= 4) {
    *digit = "0123456789ABCDEF"[hash & 0x0F];
  }
  return hex;
}

std::uint16_t ReaderBit(int byte) { return static_cast<std::uint16_t>(1u << byte); }

// An open-description lock of kind type (F_WRLCK, F_UNLCK) on one byte.
struct flock ByteLock(short type, int byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

// Gives back byte of the open lock file fd. Unlocking a byte of an open
// description fails only for a bad descriptor.
void UnlockByte(int fd, int byte) noexcept {
  struct flock lock = ByteLock(F_UNLCK, byte);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

// Whether name is kind's private file or one of the temporary names that
// it is written under before it is linked into place ("<name>.<tag>").
bool IsPrivateFile(const SharedFolder& kind, std::string_view name) {
  if (kind.private_file.empty() || !name.starts_with(kind.private_file)) return false;
  const std::string_view rest = name.substr(kind.private_file.size());
  return rest.empty() || rest.front() == '.';
}

// The mode that a hand-over gives a file of the folder's owner (standing
// as status, named name) in a folder of kind: read and write for the group
// in a folder where every account writes (mode group-writable); else the
// owner's read access, and none to kind's private file; nobody else any.
mode_t HandedOverMode(const struct stat& status, std::string_view name, const SharedFolder& kind) {
  const mode_t owner = status.st_mode & S_IRWXU;
  const mode_t group_access =
      (kind.mode & S_IWGRP) != 0 ? kInstallationFileMode | ((owner & S_IXUSR) >> 3)
      : IsPrivateFile(kind, name) ? 0
                                  : (owner & (S_IRUSR | S_IXUSR)) >> 3;
  return owner | group_access;
}

// nullopt when the user database could not be read.
std::optional<CAccountEntry> AccountEntry(uid_t account) { return Accounts().Entry(account); }

// Whether the folder that stands as status is its owner's login folder,
// however it was named (the same device and inode). When the user database
// cannot say, it may be: the folder is then never changed.
bool IsOwnersLoginFolder(const struct stat& status) {
  const std::optional<CAccountEntry> owner = AccountEntry(status.st_uid);
  if (!owner) return true;
  struct stat login_status {};
  return !owner->login_folder.empty() && ::stat(owner->login_folder.c_str(), &login_status) == 0 &&
         login_status.st_dev == status.st_dev && login_status.st_ino == status.st_ino;
}

// The own (primary) group of account as the user database gives it;
// nullopt when the database does not know the account or cannot be read.
std::optional<gid_t> OwnGroupOf(uid_t account) {
  const std::optional<CAccountEntry> entry = AccountEntry(account);
  if (!entry || !entry->found) return std::nullopt;
  return entry->group;
}

// This account's own group: the user database's primary group, else this
// process's group.
gid_t ThisAccountsGroup() { return OwnGroupOf(::geteuid()).value_or(::getegid()); }

// Whether a folder or file of this account that carries the group owned
// is one that the installation of group may take: owned is that group or
// own, this account's own (ThisAccountsGroup). Any other group is another
// installation's.
bool OwnOrInstallations(gid_t owned, gid_t group, gid_t own = ThisAccountsGroup()) {
  return owned == group || owned == own;
}

// Gives this account's own regular files in the open folder group and the
// mode HandedOverMode says; files of other accounts, files that carry
// another installation's group (OwnOrInstallations), links, folders and
// anything else stay as they are. A file that cannot be changed keeps what
// it had: its reader names it when it fails on it.
void ShareOwnFiles(int folder, gid_t group, const SharedFolder& kind) {
  FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.Valid()) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(listing.Get()), ::closedir);
  if (directory == nullptr) return;
  const int folder_fd = listing.Release();
  const gid_t own = ThisAccountsGroup();
  while (const dirent* entry = ::readdir(directory.get())) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    // Judged and changed through what was opened, never through a link:
    // another account of the group may put something else in the name's
    // place meanwhile.
    const FileDescriptor file(::openat(folder_fd, entry->d_name,
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (file.Valid() && ::fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == ::geteuid() && OwnOrInstallations(status.st_gid, group, own) &&
        (status.st_gid == group || ::fchown(file.Get(), static_cast<uid_t>(-1), group) == 0)) {
      const mode_t handed = HandedOverMode(status, entry->d_name, kind);
      if ((status.st_mode & 07777) != handed) ::fchmod(file.Get(), handed);
    }
  }
}

// The folders that this process has handed over, each as it stood after
// its hand-over (device, inode and change time): a folder is handed over
// at its first use in a process, and again only once it has changed since
// (a file made or removed in it, its mode changed), not at every use.
class CHandedOver {
 public:
  bool Holds(const struct stat& status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return folders_.count(KeyOf(status)) != 0;
  }
  void Add(const struct stat& status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    folders_.insert(KeyOf(status));
  }

 private:
  using Key = std::tuple<dev_t, ino_t, time_t, long>;
  static Key KeyOf(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  }
  std::mutex mutex_;
  std::set<Key> folders_;
};

CHandedOver& HandedOver() {
  static CHandedOver record;
  return record;
}

// A mode as chmod takes it: four octal digits.
std::string ModeText(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", mode & 07777);
  return text;
}

// Whether the members of group pass through a folder that stands as
// status: by its group's bits when it is theirs, else by others' bits.
bool GroupPasses(const struct stat& status, gid_t group) {
  return (status.st_mode & (status.st_gid == group ? S_IXGRP : S_IXOTH)) != 0;
}

// Why this account may not pass through folder (standing as status) and
// what lets the installation's group pass without listing it: an
// administrator's command for an account's login folder and for a folder
// of another installation's group, which the programs never change. The
// commands give the folder a group, never another owner.
CPassage ClosedPassageOf(const std::string& folder, const struct stat& status,
                         std::optional<gid_t> group) {
  const std::string group_argument =
      group ? GroupArgument(*group) : std::string("<the installation's group>");
  const std::string command = "chgrp " + group_argument + " " + folder + "; chmod g=x " + folder;
  CPassage passage{"this account may not pass through " + folder + " (" +
                       FolderStanding(status) + ")",
                   "Let the data folder's group pass through it (" + command + ")"};
  if (IsOwnersLoginFolder(status)) {
    passage.reason += ", the login folder of user " + std::to_string(status.st_uid) +
                      ", which the programs never change";
    passage.remedy = "An administrator lets the installation's group pass through it without "
                     "listing it (" + command + ")";
  } else if (const std::optional<gid_t> own = OwnGroupOf(status.st_uid);
             group && own && status.st_gid != *group && status.st_gid != *own) {
    passage.reason += ", whose group is neither its owner's own nor the installation's (another "
                      "installation's, which the programs never take from it)";
    passage.remedy = "One home serves one installation: an administrator gives this installation "
                     "a home of its own, or lets its group pass through this one as well "
                     "(setfacl -m g:" + group_argument + ":x " + folder + ")";
  }
  return passage;
}

// The open home (the folder that holds a folder of the installation) of
// this account, when the installation's group cannot pass through it,
// gains that group and g+x where this account may give it that group: the
// group's read and write stay as others' were, others' access as it was.
// The account's login folder is never changed (the members are told what
// an administrator runs), nor a home that carries another installation's
// group, nor a folder that others may write to or that is sticky, which is
// no home made for the installation. What is changed is what was examined:
// the open folder.
void AdoptHome(int home, gid_t group) {
  struct stat status {};
  if (::fstat(home, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IWOTH | S_ISVTX)) != 0 || GroupPasses(status, group) ||
      IsOwnersLoginFolder(status)) {
    return;
  }
  if (!OwnOrInstallations(status.st_gid, group)) return;
  const mode_t others = status.st_mode & S_IRWXO;
  const mode_t group_access =
      (status.st_gid == group ? status.st_mode & S_IRWXG : others << 3) | S_IXGRP;
  // Group first: fchown may clear the setgid bit.
  if (status.st_gid == group || ::fchown(home, static_cast<uid_t>(-1), group) == 0) {
    ::fchmod(home, (status.st_mode & (S_ISGID | S_IRWXU)) | group_access | others);
  }
}

}  // namespace

// Walks to folder one level at a time from "/" (a relative one through the
// working folder's way), following only the links that an account of the
// installation made (FolderWalk, InstallationsLinks), creating each
// missing level for the installation's group (the folder itself with the
// kind's mode, whatever the umask; a missing level above it with the
// group's passage only, so that no folder above one the group writes in,
// such as home, becomes the group's to change), and checks that no
// account outside the installation can plant files (or links) where its
// processes look for them: a real folder owned by an account of the
// installation (Inside), writable by no other
// group and never by others (the sticky bit does not keep them from
// creating files). Every change of owner, group or mode is made through
// the descriptor of what was examined, so that a name swapped meanwhile
// changes nothing else. A level that this account cannot reach is named
// with the level above it that it may not pass through; a folder of the
// installation's home (a kind that adopts) that it cannot use, with its
// owner, group and mode.
void PrepareSharedFolder(const std::string& path, const SharedFolder& kind) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string what(kind.what);
  const std::string setting(kind.setting);
  const CInstallation installation = Installation();
  const mode_t passage = (kind.mode & ~(S_IWGRP | S_ISVTX)) | S_IXGRP;
  FolderWalk walk(FromRoot(folder), InstallationsLinks(installation));
  // A folder above it that an account outside the installation may write
  // is refused before anything is made below it (the folder itself is
  // judged further down, by the stricter rule of the lock folder).
  const auto judge_level = [&] {
    CWay way;
    way.levels.push_back({walk.Reached(), {}});
    if (::fstat(walk.Folder(), &way.levels.back().status) != 0) {
      ThrowErrno(errno, "cannot examine the " + what + " " + walk.Reached());
    }
    RefuseOutsidersWay(way, installation, what, folder, setting);
  };
  judge_level();
  while (!walk.AtEnd()) {
    const bool last = walk.AtLast();
    const std::string level = walk.Spelled();
    const bool made = ::mkdirat(walk.Folder(), walk.Name().c_str(), 0700) == 0;
    const int make_failure = made ? 0 : errno;
    const FolderWalk::Move move = walk.Enter();
    if (move == FolderWalk::Move::kFailed) {
      const int failure = errno;
      if (!walk.ForeignLink().empty()) {
        RefuseFolder(what, folder,
                     walk.ForeignLink() +
                         " on its way is a symbolic link that an account outside the "
                         "installation may have made (" + InsideText(installation) + ")",
                     "Name the folder by its real path", setting);
      }
      if (failure == ENOTDIR && last) {
        RefuseFolder(what, folder, "it is not a folder",
                     "Remove it (the programs then make the folder)", setting);
      }
      // A level that this account cannot reach is named with the level
      // above that it may not pass through, never as one to be made.
      struct stat above {};
      if ((failure == EACCES || make_failure == EACCES) && ::fstat(walk.Folder(), &above) == 0 &&
          ::faccessat(walk.Folder(), ".", X_OK, AT_EACCESS) != 0) {
        const CPassage closed = ClosedPassageOf(
            walk.Reached(), above,
            installation.group_known ? installation.group : std::optional<gid_t>());
        RefuseFolder(what, folder, closed.reason, closed.remedy, setting);
      }
      // Below something that is not a folder, the next level cannot be made.
      ThrowErrno(made || make_failure == EEXIST ? failure : make_failure,
                 "cannot create the " + what + " " +
                     (failure == ENOTDIR ? walk.SpelledBelow() : level));
    }
    if (!made && move == FolderWalk::Move::kEntered && !last) judge_level();
    if (made && move == FolderWalk::Move::kEntered) {
      // The level entered is the one just made, this account's alone.
      const std::string giving =
          "cannot give the " + what + " " + level + " to the installation's group";
      struct stat status {};
      if (::fstat(walk.Folder(), &status) != 0) ThrowErrno(errno, giving);
      if (status.st_uid != ::geteuid()) ThrowErrno(EPERM, giving);
      // Group first: fchown may clear the setgid bit.
      if (::fchown(walk.Folder(), static_cast<uid_t>(-1), installation.group) != 0 ||
          ::fchmod(walk.Folder(), last ? kind.mode : passage) != 0) {
        ThrowErrno(errno, giving);
      }
    }
  }
  const int opened = walk.Folder();
  struct stat status {};
  if (::fstat(opened, &status) != 0) {
    ThrowErrno(errno, "cannot examine the " + what + " " + folder);
  }
  step_points::Reach("SharedFolder.Examined");
  // A folder of ours made before it was shared becomes the installation's
  // where this account may give it that group; the checks below judge
  // what it is then. One that others may write to or that is sticky (a
  // system folder such as /tmp, which root owns) was never made for the
  // installation: it stays as it is and is refused below.
  // One that carries a group that is neither this account's own nor the
  // installation's is another installation's (one home named by two), whose
  // members would lose it: it stays as it is, and the program says why.
  const bool hand_over = kind.adopt_own && status.st_uid == ::geteuid() &&
                         (status.st_mode & (S_IWOTH | S_ISVTX)) == 0 &&
                         !HandedOver().Holds(status);
  const bool anothers = hand_over && !OwnOrInstallations(status.st_gid, installation.group);
  if (anothers) {
    const std::string warning =
        "warning: the " + what + " " + folder + " keeps its group " + GroupText(status.st_gid) +
        ", which is neither this account's own nor the installation's group " +
        GroupText(installation.group) + " (another installation's, which the programs never "
        "take from it). One home serves one installation: give this installation a home of its "
        "own (\"" + kHomeSetting + "\" in " + RegistryFilePath() + ")\n";
    std::fputs(warning.c_str(), stderr);
    HandedOver().Add(status);
  } else if (hand_over) {
    if (status.st_gid != installation.group || (status.st_mode & 07777) != kind.mode) {
      // Group first: fchown may clear the setgid bit.
      if (::fchown(opened, static_cast<uid_t>(-1), installation.group) == 0 &&
          ::fchmod(opened, kind.mode) == 0) {
        // What it made there before is the installation's too, or the
        // other accounts, let into the folder, still fail on its files.
        ShareOwnFiles(opened, installation.group, kind);
        if (::fstat(opened, &status) != 0) {
          ThrowErrno(errno, "cannot examine the " + what + " " + folder);
        }
      }
    } else if (kind.files_each_use) {
      // A file copied in since (a key under umask 077) is handed over too.
      ShareOwnFiles(opened, installation.group, kind);
    }
  }
  // Its owner may always write to it.
  if (!Inside(status.st_uid, installation)) {
    RefuseFolder(what, folder,
                 "it belongs to user " + std::to_string(status.st_uid) +
                     ", who is outside the installation (" + InsideText(installation) + ")",
                 "As root, remove it (the programs make it anew) or give it to root (chown root " +
                     folder + ")",
                 setting);
  }
  if ((status.st_mode & S_IWOTH) != 0) {
    RefuseFolder(what, folder, "accounts outside the data folder's group may write to it",
                 "Take their write access away (chmod o-w " + folder + ")", setting);
  }
  if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != installation.group) {
    RefuseFolder(what, folder,
                 "group " + GroupText(status.st_gid) +
                     " may write to it, not the data folder's group " +
                     GroupText(installation.group),
                 "Give it the data folder's group (chgrp " + GroupArgument(installation.group) +
                     " " + folder + ")",
                 setting);
  }
  if (hand_over && !anothers) {
    const std::string::size_type slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash != 0 && walk.Holder() >= 0) {
      AdoptHome(walk.Holder(), installation.group);
    }
    HandedOver().Add(status);
  }
  if (kind.adopt_own) {
    const int needed = R_OK | X_OK | ((kind.mode & S_IWGRP) != 0 ? W_OK : 0);
    if (::faccessat(opened, ".", needed, AT_EACCESS) != 0) {
      RefuseFolder(what, folder,
                   "it exists but this account may not " +
                       std::string((needed & W_OK) != 0 ? "write in it" : "read it") + " (" +
                       FolderStanding(status) + ")",
                   "Its owner's programs give it to the data folder's group; or give it that "
                   "group yourself (chgrp " +
                       GroupArgument(installation.group) + " " + folder + "; chmod " +
                       ModeText(kind.mode) + " " + folder + ")",
                   setting);
    }
  }
  // A group folder of ours made before lock folders were sticky becomes so.
  if ((kind.mode & S_ISVTX) != 0 && (status.st_mode & S_IWGRP) != 0 &&
      (status.st_mode & S_ISVTX) == 0 && status.st_uid == ::geteuid() &&
      ::fchmod(opened, (status.st_mode & 07777) | S_ISVTX) != 0) {
    ThrowErrno(errno, "cannot make the " + what + " " + folder + " sticky");
  }
}

bool HandedOverAtNextStart(const struct stat& folder, const struct stat& file,
                           std::string_view name, const SharedFolder& kind) {
  const gid_t group = Installation(false).group;
  // Neither a folder nor a file of another installation's group is taken.
  // Where the user database does not know the owner, its programs take
  // their process's group for its own, which may be any.
  const std::optional<gid_t> owners = OwnGroupOf(folder.st_uid);
  const auto takes = [&](gid_t owned) { return owned == group || !owners || owned == *owners; };
  const bool folder_adopted = kind.adopt_own && S_ISDIR(folder.st_mode) &&
                              (folder.st_mode & (S_IWOTH | S_ISVTX)) == 0 &&
                              takes(folder.st_gid) && takes(file.st_gid);
  const bool files_handed =
      kind.files_each_use || folder.st_gid != group || (folder.st_mode & 07777) != kind.mode;
  // A file that its owner cannot open is left as it is. The owner, of the
  // installation's group as every account that uses it, may give it the
  // group.
  return folder_adopted && files_handed && S_ISREG(file.st_mode) &&
         file.st_uid == folder.st_uid && (file.st_mode & S_IRUSR) != 0 &&
         (HandedOverMode(file, name, kind) & S_IRGRP) != 0;
}

std::string FolderStanding(const struct stat& status) {
  return "it belongs to user " + std::to_string(status.st_uid) + " and group " +
         GroupText(status.st_gid) + ", mode " + ModeText(status.st_mode);
}

std::string ClosedPassage(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 || errno != EACCES) return {};
  // The nearest folder above path that this account can see is the one it
  // may not pass through.
  std::filesystem::path seen = std::filesystem::path(path).parent_path();
  while (::stat(seen.c_str(), &status) != 0) {
    if (errno != EACCES || !seen.has_relative_path()) return {};
    seen = seen.parent_path();
  }
  const CInstallation installation = Installation(false);
  const CPassage passage =
      ClosedPassageOf(seen.string(), status,
                      installation.group_known ? installation.group : std::optional<gid_t>());
  return passage.reason + ". " + passage.remedy;
}

std::string InstallationGroupArgument() { return GroupArgument(Installation(false).group); }

void CheckInstallationWay(const std::string& folder, std::string_view what,
                          std::string_view setting) {
  if (folder.empty()) return;
  // A way once found sound is sound for the process's life: no account
  // outside the installation can change it.
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::string, std::string>> sound;
  const std::tuple<std::string, std::string, std::string> key(FromRoot(folder),
                                                              DataFolderSetting(),
                                                              RegistryFilePath());
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (sound.count(key) != 0) return;
  }
  const CInstallation installation = Installation();
  RefuseOutsidersWay(WalkWay(folder, InstallationsLinks(installation)), installation,
                     std::string(what), folder, std::string(setting));
  const std::lock_guard<std::mutex> lock(mutex);
  sound.insert(key);
}

void CheckInstallationWays(const std::string& data_folder) {
  CheckInstallationWay(RegistryRead(kHomeSetting).value_or(""), "home", kHomeSetting);
  CheckInstallationWay(data_folder.empty() ? DataFolderSetting() : data_folder, "data folder",
                       kDataFolderSetting);
  std::string locks;
  try {
    locks = LockFolder();
  } catch (const std::system_error&) {
    // The settings name no lock folder: there is none to check.
  }
  CheckInstallationWay(locks, "lock folder", kLockFolderSetting);
}

void PrepareLockFolder(const std::string& folder) {
  PrepareSharedFolder(folder, {"lock folder", kLockFolderSetting, kLockFolderMode, false});
}

std::string LockFolder() {
  std::optional<std::string> setting = RegistryRead(kLockFolderSetting);
  if (setting && !setting->empty()) return *setting;
  const std::string data = DataFolderSetting();
  if (data.empty() || data == "/") {
    ThrowErrno(ENOENT, "no lock folder: the settings file " + RegistryFilePath() +
                           " sets neither \"lock_folder\" nor the data folder \"path\"");
  }
  return data.substr(0, data.find_last_of('/') + 1) + kDefaultLockFolderName;
}

std::string LockFilePath(const std::string& folder, std::string_view lock_name) {
  const std::string folded = AnsiUpper(lock_name);
  std::string name = Hex(folded);
  if (name.size() > kLongestHexName) {
    name = name.substr(0, kCutHexName) + "-" + HashHex(folded);
  }
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name + ".lock";
}

std::string NotOfTheInstallationsGroup(const std::string& folder) {
  struct stat status {};
  std::filesystem::path seen(folder);
  while (::stat(seen.c_str(), &status) != 0) {
    if (errno != EACCES || !seen.has_relative_path()) return {};
    seen = seen.parent_path();
  }
  if (ProcessInGroup(status.st_gid)) return {};
  const std::string account = AccountName();
  return " as the account " + account + ", which is not of the installation's group " +
         GroupText(status.st_gid) +
         " (every account that uses the installation must belong to it: usermod -aG " +
         GroupArgument(status.st_gid) + " " + account + ", then log in again)";
}

// ---------------------------------------------------------------- holders

WriterLockHold::WriterLockHold(WriterLockHold&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)) {}

WriterLockHold& WriterLockHold::operator=(WriterLockHold&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

WriterLockHold::~WriterLockHold() { Release(); }

void WriterLockHold::Release() noexcept {
  if (file_ == nullptr) return;
  file_->ReleaseByte(kWriterByte);
  file_->writer_held_ = false;
  file_ = nullptr;
}

ReaderLockHold::ReaderLockHold(ReaderLockHold&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), counts_(std::exchange(other.counts_, 0)) {}

ReaderLockHold& ReaderLockHold::operator=(ReaderLockHold&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::exchange(other.file_, nullptr);
    counts_ = std::exchange(other.counts_, 0);
  }
  return *this;
}

ReaderLockHold::~ReaderLockHold() { Release(); }

int ReaderLockHold::Count() const { return std::popcount(static_cast<unsigned>(counts_)); }

void ReaderLockHold::Release() noexcept {
  if (file_ == nullptr) return;
  file_->ReleaseReaders(counts_);
  file_ = nullptr;
  counts_ = 0;
}

// ---------------------------------------------------------------- LockFile
//
// Byte states of one lock file, as seen by one LockFile object:
//   free --TryByte--> held by us --ReleaseByte / close--> free
//   free --another description's lock--> held elsewhere --its release,
//        close or process end--> free
// Invariants:
//   1. writer_held_ is true exactly while this object holds byte 0.
//   2. readers_held_ has bit k set exactly while this object holds byte k.
//   3. Each held byte has exactly one holder object, so one release never
//      drops a byte that another holder still counts on.
//   4. A byte counts as taken only once the lock file's name led, after it
//      was taken, to the file open here (StillNamed): a byte of a file that
//      the name left is given back, and the file opened anew at the name
//      when nothing else of it is held (see doc/lock_file_format.md, "Which
//      file holds").
//   5. The file is replaced at its name only by ReplaceAtName, while this
//      object holds every lock byte of it, so no other holder has any.

namespace {

// Every byte that a lock is taken on: the writer, the reader counts and the
// gate.
constexpr off_t kLockBytes = kGateByte + 1;
// Tries of OpenLockFileAt, and of a lock byte whose file the name keeps
// leaving, before what keeps changing is refused.
constexpr int kOpenTries = 4;

// A holder that holds a lock on the lock file path, which the name no
// longer leads to (removed or renamed by hand): what it holds excludes
// nobody who opens the name anew.
[[noreturn]] void ThrowMovedWhileHeld(const std::string& path) {
  ThrowErrno(ESTALE,
             "the lock file " + path + " was removed or renamed while this holder held a lock on it");
}

// The longest wait for the turn to remove a link in a lock folder: the
// others hold it for a moment only (a folder that a synchronization server
// holds locked for its life is no lock folder of a sound installation).
constexpr std::chrono::seconds kLinkRemovalWait(2);

// Removes the symbolic link that an open found in the place of the lock
// file name of the open folder (path names it in messages), where it is
// still there: nobody holds a lock through a link. Two openers that both
// found the link must not both remove what is at the name: the second
// would remove the fresh file that the first made in its place and may
// hold a lock on already, and a third opener would make another, so that
// two holders hold one lock. So the name is looked at again and removed
// only while it is a link, and with in_turn (a lock folder) both in turn
// with every other removal there, under an exclusive flock(2) of the
// folder for that moment. (The file of a synchronization server's receive
// lock needs no turn: the server that opens it holds its data folder
// locked already.) Nothing but a removal makes a link at a lock file's
// name go: a lock file is made only where the name leads nowhere.
void RemoveLinkAt(int folder, const std::string& name, const std::string& path, bool in_turn) {
  step_points::Reach("LockFile.LinkFound");
  const std::string removing = "cannot remove the symbolic link in place of the lock file " + path;
  FileDescriptor turn;
  if (in_turn) {
    turn = FileDescriptor(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!turn.Valid()) ThrowErrno(errno, removing);
    const auto deadline = std::chrono::steady_clock::now() + kLinkRemovalWait;
    while (::flock(turn.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        ThrowErrno(errno, removing + " (another process keeps the lock folder locked)");
      }
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  struct stat link {};
  if (::fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
    return;  // removed meanwhile, and perhaps made anew: the next open takes what is there
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) ThrowErrno(errno, removing);
}

// Opens the lock file name of the open folder (path names it in messages)
// for reading and writing, non-blocking and close-on-exec, and makes it
// with kInstallationFileMode (whatever the umask) when it is missing. The
// open follows no link: a symbolic link in its place (which nobody can
// hold a lock through) is removed (RemoveLinkAt, in_turn as it says) and
// the file made anew. A file with more
// than one name is opened as it is: others may hold it, and a lock taken
// on it excludes every holder whatever its names; only what is written to
// it waits for a file of one name (LockFile::WriteNumber). Returns the
// descriptor of a plain file, and its status. Throws std::system_error
// naming path: the open's error (for EACCES followed by denied()), EINVAL
// for what is not a plain file.
FileDescriptor OpenLockFileAt(int folder, const std::string& name, const std::string& path,
                              const std::function<std::string()>& denied, bool in_turn,
                              struct stat& status) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 1;; ++attempt) {
    FileDescriptor file(::openat(folder, name.c_str(), kFlags | O_CREAT | O_EXCL,
                                 kInstallationFileMode));
    // A file made here is left in place even when its mode cannot be set:
    // another opener may have opened it and taken a lock on it already, and
    // one made anew in its place would let a third take the same lock.
    if (file.Valid() && ::fchmod(file.Get(), kInstallationFileMode) != 0) {
      ThrowErrno(errno, "cannot give the lock file " + path + " mode 0660");
    }
    if (!file.Valid() && errno == EEXIST) {
      file = FileDescriptor(::openat(folder, name.c_str(), kFlags));
    }
    if (!file.Valid()) {
      const int error = errno;
      // A file removed in between is made anew, and a link in its place is
      // removed first.
      if (attempt < kOpenTries && error == ENOENT) continue;
      if (attempt < kOpenTries && error == ELOOP) {
        RemoveLinkAt(folder, name, path, in_turn);
        continue;
      }
      ThrowErrno(error, "cannot open the lock file " + path + (error == EACCES ? denied() : ""));
    }
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      ThrowErrno(EINVAL, "the lock file " + path + " is not a plain file");
    }
    return file;
  }
}

// Gives back, on close, the bytes of an open lock file that a replacement
// took for a moment and the holder did not hold before (mask bit k: byte
// k), unless dismissed.
class TakenForAMoment {
 public:
  TakenForAMoment(int fd, unsigned mask) : fd_(fd), mask_(mask) {}
  // The file is about to close, which gives them back.
  void Dismiss() { mask_ = 0; }
  ~TakenForAMoment() {
    for (int byte = 0; byte < kLockBytes; ++byte) {
      if ((mask_ & (1u << byte)) != 0) UnlockByte(fd_, byte);
    }
  }
  TakenForAMoment(const TakenForAMoment&) = delete;
  TakenForAMoment& operator=(const TakenForAMoment&) = delete;

 private:
  int fd_;
  unsigned mask_;
};

}  // namespace

LockFile::LockFile(std::string_view lock_name, const std::string& folder)
    : path_(LockFilePath(folder, lock_name)),
      name_(std::filesystem::path(path_).filename().string()),
      shown_folder_(folder),
      in_lock_folder_(true) {
  PrepareLockFolder(folder);
  // Group-readable and -writable: every account of the installation locks
  // through the same file. Close-on-exec: a child that runs another program
  // never keeps the description, and so never the locks, of its parent.
  folder_ = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_.Valid()) {
    const int error = errno;
    ThrowErrno(error, "cannot open the lock file " + path_ +
                          (error == EACCES ? NotOfTheInstallationsGroup(folder) : ""));
  }
  Open();
}

LockFile::LockFile(int folder, std::string_view name, const std::string& shown_folder)
    : path_((std::filesystem::path(shown_folder) / name).string()),
      name_(name),
      shown_folder_(shown_folder),
      in_lock_folder_(false) {
  folder_ = FileDescriptor(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!folder_.Valid()) ThrowErrno(errno, "cannot examine the folder " + shown_folder);
  Open();
}

// Closing the description (fd_) gives back every byte it holds.
LockFile::~LockFile() = default;

void LockFile::Open() {
  const auto denied = [this] {
    if (in_lock_folder_) return NotOfTheInstallationsGroup(shown_folder_);
    struct stat found {};
    return ::fstatat(folder_.Get(), name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0
               ? " (" + FolderStanding(found) + ")"
               : std::string();
  };
  struct stat status {};
  fd_ = OpenLockFileAt(folder_.Get(), name_, path_, denied, in_lock_folder_, status);
  device_ = status.st_dev;
  inode_ = status.st_ino;
  if (!in_lock_folder_) GiveFolderGroup(status);
}

void LockFile::GiveFolderGroup(const struct stat& status) {
  // Every account of the installation opens it: this account's file gets
  // the folder's group and the installation's mode, on the file opened
  // (group first: chown may clear mode bits); never a file with another
  // name as well, which may be another file of this account.
  struct stat folder_status {};
  if (::fstat(folder_.Get(), &folder_status) != 0) {
    ThrowErrno(errno, "cannot examine the folder " + shown_folder_);
  }
  if (status.st_uid == ::geteuid() && status.st_nlink == 1 &&
      ((status.st_gid != folder_status.st_gid &&
        ::fchown(fd_.Get(), static_cast<uid_t>(-1), folder_status.st_gid) != 0) ||
       ((status.st_mode & 07777) != kInstallationFileMode &&
        ::fchmod(fd_.Get(), kInstallationFileMode) != 0))) {
    ThrowErrno(errno, "cannot give the lock file " + path_ + " the group " +
                          GroupText(folder_status.st_gid) + " of its folder and mode 0660");
  }
}

bool LockFile::StillNamed() const {
  struct stat named {};
  return ::fstatat(folder_.Get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == device_ && named.st_ino == inode_;
}

int LockFile::ReaderCountsHeld() const { return std::popcount(static_cast<unsigned>(readers_held_)); }

bool LockFile::TryByte(int byte) {
  for (int attempt = 1;; ++attempt) {
    struct flock lock = ByteLock(F_WRLCK, byte);
    if (::fcntl(fd_.Get(), F_OFD_SETLK, &lock) != 0) {
      if (errno == EAGAIN || errno == EACCES) return false;
      if (errno != EINTR) ThrowErrno(errno, "cannot lock " + path_);
      --attempt;
      continue;
    }
    if (StillNamed()) return true;
    // The name left this file (replaced by a holder of all its bytes, or
    // by hand): the byte excludes nobody who opens the name now.
    ReleaseByte(byte);
    if (writer_held_ || readers_held_ != 0 || gate_held_) ThrowMovedWhileHeld(path_);
    if (attempt == kOpenTries) {
      ThrowErrno(ESTALE, "the lock file " + path_ + " keeps being replaced");
    }
    Open();
  }
}

bool LockFile::WaitForByte(int byte, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (TryByte(byte)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
  }
}

void LockFile::ReleaseByte(int byte) noexcept { UnlockByte(fd_.Get(), byte); }

void LockFile::ReleaseReaders(std::uint16_t counts) noexcept {
  for (int byte = 1; byte <= kReaderCounts; ++byte) {
    if (counts & ReaderBit(byte)) ReleaseByte(byte);
  }
  readers_held_ = static_cast<std::uint16_t>(readers_held_ & ~counts);
}

std::optional<WriterLockHold> LockFile::LockWriter(std::chrono::milliseconds timeout) {
  // A second try on a byte we hold would succeed at once (the description
  // already owns it) and give two holders one lock.
  if (writer_held_) throw std::logic_error("the writer lock of " + path_ + " is already held by this object");
  if (!WaitForByte(kWriterByte, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  writer_held_ = true;
  return WriterLockHold(*this);
}

std::optional<ReaderLockHold> LockFile::LockReader(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool gate_shut = GateHeld();
    for (int byte = 1; byte <= kReaderCounts && !gate_shut; ++byte) {
      if ((readers_held_ & ReaderBit(byte)) == 0 && TryByte(byte)) {
        readers_held_ |= ReaderBit(byte);
        return ReaderLockHold(*this, ReaderBit(byte));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
  }
}

std::optional<ReaderLockHold> LockFile::LockAllReaders(std::chrono::milliseconds timeout_each) {
  // The gate shuts new readers out while the counts are taken (another
  // holder of the gate only waits alike).
  gate_held_ = TryByte(kGateByte);
  const auto open_gate = [this] {
    if (gate_held_) ReleaseByte(kGateByte);
    gate_held_ = false;
  };
  std::uint16_t taken = 0;
  try {
    for (int byte = 1; byte <= kReaderCounts; ++byte) {
      if (readers_held_ & ReaderBit(byte)) continue;
      if (!WaitForByte(byte, std::chrono::steady_clock::now() + timeout_each)) {
        ReleaseReaders(taken);
        open_gate();
        return std::nullopt;
      }
      taken |= ReaderBit(byte);
      readers_held_ |= ReaderBit(byte);
    }
  } catch (...) {
    ReleaseReaders(taken);
    open_gate();
    throw;
  }
  open_gate();
  return ReaderLockHold(*this, taken);
}

namespace {

// The first 8 bytes of the open file fd, little-endian, 0 when it is
// shorter; path names it in errors.
std::uint64_t GetNumber(int fd, const std::string& path) {
  unsigned char bytes[8] = {};
  ssize_t got = 0;
  do {
    got = ::pread(fd, bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) ThrowErrno(errno, "cannot read the lock file " + path);
  if (got < static_cast<ssize_t>(sizeof bytes)) return 0;
  std::uint64_t number = 0;
  for (int byte = 7; byte >= 0; --byte) number = (number << 8) | bytes[byte];
  return number;
}

// Writes number as the first 8 bytes of the open file fd, little-endian;
// path names it in errors.
void PutNumber(int fd, std::uint64_t number, const std::string& path) {
  unsigned char bytes[8];
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(number & 0xFF);
    number >>= 8;
  }
  // Eight bytes at the start of the file are written whole or, on a
  // failure, not at all (no file system splits them).
  ssize_t written = 0;
  do {
    written = ::pwrite(fd, bytes, sizeof bytes, 0);
  } while (written < 0 && errno == EINTR);
  if (written < 0) ThrowErrno(errno, "cannot write the lock file " + path);
  if (written != static_cast<ssize_t>(sizeof bytes)) {
    ThrowErrno(EIO, "cannot write the lock file " + path);
  }
}

}  // namespace

std::uint64_t LockFile::ReadNumber() const { return GetNumber(fd_.Get(), path_); }

std::optional<std::uint64_t> WriterHoldersNumber(int folder, std::string_view name) {
  const std::string file_name(name);
  const FileDescriptor file(
      ::openat(folder, file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file.Valid() || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  struct flock lock = ByteLock(F_WRLCK, kWriterByte);
  if (::fcntl(file.Get(), F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return std::nullopt;
  try {
    return GetNumber(file.Get(), file_name);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void LockFile::WriteNumber(std::uint64_t number) {
  if (!writer_held_) {
    throw std::logic_error("the number of " + path_ + " is written without its writer lock");
  }
  struct stat status {};
  if (::fstat(fd_.Get(), &status) != 0) ThrowErrno(errno, "cannot examine the lock file " + path_);
  if (status.st_nlink <= 1) {
    PutNumber(fd_.Get(), number, path_);
  } else {
    ReplaceAtName(number);
  }
}

void LockFile::ReplaceAtName(std::uint64_t number) {
  // Every lock byte of the old file, for the moment of the rename: no other
  // holder has one then, and whoever takes one later finds the name moved
  // on (invariant 4). Those this object did not hold go back when this
  // call ends (with the old file's close on success).
  unsigned held = 1u << kWriterByte;
  for (int byte = 1; byte <= kReaderCounts; ++byte) {
    if (readers_held_ & ReaderBit(byte)) held |= 1u << byte;
  }
  if (gate_held_) held |= 1u << kGateByte;
  struct flock every {};
  every.l_type = F_WRLCK;
  every.l_whence = SEEK_SET;
  every.l_len = kLockBytes;
  while (::fcntl(fd_.Get(), F_OFD_SETLK, &every) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      ThrowErrno(EMLINK, "the lock file " + path_ +
                             " has another name as well (another file may be linked in its "
                             "place), so its number is written to a fresh file in its place, "
                             "which cannot be done while another holder holds a reader count");
    }
    if (errno != EINTR) ThrowErrno(errno, "cannot lock " + path_);
  }
  TakenForAMoment moment(fd_.Get(), ((1u << kLockBytes) - 1) & ~held);
  if (!StillNamed()) ThrowMovedWhileHeld(path_);
  // The fresh file, under a name of its own until it holds what this
  // object holds and the number.
  const std::string fresh_name = name_ + "." + std::to_string(::getpid()) + ".new";
  ::unlinkat(folder_.Get(), fresh_name.c_str(), 0);  // one left by an earlier process of this id
  FileDescriptor fresh(::openat(folder_.Get(), fresh_name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                kInstallationFileMode));
  if (!fresh.Valid()) {
    ThrowErrno(errno, "cannot make a fresh lock file beside " + path_ +
                          " (the lock file has another name as well)");
  }
  struct Unnamed {
    int folder;
    const std::string& name;
    bool renamed = false;
    ~Unnamed() {
      if (!renamed) ::unlinkat(folder, name.c_str(), 0);
    }
  } unnamed{folder_.Get(), fresh_name};
  struct stat status {};
  if (::fchmod(fresh.Get(), kInstallationFileMode) != 0 || ::fstat(fresh.Get(), &status) != 0) {
    ThrowErrno(errno, "cannot give a fresh lock file beside " + path_ + " mode 0660");
  }
  PutNumber(fresh.Get(), number, path_);
  for (int byte = 0; byte < kLockBytes; ++byte) {
    if ((held & (1u << byte)) == 0) continue;
    struct flock lock = ByteLock(F_WRLCK, byte);
    while (::fcntl(fresh.Get(), F_OFD_SETLK, &lock) != 0) {
      if (errno != EINTR) {
        ThrowErrno(errno, "cannot lock a fresh lock file beside " + path_ +
                              " (another opened it by its own name)");
      }
    }
  }
  if (::renameat(folder_.Get(), fresh_name.c_str(), folder_.Get(), name_.c_str()) != 0) {
    ThrowErrno(errno, "cannot put a fresh lock file in place of " + path_ +
                          ", which has another name as well");
  }
  unnamed.renamed = true;
  moment.Dismiss();
  // Closing the old file gives back every byte of it; the holds go on, on
  // the fresh file.
  fd_ = std::move(fresh);
  device_ = status.st_dev;
  inode_ = status.st_ino;
  if (!in_lock_folder_) GiveFolderGroup(status);
}

bool LockFile::GateHeld() {
  struct flock lock = ByteLock(F_WRLCK, kGateByte);
  // A lock of this description never conflicts with itself.
  while (::fcntl(fd_.Get(), F_OFD_GETLK, &lock) != 0) {
    if (errno != EINTR) ThrowErrno(errno, "cannot test a lock of " + path_);
  }
  return lock.l_type != F_UNLCK;
}
