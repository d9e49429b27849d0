// The layouts of a shared installation, each run by the real programs as
// the accounts that use it: what must run runs, and what must be refused
// is refused before anything is written, with a message that names the
// level where the walk stopped and why and never tells root to give a
// folder to an account other than its owner or root.
//
// Accounts (existing ones of every Debian system, so that the user and
// group databases know them): the installation's owner sync (4) and a
// member nobody (65534), both of the group nogroup (65534), which is the
// installation's; an outsider daemon (1); a group bin (2) with an account
// outside the installation. The children run through setpriv with their
// account's groups. Needs root.
//
// The table is data: a layout that a later rule strands fails here. With
// NVX_WAY_PROGRAMS set to another build's tools folder, the same table
// runs that build's programs (every run is printed, so that two builds'
// tables can be compared).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Beneath.h"
#include "tools/DemoSetup.h"
#include "tools/tests/support/DemoFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOwner = 4;           // sync
constexpr uid_t kMember = 65534;      // nobody
constexpr gid_t kGroup = 65534;       // nogroup, both accounts' own group
constexpr uid_t kOutsider = 1;        // daemon
constexpr gid_t kOutsidersGroup = 1;  // daemon
constexpr gid_t kOtherGroup = 2;      // bin, whose account bin is outside

std::string Programs() {
  const char* other = std::getenv("NVX_WAY_PROGRAMS");
  return other != nullptr && *other != '\0' ? other : fs::path(NVX_EXECUTE).parent_path().string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Own(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
  if (!fs::is_symlink(fs::symlink_status(path))) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

// Makes the folder (with what is missing above it as root's 0755) and
// gives it owner, group and mode.
void Folder(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  fs::path above = fs::path(path).parent_path();
  std::vector<fs::path> missing;
  while (!fs::exists(fs::symlink_status(above))) {
    missing.push_back(above);
    above = above.parent_path();
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    fs::create_directory(*made);
    Own(made->string(), 0, 0, 0755);
  }
  fs::create_directory(path);
  Own(path, owner, group, mode);
}

// Where a layout puts the installation's three folders and its settings
// (paths as the settings name them; cwd: the working folder of the runs,
// for settings that name them relatively).
struct CPlaces {
  std::string settings;
  std::string home, data, locks;
  std::string data_made;  // where the data folder really is
  std::string cwd = "/";
};

// The guide's installation below folder: the settings file, home (0750,
// Config, Log, Tasks, the runner's log), the data folder with the group
// PUBLIC and the lock folder, all of owner and the installation's group,
// the data folder at data_made when given (linked in from data).
CPlaces MakeInstallation(const std::string& folder, uid_t owner,
                         const std::string& data_made = {}) {
  CPlaces places;
  places.settings = folder + "/registry.conf";
  places.home = folder + "/home";
  places.data = folder + "/data";
  places.locks = folder + "/locks";
  places.data_made = data_made.empty() ? places.data : data_made;
  Folder(places.home, owner, kGroup, 0750);
  Folder(places.home + "/Config", owner, kGroup, 0750);
  Folder(places.home + "/Log", owner, kGroup, 02770);
  Folder(places.home + "/Tasks", owner, kGroup, 02770);
  std::ofstream(places.home + "/nvxtaskrun.log").close();
  Own(places.home + "/nvxtaskrun.log", owner, kGroup, 0660);
  Folder(places.data_made, owner, kGroup, 02770);
  for (const char* sub : {"", "/Config", "/WorkData", "/DataStore", "/Indexes", "/Orders",
                          "/Repositories", "/Definitions", "/Queries", "/Converters"}) {
    Folder(places.data_made + "/PUBLIC" + sub, owner, kGroup, 02770);
  }
  Folder(places.locks, owner, kGroup, 02770);
  return places;
}

// The engine server's listeners on ports the system chooses.
constexpr char kServerSettings[] = "client_giport=0\nclient_keport=0\nclient_drport=0\n";

void WriteSettings(const CPlaces& places, uid_t owner) {
  std::ofstream(places.settings) << "home=" << places.home << "\npath=" << places.data
                                 << "\nlock_folder=" << places.locks << "\n" << kServerSettings;
  Own(places.settings, owner, owner == 0 ? 0 : kGroup, 0644);
}

// What an account's run must give: run, or be refused with every text of
// refusal in its message; a refused nvxtaskrun says so in the runner's log
// where the way to it is sound (logged), else in the system log.
struct CExpected {
  bool runs = true;
  std::vector<std::string> refusal;
  bool logged = false;
  // false: the programs start, and the statements that need the data
  // folder fail naming it (a folder that does not exist yet is no way's
  // fault); nvxtaskrun runs.
  bool refused_at_start = true;
};

struct CLayout {
  const char* name;
  // Makes the layout below the folder given; returns its places.
  std::function<CPlaces(const std::string&)> make;
  CExpected owner;
  CExpected member;
};

CExpected Runs() { return {}; }
CExpected Refused(std::vector<std::string> texts, bool logged = false) {
  return {false, std::move(texts), logged};
}

// The guide's installation in a folder of its owner below a root's folder
// (the settings file in it, or in a folder of its own that every account
// passes).
CPlaces OwnersFolder(const std::string& t, mode_t mode = 0755, gid_t group = kGroup,
                     bool settings_apart = false) {
  Folder(t + "/srv", 0, 0, 0755);
  Folder(t + "/srv/norvex", kOwner, group, mode);
  CPlaces places = MakeInstallation(t + "/srv/norvex", kOwner);
  if (settings_apart) {
    Folder(t + "/etc", 0, 0, 0755);
    places.settings = t + "/etc/norvex.conf";
  }
  WriteSettings(places, kOwner);
  return places;
}

// The guide's installation in a folder of its owner (0755) inside the
// folder above, which is made with owner, group and mode.
CPlaces InstallationIn(const std::string& above, uid_t owner, gid_t group, mode_t mode) {
  Folder(above, owner, group, mode);
  Folder(above + "/norvex", kOwner, kGroup, 0755);
  CPlaces places = MakeInstallation(above + "/norvex", kOwner);
  WriteSettings(places, kOwner);
  return places;
}

// The guide's installation in a group-writable folder of its owner, its
// data folder kept in <t>/disks/big (made with disk_mode) and linked in by
// the owner.
CPlaces DataOnAnotherDisk(const std::string& t, mode_t disk_mode) {
  Folder(t + "/disks/big", 0, 0, disk_mode);
  Folder(t + "/srv", 0, 0, 0755);
  Folder(t + "/srv/norvex", kOwner, kGroup, 02775);
  CPlaces places = MakeInstallation(t + "/srv/norvex", kOwner, t + "/disks/big/norvex-data");
  fs::create_directory_symlink(places.data_made, places.data);
  Own(places.data, kOwner, kGroup, 0);
  WriteSettings(places, kOwner);
  return places;
}

const std::vector<CLayout>& Layouts() {
  static const std::vector<CLayout> layouts = {
      {"guide: the owner's folder below root's /srv",
       [](const std::string& t) { return OwnersFolder(t); }, Runs(), Runs()},
      {"the owner's folder 0710 of the installation's group",
       [](const std::string& t) { return OwnersFolder(t, 0710); }, Runs(), Runs()},
      {"everything root's below root's /srv",
       [](const std::string& t) {
         Folder(t + "/srv", 0, 0, 0755);
         Folder(t + "/srv/norvex", 0, 0, 0755);
         CPlaces places = MakeInstallation(t + "/srv/norvex", 0);
         WriteSettings(places, 0);
         // Root made the engine server's key too, for the group to read.
         const std::string key = places.home + "/Config/server.key";
         std::ofstream(key) << std::string(32, 'k');
         Own(key, 0, kGroup, 0640);
         return places;
       },
       Runs(), Runs()},
      {"a setgid folder of the installation's group, group-writable, on the way",
       [](const std::string& t) { return InstallationIn(t + "/srv/shared", 0, kGroup, 02775); },
       Runs(), Runs()},
      {"a root-made link to the installation's folder",
       [](const std::string& t) {
         Folder(t + "/real", 0, 0, 0755);
         Folder(t + "/real/norvex", kOwner, kGroup, 0755);
         Folder(t + "/srv", 0, 0, 0755);
         fs::create_directory_symlink(t + "/real/norvex", t + "/srv/norvex");
         CPlaces places = MakeInstallation(t + "/srv/norvex", kOwner);
         WriteSettings(places, kOwner);
         return places;
       },
       Runs(), Runs()},
      {"a sticky folder that every account writes on the way",
       [](const std::string& t) { return InstallationIn(t + "/tmp", 0, 0, 01777); },
       Runs(), Runs()},
      {"a member's folder on the way",
       [](const std::string& t) {
         return InstallationIn(t + "/srv/member", kMember, kGroup, 0755);
       },
       Runs(), Runs()},
      {"the data kept on another disk, linked into a group-writable installation folder",
       [](const std::string& t) { return DataOnAnotherDisk(t, 0755); }, Runs(), Runs()},
      // The level behind the link is named where it is, so that its remedy
      // reaches it and not the data folder that the link leads to.
      {"the data kept on another disk in a folder that every account writes",
       [](const std::string& t) { return DataOnAnotherDisk(t, 0777); },
       Refused({"/disks/big on its way may be written by every account", "/disks/big)"}),
       Refused({"/disks/big on its way may be written by every account", "/disks/big)"})},
      {"the guide's layout named relatively from /srv",
       [](const std::string& t) {
         CPlaces places = OwnersFolder(t);
         std::ofstream(places.settings) << "home=norvex/home\npath=norvex/data\n"
                                        << "lock_folder=norvex/locks\n" << kServerSettings;
         places.cwd = t + "/srv";
         return places;
       },
       Runs(), Runs()},
      {"an outsider's own data folder below its folder",
       [](const std::string& t) {
         Folder(t + "/a", 0, 0, 0755);
         CPlaces places = MakeInstallation(t + "/a", kOwner);
         fs::remove_all(places.data);
         Folder(t + "/a/d", kOutsider, kOutsidersGroup, 0755);
         places.data = places.data_made = t + "/a/d/data";
         Folder(places.data, kOutsider, kOutsidersGroup, 03777);
         for (const char* sub : {"/PUBLIC", "/PUBLIC/Config", "/PUBLIC/WorkData",
                                 "/PUBLIC/DataStore", "/PUBLIC/Indexes"}) {
           Folder(places.data + sub, kOutsider, kOutsidersGroup, 03777);
         }
         WriteSettings(places, kOwner);
         return places;
       },
       Refused({"/a/d/data is refused: it belongs to user 1, who is neither the installation's "
                "owner (user 4"}),
       Refused({"/a/d/data is refused: it belongs to user 1, who is neither the installation's "
                "owner (user 4"})},
      {"another group's folder root:bin 2775 on the way",
       [](const std::string& t) {
         return InstallationIn(t + "/srv/other", 0, kOtherGroup, 02775);
       },
       Refused({"/srv/other on its way may be written by group bin (2)", "chmod g-w"}),
       Refused({"/srv/other on its way may be written by group bin (2)", "chmod g-w"})},
      {"another group's folder named relatively from inside it",
       [](const std::string& t) {
         CPlaces places = InstallationIn(t + "/srv/other", 0, kOtherGroup, 02775);
         std::ofstream(places.settings) << "home=home\npath=data\nlock_folder=locks\n"
                                        << kServerSettings;
         places.cwd = t + "/srv/other/norvex";
         return places;
       },
       Refused({"/srv/other on its way may be written by group bin (2)"}),
       Refused({"/srv/other on its way may be written by group bin (2)"})},
      {"the settings file in an outsider's folder",
       [](const std::string& t) {
         CPlaces places = OwnersFolder(t);
         Folder(t + "/outsiders", kOutsider, kOutsidersGroup, 0755);
         places.settings = t + "/outsiders/norvex.conf";
         WriteSettings(places, kOwner);
         return places;
       },
       Refused({"The settings file ", "/outsiders on its way belongs to user 1, who is outside"}),
       Refused({"The settings file ", "/outsiders on its way belongs to user 1, who is outside"})},
      {"the owner's folder 0750 that the member may not pass",
       [](const std::string& t) { return OwnersFolder(t, 0750, 0, true); }, Runs(),
       Refused({"this account may not pass through", "/srv/norvex (it belongs to user 4",
                "chmod g=x"})},
      {"a data folder named with a wrong case",
       [](const std::string& t) {
         CPlaces places = OwnersFolder(t);
         places.data = fs::path(places.data).parent_path() / "Data";
         WriteSettings(places, kOwner);
         return places;
       },
       {false, {"/srv/norvex/Data/", "does not exist"}, false, false},
       {false, {"/srv/norvex/Data/", "does not exist"}, false, false}},
      {"a link of an outsider on the way to the data folder",
       [](const std::string& t) {
         Folder(t + "/elsewhere", kOwner, kGroup, 0755);
         CPlaces places = OwnersFolder(t);
         fs::rename(places.data, t + "/elsewhere/data");
         fs::create_directory_symlink(t + "/elsewhere/data", places.data);
         Own(places.data, kOutsider, kOutsidersGroup, 0);
         places.data_made = t + "/elsewhere/data";
         return places;
       },
       Refused({"/srv/norvex/data on its way is a symbolic link of user 1, who is outside"}),
       Refused({"/srv/norvex/data on its way is a symbolic link of user 1, who is outside"})},
  };
  return layouts;
}

class WayLayoutTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the programs as other accounts";
    PrepareDemoInstall(demo_.Layout(), FindSqliteDriver());
    SystemLog();
    // The data source's database, its folder and the ODBC files are every
    // account's to read.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(demo_.Layout().database.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE DOCS (ID integer primary key, BODY varchar(100));";
    for (int id = 1; id <= 20; ++id) {
      sql += "INSERT INTO DOCS VALUES (" + std::to_string(id) + ", '" +
             (id % 2 == 0 ? "brown fox" : "lazy dog") + "');";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    for (fs::path path = demo_.Layout().database; path != "/"; path = path.parent_path()) {
      if (path.string().size() < demo_.Root().size()) break;
      ::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644);
    }
    for (const std::string& path : {demo_.Layout().odbc_folder, demo_.Layout().odbc_ini,
                                    demo_.Layout().odbcinst_ini}) {
      ::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644);
    }
    ::chmod(demo_.Root().c_str(), 0755);
    ::chmod((demo_.Root() + "/demo").c_str(), 0755);
  }

  // Runs program (a path) as account, in cwd, with the installation's
  // settings and the data source in its environment and nothing else;
  // with thrown_away, under the guide's crontab line (output to
  // /dev/null, an empty environment), in a mount namespace of its own
  // whose /dev/log (the system log) is the test's socket (SystemLog);
  // stop_once_said as RunProgram takes it.
  nvx_test::ProgramRun RunAs(uid_t account, const CPlaces& places, const std::string& program,
                             const std::vector<std::string>& args, bool thrown_away = false,
                             std::string_view stop_once_said = {}) {
    std::string line = "cd '" + places.cwd + "' && exec ";
    if (thrown_away) {
      line += "/usr/bin/unshare --mount --propagation private /bin/sh -c 'mount -t tmpfs -o "
              "mode=0755 tmpfs /dev && mknod -m 666 /dev/null c 1 3 && touch /dev/log && mount "
              "--bind \"$0\" /dev/log && exec \"$@\" >/dev/null 2>&1' '" + SystemLogPath() + "'";
    }
    line += " env -i";
    if (!thrown_away) {
      line += " NORVEX_REGISTRY='" + places.settings + "' ODBCSYSINI='" +
              demo_.Layout().odbc_folder + "' ODBCINI='" + demo_.Layout().odbc_ini + "'";
    }
    line += " /usr/bin/setpriv --reuid=" + std::to_string(account) + " --regid=" +
            std::to_string(kGroup) + " --init-groups '" + program + "'";
    for (const std::string& arg : args) line += " '" + arg + "'";
    return nvx_test::RunProgram("/bin/sh", {"-c", line}, stop_once_said);
  }

  // The socket that stands for the system log of the runs with output
  // thrown away, and what was sent to it since the last call.
  std::string SystemLogPath() const { return demo_.Root() + "/log.socket"; }
  std::string SystemLog() {
    if (!system_log_.Valid()) {
      system_log_ = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", SystemLogPath().c_str());
      EXPECT_EQ(::bind(system_log_.Get(), reinterpret_cast<const sockaddr*>(&address),
                       sizeof address),
                0);
      ::chmod(SystemLogPath().c_str(), 0666);
      return {};
    }
    std::string said;
    char line[4096];
    ssize_t got = 0;
    while ((got = ::recv(system_log_.Get(), line, sizeof line, MSG_DONTWAIT)) > 0) {
      said.append(line, static_cast<size_t>(got)) += '\n';
    }
    return said;
  }

  nvx_test::ProgramRun Execute(uid_t account, const CPlaces& places, const std::string& script) {
    // In a folder of the account, where nvxExecute writes the script's log.
    const std::string folder = demo_.Root() + "/scripts-" + std::to_string(account);
    fs::create_directory(folder);
    Own(folder, account, kGroup, 0700);
    const std::string path = folder + "/script.txt";
    std::ofstream(path) << script;
    Own(path, account, kGroup, 0600);
    return RunAs(account, places, Programs() + "/nvxExecute", {"-c", path});
  }

  nvx_test::DemoFolder demo_;
  FileDescriptor system_log_;
};

