/*
 * Finds, writes and removes the record files that mark an item of a data folder's group as a
 * replica, each one holding a builder name. The functions ending in At work on a data folder that
 * is already open and reach the record through OpenBeneath relative to it. BuilderOf and Forget
 * open the data folder from settings first and read a missing folder as no record.
 * RefuseLocalChange builds on BuilderOf and throws whenever a record exists. A missing file or
 * folder means "no record", while any other failure throws CReplicaRecordException naming the
 * record's shown path.
 */
#include "core/sharing/ReplicaRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/GlobalDefs.h"
#include "core/STDFUN.h"
#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace replica_record {
namespace {

// The longest builder name a record holds.
constexpr size_t kMaxBuilder = 1024;

// Upper-cases the item name and appends the kind's extension, so "news" as a findex gives
// "NEWS.findex" and every spelling of a name meets the same record.
std::string RecordName(Kind kind, const std::string& name) {
  return AnsiUpper(name) + (kind == Kind::kFindex ? ".findex" : ".order");
}

// The record's path relative to the data folder, used only in messages; BuilderAt and ForgetAt
// build the same path themselves for opening.
std::string Shown(const std::string& group, Kind kind, const std::string& name) {
  return std::string(kReplicaFolderName) + "/" + AnsiUpper(group) + "/" + RecordName(kind, name);
}

// The data folder of settings, open; invalid when there is none (which
// holds no replica); throws when it cannot be opened otherwise.
FileDescriptor OpenDataFolder(const CGlobalDefs& settings, const char* method) {
  CStr folder;
  CSTDFUN::GetDataPath(settings, folder, patFullDataPath);
  // A null path text becomes an empty path, which the open below then fails on.
  const std::string path = folder.Text() ? folder.Text() : "";
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // ENOENT means there is no data folder, which is returned as an invalid descriptor so that
  // callers report no record; any other failure throws.
  if (!fd.Valid() && errno != ENOENT) {
    throw CReplicaRecordException("The data folder %S cannot be opened", method, nullptr, path);
  }
  return fd;
}

}  // namespace

std::optional<std::string> BuilderAt(int data_folder, const std::string& group, Kind kind,
                                     const std::string& name) {
  const std::string relative = std::string(kReplicaFolderName) + "/" + AnsiUpper(group) + "/" +
                               RecordName(kind, name);
  const FileDescriptor file = OpenBeneath(data_folder, relative, O_RDONLY);
  if (!file.Valid()) {
    // A missing record means the item is no replica; any other open failure throws rather than
    // reading as "no replica".
    if (errno == ENOENT) return std::nullopt;
    throw CReplicaRecordException("The replica record %S cannot be read", "BuilderAt", nullptr,
                                  Shown(group, kind, name));
  }
  std::string text;
  try {
    text = ReadAll(file, relative);
  } catch (const std::system_error&) {
    // A read failure is reported with the record's shown path, not the system error text.
    throw CReplicaRecordException("The replica record %S cannot be read", "BuilderAt", nullptr,
                                  Shown(group, kind, name));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are stripped first, then the text is cut to kMaxBuilder bytes, the same
  // limit RecordAt writes with.
  if (text.size() > kMaxBuilder) text.resize(kMaxBuilder);
  // A record with no builder text still marks a replica, so it yields a placeholder builder
  // instead of nullopt.
  return text.empty() ? std::string("another installation") : text;
}

void RecordAt(int data_folder, const struct stat& data_status, const std::string& group,
              Kind kind, const std::string& name, const std::string& builder) {
  PathEntry entry;
  // Starts from a new descriptor of the data folder itself, so that entry.folder owns a descriptor
  // the loop can replace as it walks down.
  entry.folder = FileDescriptor(::openat(data_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Walks into the replica folder and then the upper-cased group folder, making each one that is
  // missing with the data folder's status.
  for (const std::string& folder : {std::string(kReplicaFolderName), AnsiUpper(group)}) {
    FileDescriptor next = OpenBeneath(entry.folder.Get(), folder, O_RDONLY | O_DIRECTORY);
    if (!next.Valid() && errno == ENOENT) {
      MadeFolder made = MakeInstallationFolder(entry.folder.Get(), folder, data_status);
      // When the make did not itself make the folder, the folder is opened again, so one that
      // exists by then is still used; if that open fails, the check below throws.
      next = made.status == MadeFolder::Status::kMade
                 ? std::move(made.folder)
                 : OpenBeneath(entry.folder.Get(), folder, O_RDONLY | O_DIRECTORY);
    }
    if (!next.Valid()) {
      throw CReplicaRecordException("The replica record %S cannot be written", "RecordAt",
                                    nullptr, Shown(group, kind, name));
    }
    entry.folder = std::move(next);
  }
  entry.name = RecordName(kind, name);
  entry.path = Shown(group, kind, name);
  try {
    // The builder is cut to kMaxBuilder bytes and ends in a line end, which BuilderAt strips
    // again; ReplaceEntry puts it in place of any record already there.
    ReplaceEntry(entry, builder.substr(0, kMaxBuilder) + "\n", kInstallationFileMode);
  } catch (const std::system_error& failure) {
    throw CReplicaRecordException("The replica record %S cannot be written: %S", "RecordAt",
                                  nullptr, entry.path, std::string(failure.what()));
  }
}

void ForgetAt(int data_folder, const std::string& group, Kind kind, const std::string& name) {
  const std::string relative = std::string(kReplicaFolderName) + "/" + AnsiUpper(group);
  const FileDescriptor folder = OpenBeneath(data_folder, relative, O_RDONLY | O_DIRECTORY);
  // With no group folder there is no record to remove.
  if (!folder.Valid()) return;
  // A record that is already gone is no failure, so forgetting twice is harmless.
  if (::unlinkat(folder.Get(), RecordName(kind, name).c_str(), 0) != 0 && errno != ENOENT) {
    throw CReplicaRecordException("The replica record %S cannot be removed", "ForgetAt", nullptr,
                                  Shown(group, kind, name));
  }
}

std::optional<std::string> BuilderOf(const CGlobalDefs& settings, Kind kind,
                                     const std::string& name) {
  const FileDescriptor data = OpenDataFolder(settings, "BuilderOf");
  if (!data.Valid()) return std::nullopt;
  // A null group text is taken as the empty group.
  return BuilderAt(data.Get(), settings.Group.Text() ? settings.Group.Text() : "", kind, name);
}

void Forget(const CGlobalDefs& settings, Kind kind, const std::string& name) {
  const FileDescriptor data = OpenDataFolder(settings, "Forget");
  if (!data.Valid()) return;
  ForgetAt(data.Get(), settings.Group.Text() ? settings.Group.Text() : "", kind, name);
}

void RefuseLocalChange(const CGlobalDefs& settings, Kind kind, const std::string& name,
                       std::string_view method) {
  // Any record throws, even one with empty builder text, naming the item upper-cased and its
  // builder.
  if (const auto builder = BuilderOf(settings, kind, name)) {
    throw CReplicaRecordException("%S is a replica of %S; update it on its builder", method,
                                  nullptr, AnsiUpper(name), *builder);
  }
}

}  // namespace replica_record
