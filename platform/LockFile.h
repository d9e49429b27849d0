// Named locks between processes: a writer lock and ten reader counts per
// lock name, standing in for a named mutex and a named semaphore of ten.
//
// What callers may rely on:
// - Each lock name has one lock file in the lock folder: the setting
//   "lock_folder" of the settings file when it is set and not empty, else
//   "locks" beside the data folder (setting "path"), inside the
//   installation. Every account of the installation reaches the same
//   locks: a missing folder is created with the data folder's group,
//   setgid, sticky and group-writable (03770; an existing group-writable
//   folder of this account is made sticky), lock files are created 0660;
//   a symbolic link in a lock file's place is removed and the file made
//   anew, never followed; a lock file with another name as well (a backup
//   by hard links, or a file that a member linked under the lock's name)
//   is locked as it is, so a lock excludes whatever names its file has or
//   gets; every lock byte counts as taken only once the name, after it was
//   taken, still leads to the file locked (else it is given back and the
//   file at the name taken); nothing is written to or changed on a file
//   of more than one name (WriteNumber puts a fresh file in its place); a
//   folder that accounts outside that group could write to (another
//   group's, or everyone's, sticky or not) or that belongs to an account
//   outside the installation is refused (LockFolderRefused) with an error
//   naming it, the reason and what to do, and so is a path to it that
//   passes a symbolic link that an account outside the installation may
//   have made, or a folder that such an account may write
//   (CheckInstallationWay). The file name is the
//   name's bytes in hexadecimal, after upper-casing with
//   the 1252 table (names that differ only in case are one lock), plus
//   ".lock". A name whose hex form would be too long for a file name is cut
//   and followed by a 64-bit hash of the whole name; should two such names
//   ever collide they share one lock, which holds off more, never less.
// - The locks are Linux open-file-description locks (fcntl F_OFD_SETLK) on
//   the lock file: the writer lock is byte 0, the reader counts are bytes 1
//   to 10; byte 11 is held while a holder waits for all reader counts, and
//   no reader takes a count then. They belong to the open lock file, not
//   to a process or thread:
//   two LockFile objects exclude each other whether they live in one
//   process or in two, and a process that ends in any way (SIGKILL
//   included) gives back everything it held, so an abandoned writer lock
//   never blocks the next writer. The descriptor is close-on-exec; a child
//   forked without exec shares it, and the locks, until both have closed it.
// - A wait is a loop of non-blocking tries with short sleeps until the time
//   given; a time-out is a return value (an empty optional), never an
//   exception. A wait of 0 ms tries once. Waiters are not served in order,
//   except that a holder waiting for all reader counts goes before readers
//   that come after it.
// - The lock files are never deleted; an empty lock file holds nothing. A
//   lock file's content is no lock's concern: the locks are byte ranges
//   that nobody reads; a publish lock's file keeps one number in it
//   (ReadNumber, WriteNumber).
// See doc/lock_file_format.md.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Beneath.h"

// A lock folder that is not a folder, or that accounts outside the
// installation's group could write to: the text names the folder, the
// reason and what to do about it.
class LockFolderRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock folder as the settings give it (not created by this call);
// throws std::system_error when they name neither it nor a data folder.
std::string LockFolder();
// Creates what is missing of folder as a lock folder (the data folder's
// group, 03770) and checks it as above; throws LockFolderRefused for a
// folder it refuses, std::system_error naming the folder when a system call
// fails. Every LockFile does this for its folder.
void PrepareLockFolder(const std::string& folder);

