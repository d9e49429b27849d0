#include "tools/DemoSetup.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/GlobalDefs.h"
#include "core/sharing/ReplicaLag.h"
#include "core/STDFUN.h"
#include "platform/CodePage.h"
#include "platform/LockFile.h"
#include "platform/Registry.h"
#include "tools/DefaultRules.h"

namespace {

namespace fs = std::filesystem;

// Makes path and the folders above it; a failure names the folder and the
// reason its system call gave.
void MakeFolder(const std::string& path) {
  std::error_code failure;
  fs::create_directories(path, failure);
  if (!failure && !fs::is_directory(path, failure) && !failure) {
    failure = std::make_error_code(std::errc::not_a_directory);
  }
  if (failure) {
    throw CDemoSetupException("Cannot create the folder %S: %S", "PrepareDemoInstall", nullptr,
                              path, failure.message());
  }
}

// Writes text to path under a temporary name with mode 0600, then renames.
void WritePrivateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const auto refuse = [&path](int error) {
    throw CDemoSetupException("Cannot write the file %S: %S", "PrepareDemoInstall", nullptr, path,
                              std::generic_category().message(error));
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) refuse(errno);
  const ssize_t written = ::write(fd, text.data(), text.size());
  int error = written < 0 ? errno : 0;
  if (written >= 0 && written != ssize_t(text.size())) error = ENOSPC;
  if (error == 0 && (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)) error = errno;
  ::close(fd);
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    refuse(error);
  }
}

// Writes a default rule file as the engine reads it (UTF-16LE with its
// byte-order mark), unless the administrator has one already.
void WriteDefaultRules(const std::string& path, const char* text) {
  if (fs::exists(path)) return;
  const std::u16string wide = u"\uFEFF" + Utf8ToWide(text);
  std::string bytes;
  for (char16_t c : wide) {
    bytes += char(c & 0xFF);
    bytes += char(c >> 8);
  }
  WritePrivateFile(path, bytes);
}

}  // namespace

CDemoLayout DemoLayout(const std::string& root) {
  CDemoLayout layout;
  layout.root = root;
  layout.registry = root + "/registry.conf";
  layout.home = root + "/home/";
  layout.data = root + "/data/";
  layout.locks = root + "/locks";
  layout.odbc_folder = root + "/odbc";
  layout.odbcinst_ini = layout.odbc_folder + "/odbcinst.ini";
  layout.odbc_ini = layout.odbc_folder + "/odbc.ini";
  layout.database = root + "/corpus.db";
  return layout;
}

std::string DefaultDemoFolder() {
  const char* chosen = ::getenv("NORVEX_DEMO_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    throw CDemoSetupException("Neither NORVEX_DEMO_DIR nor HOME is set", "DefaultDemoFolder",
                              nullptr);
  }
  return std::string(home) + "/.local/share/norvex-demo";
}

std::string FindSqliteDriver() {
  for (const char* pattern : {"/usr/lib/*/odbc/libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so",
                              "/usr/lib64/odbc/libsqlite3odbc.so"}) {
    glob_t found{};
    const bool any = ::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    const std::string path = any ? found.gl_pathv[0] : "";
    ::globfree(&found);
    if (any) return path;
  }
  throw CDemoSetupException(
      "The SQLite ODBC driver libsqlite3odbc.so is missing: install the Debian package "
      "libsqliteodbc",
      "FindSqliteDriver", nullptr);
}

void PrepareDemoInstall(const CDemoLayout& layout, const std::string& sqlite_driver) {
  for (const std::string& folder :
       {layout.root, layout.home, layout.data, layout.odbc_folder}) {
    MakeFolder(folder);
  }
  ::setenv("NORVEX_REGISTRY", layout.registry.c_str(), 1);
  ::setenv("ODBCSYSINI", layout.odbc_folder.c_str(), 1);
  ::setenv("ODBCINI", layout.odbc_ini.c_str(), 1);
  try {
    RegistryWrite("home", layout.home);
    RegistryWrite("path", layout.data);
    RegistryWrite("lock_folder", layout.locks);
  } catch (const std::exception& failure) {
    throw CDemoSetupException("Cannot write the settings file %S: %S", "PrepareDemoInstall",
                              nullptr, layout.registry, std::string(failure.what()));
  }
  // Made as every process of the installation expects it (the data
  // folder's group, setgid), whatever the umask.
  try {
    PrepareLockFolder(layout.locks);
  } catch (const std::exception& failure) {
    throw CDemoSetupException("Cannot prepare the lock folder %S: %S", "PrepareDemoInstall",
                              nullptr, layout.locks, std::string(failure.what()));
  }
  // The replication notes' folder is the installation's in the same way.
  try {
    replica_lag::PreparedFolder();
  } catch (CException& failure) {
    throw CDemoSetupException("Cannot prepare the replication folder: %S", "PrepareDemoInstall",
                              nullptr, WideToAnsi(failure.GetErrorString(100)));
  }

  // Every folder kind of the default group and of the home folder; those
  // of home that the installation's accounts share get its group.
  CGlobalDefs settings;
  for (int kind = patFullDataPath; kind <= patFullPathCollectors; ++kind) {
    CStr folder;
    CSTDFUN::GetPath(settings, folder, kind);
    const SharedFolder* shared = kind == patFullPathNorvexConfig ? &kHomeConfigFolder
                                 : kind == patFullPathLog        ? &kHomeLogFolder
                                 : kind == patFullPathTasks      ? &kHomeTasksFolder
                                                                 : nullptr;
    if (shared == nullptr) {
      MakeFolder(folder.Text());
      continue;
    }
    try {
      PrepareSharedFolder(folder.Text(), *shared);
    } catch (const std::exception& failure) {
      throw CDemoSetupException("Cannot prepare the folder %S: %S", "PrepareDemoInstall",
                                nullptr, std::string(folder.Text()), std::string(failure.what()));
    }
  }

  // The product's default rule files: in home's Config, where the rule
  // editor offers them, and in the group's, where they are in force.
  for (const int kind : {patFullPathNorvexConfig, patFullPathConfig}) {
    CStr config;
    CSTDFUN::GetPath(settings, config, kind);
    WriteDefaultRules(std::string(config.Text()) + "sound.txt", kDefaultSoundRules);
    WriteDefaultRules(std::string(config.Text()) + "stops.txt", kDefaultStopWords);
  }

  // The driver stays loaded once used, so that leak checkers can still name
  // it when the process ends. It is declared under the demo's name and under
  // the name that database files and the default data store connect with.
  const std::string driver = "]\nDriver=" + sqlite_driver + "\nDontDLClose=1\n";
  WritePrivateFile(layout.odbcinst_ini, std::string("[") + kDemoDriver + driver + "\n[" +
                                            kFileDriver + driver);
  // StepAPI=1: the driver steps through a result row by row instead of
  // holding all of it, so a build's memory does not grow with the table.
  WritePrivateFile(layout.odbc_ini, std::string("[") + kDemoDataSource + "]\nDriver=" +
                                        kDemoDriver + "\nDatabase=" + layout.database +
                                        "\nTimeout=10000\nStepAPI=1\n");
}

std::string DemoConnectionString() { return std::string("DSN=") + kDemoDataSource + ";"; }