// The files below folder (not the folders), sorted.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(
           folder, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_directory()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// No refusal tells root to give a folder to an account other than root
// (the owner's folder, even a login folder, to a web server's account).
void ExpectNoChownToAnAccount(const std::string& said) {
  for (size_t at = said.find("chown "); at != std::string::npos;
       at = said.find("chown ", at + 1)) {
    EXPECT_EQ(said.compare(at, 11, "chown root "), 0) << said;
  }
}

TEST_F(WayLayoutTest, EveryLayoutRunsWhatItMustAndRefusesWhatItMust) {
  int layout_no = 0;
  for (const CLayout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    const std::string t = demo_.Root() + "/layout" + std::to_string(++layout_no);
    Folder(t, 0, 0, 0755);
    const CPlaces places = layout.make(t);
    if (HasFatalFailure()) return;
    // The script files of the runs lie in the demo folder, which the
    // settings file's way does not pass.
    const std::string connect = std::string("CONNECT ") + kDemoDataSource + "\n";
    for (const auto& [account, expected] : {std::pair{kOwner, layout.owner},
                                            std::pair{kMember, layout.member}}) {
      const std::string who = account == kOwner ? "owner" : "member";
      const std::vector<std::string> files_before = FilesIn(places.data_made);
      const nvx_test::ProgramRun build = Execute(
          account, places, connect + "CREATE FINDEX K" + who + " ON DOCS BODY KEY ID REBUILD\n");
      const nvx_test::ProgramRun search =
          Execute(account, places,
                  connect + "SELECT COUNT(*) AS N FROM DOCS WHERE [K" + who + " = brown]\n");
      // The engine server starts (and is stopped once it listens, however
      // long that takes on a loaded machine), or is refused before it
      // listens.
      const nvx_test::ProgramRun server =
          RunAs(account, places, Programs() + "/nvxserver", {"--port", "0"}, false,
                "listening on");
      const bool listened = server.out.find("listening on") != std::string::npos;
      const std::string log = places.home + "/nvxtaskrun.log";
      const std::string log_before = ReadAll(log);
      const nvx_test::ProgramRun runner =
          RunAs(account, places, Programs() + "/nvxtaskrun",
                {"--tasks", places.home + "/Tasks", "--registry", places.settings,
                 "--odbcsysini", demo_.Layout().odbc_folder, "--odbcini",
                 demo_.Layout().odbc_ini},
                true);
      const std::string logged = ReadAll(log).substr(std::min(log_before.size(),
                                                              ReadAll(log).size()));
      const std::string system_logged = SystemLog();
      std::printf("layout | %s | %s | build %d | search %d | server %s | nvxtaskrun %d | %s\n",
                  layout.name, who.c_str(), build.status, search.status,
                  listened ? "listened" : std::to_string(server.status).c_str(), runner.status,
                  (build.err.empty() ? search.err : build.err).substr(0, 300).c_str());
      SCOPED_TRACE(who);
      if (expected.runs) {
        EXPECT_EQ(build.status, 0) << build.out << build.err;
        EXPECT_EQ(search.status, 0) << search.out << search.err;
        EXPECT_NE(search.out.find("\n10\n"), std::string::npos) << search.out << search.err;
        EXPECT_TRUE(listened) << server.out << server.err;
        EXPECT_EQ(runner.status, 0);
        continue;
      }
      EXPECT_FALSE(listened) << server.out;
      EXPECT_NE(server.status, 0) << server.err;
      for (const nvx_test::ProgramRun* run : {&build, &search}) {
        EXPECT_EQ(run->status, 1) << run->out << run->err;
        for (const std::string& text : expected.refusal) {
          EXPECT_NE(run->err.find(text), std::string::npos) << text << "\n" << run->err;
        }
        ExpectNoChownToAnAccount(run->err);
      }
      if (!expected.refused_at_start) {
        EXPECT_NE(server.err.find("/srv/norvex/Data does not exist"), std::string::npos)
            << server.err;
        EXPECT_EQ(runner.status, 0);
        EXPECT_EQ(FilesIn(places.data_made), files_before);
        continue;
      }
      for (const std::string& text : expected.refusal) {
        EXPECT_NE(server.err.find(text), std::string::npos) << text << "\n" << server.err;
      }
      EXPECT_EQ(runner.status, 1);
      const std::string& where = expected.logged ? logged : system_logged;
      EXPECT_NE(where.find("nvxtaskrun refused to start: "), std::string::npos) << where;
      for (const std::string& text : expected.refusal) {
        EXPECT_NE(where.find(text), std::string::npos) << text << "\n" << where;
      }
      if (!expected.logged) {
        EXPECT_NE(system_logged.find("nvxtaskrun["), std::string::npos) << system_logged;
      }
      // Nothing was written in the data folder: no findex, no work file.
      EXPECT_EQ(FilesIn(places.data_made), files_before);
    }
  }
}

}  // namespace