// Another folder that every account of the installation reaches, as the
// lock folder is: what names it in errors, setting (may be empty) the
// setting that could name another one, mode the mode it is made with (the
// data folder's group; setgid so that what is made in it takes that group).
// adopt_own: a folder of this account with another group or mode gets the
// installation's group and mode (one made before it was shared), where the
// account may give it that group, unless others may write to it or it is
// sticky (a system folder, never one made for the installation); this
// account's own regular files in it get that group as well and none of
// others' access: read and write for the group when every account writes
// in the folder (mode group-writable), else the owner's read access, but
// for private_file (when not empty) and the temporary names "<it>.<tag>"
// that it is written under, which stay the owner's alone (files
// of other accounts, links and folders stay as they are); with
// files_each_use, this account's files are handed over at a folder's first
// use in each process (and again once the folder has changed since, as
// when a file is copied in), not only when the folder itself is adopted (a
// small folder whose files the other accounts read, such as Config with
// the server key copied in). A folder is handed over once per process and
// state: a use that finds it as this process left it changes nothing.
// Such a folder lies in the installation's home: a home of this account
// that the group cannot pass through gains the group's passage and nothing
// else (the installation's group and g+x; never read for the group, nor a
// change to others' access) where the account may give it that group, but
// for the account's login folder (its home in the user database) and a
// home that carries a group that is neither the account's own nor the
// installation's (another installation's), which are never changed (the
// other accounts' refusal names the folder and an administrator's
// command); and one that this account cannot use is refused with the
// reason. A folder of this account (and a file of it) that carries a group
// that is neither the account's own nor the installation's is another
// installation's, one home being named in the settings of two: it is left
// as it is, and a warning on standard error names it and says that one
// home serves one installation. Every change is made on the folder or file
// that was examined, through its open descriptor.
struct SharedFolder {
  std::string_view what;
  std::string_view setting;
  unsigned mode = 0;
  bool adopt_own = false;
  std::string_view private_file = {};
  bool files_each_use = false;
};
// The key of saved connections in home's Config: its owner's alone.
inline constexpr char kSavedConnectionKeyName[] = "norvex.key";
// The folders that the programs make for the installation under its home,
// each with the group's access that the guide names: Config, which the
// group passes through to read what each key file lets it (0750), and the
// folders where every account writes (02770). Keep in step with the
// guide's section on sharing an installation.
inline constexpr SharedFolder kHomeConfigFolder{"configuration folder", "", 0750, true,
                                                kSavedConnectionKeyName, true};
inline constexpr SharedFolder kHomeLogFolder{"log folder", "", 02770, true};
inline constexpr SharedFolder kHomeReplicationFolder{"replication folder", "", 02770, true};
inline constexpr SharedFolder kHomeTasksFolder{"tasks folder", "", 02770, true};
// Creates what is missing of path (a folder; trailing "/" ignored) as kind
// says and checks it as a lock folder is checked; throws as
// PrepareLockFolder. The path (a relative one from "/", through the
// working folder's way) is walked one folder at a time (FolderWalk in
// Beneath.h): a link on the way is followed where an account of the
// installation made it, else refused (LockFolderRefused, naming the
// link), and so is a folder on the way that an account outside the
// installation may write, before anything is made below it, and a data
// folder of the settings whose way is such (CheckInstallationWay). The
// installation's group is that of the data folder that the walk to it
// opened, never read again by its path.
void PrepareSharedFolder(const std::string& path, const SharedFolder& kind);
// Refuses (LockFolderRefused, naming the folder on the way, the reason and
// what to do) a folder of the installation, what names it ("home", "data
// folder", "lock folder") and setting the setting that names it, whose way
// from "/" (a relative one through the working folder's way) passes a
// folder that an account outside the installation may write, and so
// rename what lies below it: one that belongs to such an account, one
// that every account may write and that is not sticky (/tmp is sticky),
// or one that a group other than the installation's, with an account
// outside the installation, may write and that is not sticky.
//
// Who is inside is fixed before any way is judged, by what no account
// outside can change: root, this account, the installation's owner (the
// owner of the settings file; where root owns that file, the data folder's
// owner where only root and that owner can have put the data folder where
// it is, else root; without a settings file, this account) and the
// members of the installation's group, the group of the data folder that
// the walk to it opened. A data folder of an account other than that owner
// or root counts only where it is of the data folder's group with the
// owner; any other is refused, and so is a settings file whose way an
// outsider may write.
//
// A symbolic link on the way is followed where an account of the
// installation made it (the folder it stands in being a level of the way,
// judged as the others): the data kept on another disk and linked in.
// The folder itself is judged alike, and refused when every account may
// write to it, sticky or not. Where the walk stops early, the refusal
// names the level and why: a level this account may not pass (with the
// command that lets the installation's group pass, giving no folder to
// another account) and a link it does not follow (a level that does not
// exist is the folder not made yet). Nothing is made or changed. The data
// folder of the settings, which says what the installation is, is checked
// first (and refused alike). A way found sound is not walked again in the
// process, and the user and group databases are asked about each account
// and group once per process.
void CheckInstallationWay(const std::string& folder, std::string_view what,
                          std::string_view setting);
// The home and the lock folder of the settings and the data folder
// (data_folder, else the settings'), each checked by CheckInstallationWay:
// what each program checks before it makes or changes anything of them.
void CheckInstallationWays(const std::string& data_folder = {});
// Whether the programs of the owner of a folder of kind (standing as
// folder) give the file name in it (standing as file) the installation's
// group and the group's read access when one of them next starts and uses
// the folder: a regular file of the folder's owner, readable by that owner
// and not kind's private file, in a folder that they adopt.
bool HandedOverAtNextStart(const struct stat& folder, const struct stat& file,
                           std::string_view name, const SharedFolder& kind);
// How a folder (or file) stands, for a message that says why it cannot be
// used: "it belongs to user <uid> and group <name (number)>, mode <octal>".
std::string FolderStanding(const struct stat& status);
// Why this account cannot reach path when a folder on its way is closed to
// it: "this account may not pass through <folder> (<how it stands>)", then
// what lets the installation's group pass through that folder without
// listing it (an administrator's command for an account's login folder,
// which the programs never change). Empty when path can be examined or
// fails for another reason.
std::string ClosedPassage(const std::string& path);
// The installation's group (the data folder's, as the walk to it found
// it, else this process's) as chgrp takes it: its name, or its number where the group database does
// not know it.
std::string InstallationGroupArgument();
// The lock file's path for lock_name in folder.
std::string LockFilePath(const std::string& folder, std::string_view lock_name);

class LockFile;

// For a path that this process may not reach: when the process is not of
// the installation's group (that of the nearest folder of path's way that
// it can see), " as the account <name>, which is not of the installation's
// group <group> (… usermod -aG <group> <name>, then log in again)"; else
// empty. A lock file that cannot be opened says the same.
std::string NotOfTheInstallationsGroup(const std::string& path);

// The number (LockFile::ReadNumber) of the file name in the open folder
// while another holder holds its writer lock: what that holder wrote there
// (a synchronization server its process id). Empty when there is no plain
// file by that name (a link is not followed), nobody holds its writer lock,
// or it cannot be read. Opens it read-only and changes nothing.
std::optional<std::uint64_t> WriterHoldersNumber(int folder, std::string_view name);

// Holds the writer lock of one LockFile; gives it back when released or
// destroyed. Borrows the LockFile, which must outlive it. Movable.
class WriterLockHold {
 public:
  WriterLockHold(WriterLockHold&& other) noexcept;
  WriterLockHold& operator=(WriterLockHold&& other) noexcept;
  WriterLockHold(const WriterLockHold&) = delete;
  WriterLockHold& operator=(const WriterLockHold&) = delete;
  ~WriterLockHold();
  void Release() noexcept;

 private:
  friend class LockFile;
  explicit WriterLockHold(LockFile& file) : file_(&file) {}
  LockFile* file_;
};

// Holds one or more reader counts of one LockFile; gives them back when
// released or destroyed. Borrows the LockFile, which must outlive it.
// Movable.
class ReaderLockHold {
 public:
  ReaderLockHold(ReaderLockHold&& other) noexcept;
  ReaderLockHold& operator=(ReaderLockHold&& other) noexcept;
  ReaderLockHold(const ReaderLockHold&) = delete;
  ReaderLockHold& operator=(const ReaderLockHold&) = delete;
  ~ReaderLockHold();
  int Count() const;
  void Release() noexcept;

 private:
  friend class LockFile;
  ReaderLockHold(LockFile& file, std::uint16_t counts) : file_(&file), counts_(counts) {}
  LockFile* file_;
  std::uint16_t counts_;  // bit k set: reader byte k held (k = 1..10)
};

// LockFile owns the open lock file of one lock name and so every lock taken
// through it: closing it (the destructor) gives them all back. Holders name
// what is held and give it back earlier. One thread at a time; objects in
// other threads or processes compete as separate lock holders. The
// constructor throws std::system_error, naming the folder or the lock
// file and the reason, when the folder is refused or the folder or the file
// cannot be created or opened; a failing lock call (other than "held by someone
// else") throws std::system_error; taking the writer lock twice through one
// LockFile throws std::logic_error.
class LockFile {
 public:
  static constexpr int kReaderCounts = 10;

  explicit LockFile(std::string_view lock_name, const std::string& folder = LockFolder());
  // The lock file of one place rather than of a lock name: the file name
  // in the open folder, whose path shown_folder gives for messages. The
  // folder is no lock folder and is neither checked nor changed; the file
  // is opened relative to the folder's descriptor (which is duplicated)
  // without following a link (a link in its place is removed and the file
  // made anew, as above), and one of this account that has one name gets
  // 0660 and the folder's group, whatever the umask, on that descriptor. Throws std::system_error naming the file, with how it
  // stands when this account may not open it or remove it, or when it
  // cannot be given that group and mode.
  LockFile(int folder, std::string_view name, const std::string& shown_folder);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string& Path() const { return path_; }
  bool HoldsWriter() const { return writer_held_; }
  // Reader counts held through this object, 0 to 10.
  int ReaderCountsHeld() const;

  // The writer lock, waiting up to timeout; empty when it stayed taken.
  std::optional<WriterLockHold> LockWriter(std::chrono::milliseconds timeout);
  // One free reader count, waiting up to timeout; empty when all ten stayed
  // taken (or another holder waited for all of them). A count this object
  // already holds is never taken twice.
  std::optional<ReaderLockHold> LockReader(std::chrono::milliseconds timeout);
  // Every reader count this object does not hold yet, one after the other,
  // waiting up to timeout for each, while new readers wait (byte 11). Empty
  // when one wait ran out; the counts taken before it have been given back.
  std::optional<ReaderLockHold> LockAllReaders(std::chrono::milliseconds timeout_each);

  // The number the file carries: its first 8 bytes, little-endian, 0 when
  // the file is shorter (a file made before it carried one). Only the holder
  // of the writer lock writes it (std::logic_error otherwise); a publish
  // lock's file keeps the generation of its item in it
  // (core/sharing/PublishLock.h), which only that holder reads, and a
  // synchronization server's `.receive.lock` the holder's process id
  // (tools/nvxsyncserver.cpp). A file with more than one name is never
  // written: a fresh file carrying the number, holding every byte that this
  // object holds, is renamed into the name's place, while this object holds
  // every lock byte of the old one (so no other holder has any; one that
  // holds a reader count makes it fail, EMLINK); the holds go on, on the
  // fresh file, and holders of the old file find the name moved on at
  // their next lock. Both throw std::system_error naming the file when the
  // file cannot be read or written; a write that fails leaves the old
  // number.
  std::uint64_t ReadNumber() const;
  void WriteNumber(std::uint64_t number);

 private:
  friend class WriterLockHold;
  friend class ReaderLockHold;

  // Opens the file at the name (OpenLockFileAt in LockFile.cpp) in place
  // of the one open; nothing of the old one may be held.
  void Open();
  // A file of this account in a folder other than the lock folder gets the
  // folder's group and mode 0660 where it has one name (see the second
  // constructor); status is the open file's.
  void GiveFolderGroup(const struct stat& status);
  // Whether the name leads to the file open here (not following a link).
  bool StillNamed() const;
  // The number, on a fresh file that takes the name's place holding what
  // this object holds (see WriteNumber).
  void ReplaceAtName(std::uint64_t number);
  // One non-blocking try for byte; false when another holder has it. A
  // byte taken on a file that the name no longer leads to is given back and
  // the file at the name opened and tried instead, where this object holds
  // nothing else; where it does, std::system_error (ESTALE): the file was
  // removed or renamed by hand while held.
  bool TryByte(int byte);
  bool WaitForByte(int byte, std::chrono::steady_clock::time_point deadline);
  // Whether another holder waits for all reader counts.
  bool GateHeld();
  void ReleaseByte(int byte) noexcept;
  void ReleaseReaders(std::uint16_t counts) noexcept;

  std::string path_;
  std::string name_;          // the file's name in folder_
  std::string shown_folder_;  // folder_ for messages
  bool in_lock_folder_;       // the first constructor's: a lock folder's file
  FileDescriptor folder_;     // the folder, O_PATH
  FileDescriptor fd_;         // the lock file
  dev_t device_ = 0;          // the open file's identity
  ino_t inode_ = 0;
  bool gate_held_ = false;    // byte 11, while LockAllReaders runs
  bool writer_held_ = false;
  std::uint16_t readers_held_ = 0;  // bit k: reader byte k (k = 1..10)
};
