// The programs' command lines as a user meets them: --help on standard
// output with status 0, the servers' naming what each exit status means; a
// usage error (a wrong option, a bad address or port, a data folder that
// does not exist or is not set, a settings file that does not exist) named
// on standard error with status 2; a
// script that cannot be read says why and leaves no log. One row a case.
// The settings file is one of the test's own, empty unless the row gives
// its lines, so no default comes from elsewhere.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/wire/tests/support/Loopback.h"
#include "platform/tests/support/TempFolder.h"
#include "tools/tests/support/RunProgram.h"

namespace {

struct CommandLineCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;  // "@" stands for the test's folder
  int status;
  const char* out;  // a text standard output holds ("" for none)
  const char* err;  // a text standard error holds ("" for none)
  std::vector<std::string> settings = {};  // lines of the settings file ("@" as in args)
  bool settings_file = true;  // false: NORVEX_REGISTRY names a file that does not exist
  std::vector<std::string> environment = {};  // "NAME=value" ("@" as in args)
};

const CommandLineCase kCases[] = {
    {"ExecuteHelp", NVX_EXECUTE, {"--help"}, 0, "usage: nvxExecute -c", ""},
    {"ExecuteNoArguments", NVX_EXECUTE, {}, 2, "", "usage: nvxExecute -c"},
    {"ExecuteWrongOption", NVX_EXECUTE, {"-x", "file"}, 2, "", "usage: nvxExecute -c"},
    {"ExecuteMissingScript", NVX_EXECUTE, {"-c", "@/missing.txt"}, 1, "",
     "cannot read the script @/missing.txt: No such file or directory"},
    {"ExecuteFolderAsScript", NVX_EXECUTE, {"-c", "@"}, 1, "",
     "cannot read the script @: Is a directory"},
    {"EngineHelp", NVX_ENGINE_SERVER, {"--help"}, 0, "usage: nvxserver", ""},
    {"EngineUnknownOption", NVX_ENGINE_SERVER, {"--bogus", "1"}, 2, "",
     "nvxserver: unknown option --bogus\nusage: nvxserver"},
    {"EnginePortNotANumber", NVX_ENGINE_SERVER, {"--port", "80a"}, 2, "",
     "invalid port \"80a\": a whole number from 1 to 65535 is needed"},
    {"EnginePortTooLarge", NVX_ENGINE_SERVER, {"--port", "65536"}, 2, "", "invalid port \"65536\""},
    {"EnginePortNegative", NVX_ENGINE_SERVER, {"--port", "-1"}, 2, "", "invalid port \"-1\""},
    {"EngineMissingValue", NVX_ENGINE_SERVER, {"--port"}, 2, "", "missing value after --port"},
    {"EngineNoPortSetting", NVX_ENGINE_SERVER, {}, 2, "",
     "nvxserver: no valid port: pass --port or set client_saport"},
    {"EngineMissingDataFolder", NVX_ENGINE_SERVER, {"--port", "0", "--data", "@/none"}, 2, "",
     "nvxserver: the data folder @/none does not exist"},
    {"SyncHelp", NVX_SYNC_SERVER, {"-h"}, 0, "usage: nvxsyncserver", ""},
    {"SyncPortZeroLeading", NVX_SYNC_SERVER, {"--port", "999999"}, 2, "",
     "invalid port \"999999\""},
    {"SyncMissingDataFolder", NVX_SYNC_SERVER, {"--port", "0", "--data", "@/none"}, 2, "",
     "nvxsyncserver: the data folder @/none does not exist"},
    {"SyncFileAsDataFolder", NVX_SYNC_SERVER, {"--port", "0", "--data", "@/registry.conf"}, 2,
     "", "nvxsyncserver: the data folder @/registry.conf is not a folder"},
    {"SyncNoDataFolder", NVX_SYNC_SERVER, {"--port", "0"}, 2, "",
     "nvxsyncserver: no data folder: pass --data or set path"},
    {"LockHelp", NVX_LOCK_SERVER, {"--help"}, 0, "usage: nvxlockserver", ""},
    {"LockEmptyPort", NVX_LOCK_SERVER, {"--port", ""}, 2, "", "invalid port \"\""},
    {"LockNoPortSetting", NVX_LOCK_SERVER, {}, 2, "",
     "nvxlockserver: no valid port: pass --port or set server_syncronize_lock_port"},
    // Every server's help says what its exit statuses mean.
    {"EngineHelpNamesExitStatus", NVX_ENGINE_SERVER, {"--help"}, 0,
     "Exit status: 0 after a stop by SIGTERM or SIGINT", ""},
    {"SyncHelpNamesExitStatus", NVX_SYNC_SERVER, {"--help"}, 0, "2 for a usage error", ""},
    {"LockHelpNamesExitStatus", NVX_LOCK_SERVER, {"--help"}, 0, "1 when\nthe server cannot start",
     ""},
    // An address that is not one is a usage error, as a bad port is.
    {"EngineAddressNotIPv4", NVX_ENGINE_SERVER, {"--address", "nonsense", "--port", "0"}, 2, "",
     "nvxserver: invalid address \"nonsense\": a dotted IPv4 address such as 127.0.0.1"},
    {"SyncAddressNotIPv4", NVX_SYNC_SERVER, {"--address", "1.2.3", "--port", "0", "--data", "@"},
     2, "", "nvxsyncserver: invalid address \"1.2.3\""},
    {"LockAddressNotIPv4", NVX_LOCK_SERVER, {"--address", "localhost", "--port", "0"}, 2, "",
     "nvxlockserver: invalid address \"localhost\""},
    // No data folder at all, as nvxsyncserver says it.
    {"EngineNoDataFolder", NVX_ENGINE_SERVER, {"--port", "0"}, 2, "",
     "nvxserver: no data folder: pass --data or set path"},
    // The lock server keeps no data folder: --data is no option of it (a
    // home that cannot be made would stop it if it took the option).
    {"LockTakesNoDataFolder", NVX_LOCK_SERVER, {"--port", "0", "--data", "@"}, 2, "",
     "nvxlockserver: unknown option --data", {"home=@/missing/home"}},
    // A settings file that does not exist is named, not the first setting
    // it lacks ("no data folder"), and nothing is made (a fallback home, a
    // receive folder).
    {"EngineMissingSettingsFile", NVX_ENGINE_SERVER, {"--port", "0"}, 2, "",
     "nvxserver: the settings file @/registry.conf does not exist: the environment variable "
     "NORVEX_REGISTRY names the settings file, else it is /etc/norvex/registry.conf\n",
     {}, false},
    {"EngineMissingSettingsFileNoPort", NVX_ENGINE_SERVER, {}, 2, "",
     "nvxserver: the settings file @/registry.conf does not exist", {}, false},
    {"SyncMissingSettingsFile", NVX_SYNC_SERVER, {"--port", "0", "--data", "@"}, 2, "",
     "nvxsyncserver: the settings file @/registry.conf does not exist", {}, false},
    {"LockMissingSettingsFile", NVX_LOCK_SERVER, {"--port", "0"}, 2, "",
     "nvxlockserver: the settings file @/registry.conf does not exist", {}, false},
    {"DemoHelp", NVX_DEMO, {"--help"}, 0, "usage: nvxdemo [--sample | --corpus FILE] | --help",
     ""},
    {"DemoHelpNamesExitStatus", NVX_DEMO, {"-h"}, 0, "2 for a wrong\ncommand line", ""},
    // A package list without descriptions built an empty findex and
    // exited 0; it is refused before the demo folder is touched.
    {"DemoCorpusWithoutDescriptions", NVX_DEMO, {"--corpus", "/dev/null"}, 1, " demo\n",
     "nvxdemo: the package list /dev/null holds no package description (0 packages read): "
     "nothing to index"},
    // A package list or a demo folder that cannot serve is named with the
    // reason.
    {"DemoMissingCorpus", NVX_DEMO, {"--corpus", "@/missing"}, 1, " demo\n",
     "nvxdemo: cannot read the package list @/missing: No such file or directory\n"},
    {"DemoFolderAsCorpus", NVX_DEMO, {"--corpus", "@"}, 1, " demo\n",
     "nvxdemo: cannot read the package list @: Is a directory\n"},
    {"DemoFolderCannotBeMade", NVX_DEMO, {"--sample"}, 1,
     "The demo failed:\n  Cannot create the folder @/registry.conf/demo: Not a directory", "",
     {}, true, {"NORVEX_DEMO_DIR=@/registry.conf/demo"}},
    // The lock server has no data folder, and its help names none.
    {"LockHelpNamesNoDataFolder", NVX_LOCK_SERVER, {"--help"}, 0,
     "an invalid address\nor port), a settings file that does not exist", ""},
    {"EngineHelpNamesTheDataFolder", NVX_ENGINE_SERVER, {"--help"}, 0,
     "an invalid address\nor port, a data folder that does not exist)", ""},
};

std::string Expand(std::string text, const std::string& folder) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder);
  return text;
}

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersAsAUserExpects) {
  const CommandLineCase& c = GetParam();
  TempFolder folder;
  const std::string registry = folder / "registry.conf";
  if (c.settings_file) {
    std::ofstream settings(registry);
    for (const std::string& line : c.settings) settings << Expand(line, folder.Path()) << '\n';
  }
  const char* old = ::getenv("NORVEX_REGISTRY");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("NORVEX_REGISTRY", registry.c_str(), 1);
  std::vector<std::string> args;
  for (const std::string& variable : c.environment) args.push_back(Expand(variable, folder.Path()));
  if (!args.empty()) args.push_back(c.program);
  for (const std::string& arg : c.args) args.push_back(Expand(arg, folder.Path()));
  const nvx_test::ProgramRun run =
      nvx_test::RunProgram(c.environment.empty() ? c.program : "/usr/bin/env", args);
  if (old != nullptr) {
    ::setenv("NORVEX_REGISTRY", saved.c_str(), 1);
  } else {
    ::unsetenv("NORVEX_REGISTRY");
  }
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  const std::string out = Expand(c.out, folder.Path());
  const std::string err = Expand(c.err, folder.Path());
  EXPECT_TRUE(out.empty() ? run.out.empty() : run.out.find(out) != std::string::npos) << run.out;
  EXPECT_TRUE(err.empty() ? run.err.empty() : run.err.find(err) != std::string::npos) << run.err;
  // Nothing is left beside the script: no log of a script never read, and
  // nothing a server makes.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, c.settings_file ? std::vector<std::string>{"registry.conf"}
                                  : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLineTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that cannot read or make its key (a home folder that cannot be
// made: its place lies below a file) cannot start: the reason on standard
// error and status 1, as for an address it cannot listen on; never a
// crash.
TEST(ServerStartTest, AKeyThatCannotBeMadeIsAFailureOfItsOwn) {
  const struct {
    const char* program;
    const char* name;
  } servers[] = {{NVX_ENGINE_SERVER, "nvxserver"},
                 {NVX_SYNC_SERVER, "nvxsyncserver"},
                 {NVX_LOCK_SERVER, "nvxlockserver"}};
  for (const auto& server : servers) {
    TempFolder folder;
    const std::string registry = folder / "registry.conf";
    const std::string data = folder / "data";
    std::filesystem::create_directory(data);
    std::ofstream(registry) << "home=" << registry << "/home\npath=" << data << "\n";
    std::vector<std::string> args = {"NORVEX_REGISTRY=" + registry, server.program, "--port",
                                     "0"};
    const nvx_test::ProgramRun run = nvx_test::RunProgram("/usr/bin/env", args);
    EXPECT_EQ(run.status, 1) << server.name << " signal " << run.signal << run.err;
    EXPECT_EQ(run.err, std::string(server.name) + ": The folder " + registry +
                           "/home/Config cannot be used for the installation: cannot create "
                           "the configuration folder " +
                           registry + "/home: Not a directory (Module:STDFUN,Method:LoadServerKey)\n");
    EXPECT_EQ(run.out, "") << server.name;
  }
}

// A data folder whose way passes a folder of an account outside the
// installation (which could put another folder in the data folder's place)
// is refused by every program before it makes or changes anything: the
// reason names that folder, the status is 1, and neither the home nor the
// lock folder is made, nor anything in the data folder. The servers are
// given a port that is taken, so that one that does not refuse ends too.
TEST(ProgramStartTest, AWayThatAnOutsiderMayWriteIsRefusedBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  const CLoopbackListener taken;
  const std::string port = std::to_string(taken.Port());
  TempFolder folder;
  const std::string outside = folder / "outside";
  std::filesystem::create_directory(outside);
  ASSERT_EQ(::chown(outside.c_str(), 4242, 4242), 0);
  const std::string data = outside + "/data";
  std::filesystem::create_directory(data);
  const std::string registry = folder / "registry.conf";
  std::ofstream(registry) << "home=" << folder.Path() << "/home\npath=" << data << "\n";
  const std::string script = folder / "script.sql";
  std::ofstream(script) << "CREATE GROUP NEWS;\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } programs[] = {{"nvxserver", {NVX_ENGINE_SERVER, "--port", port}},
                  {"nvxsyncserver", {NVX_SYNC_SERVER, "--port", port}},
                  {"nvxExecute", {NVX_EXECUTE, "-c", script}},
                  {"nvxtaskrun", {NVX_TASKRUN, "--tasks", folder / "home/Tasks"}}};
  for (const auto& program : programs) {
    std::vector<std::string> args = {"NORVEX_REGISTRY=" + registry};
    args.insert(args.end(), program.args.begin(), program.args.end());
    const nvx_test::ProgramRun run = nvx_test::RunProgram("/usr/bin/env", args);
    EXPECT_EQ(run.status, 1) << program.name << " signal " << run.signal << run.err;
    EXPECT_EQ(run.err.rfind(std::string(program.name) + ": The data folder " + data +
                                " is refused: " + outside +
                                " on its way belongs to user 4242, who is outside the "
                                "installation",
                            0),
              0u)
        << program.name << ": " << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(data)) << program.name;
    EXPECT_FALSE(std::filesystem::exists(folder / "home")) << program.name;
    EXPECT_FALSE(std::filesystem::exists(outside + "/locks")) << program.name;
  }
}

// A server whose port is taken said "cannot listen on 127.0.0.1: Address
// already in use", naming no port; the synchronization server made its
// receive folder (emptying one that the server on that port used) before it
// found the port taken. Each names its port, and the data folder is left
// as it was.
TEST(ServerStartTest, ABusyPortIsNamedAndTouchesNoFolder) {
  const CLoopbackListener taken;
  const std::string port = std::to_string(taken.Port());
  for (const char* program : {NVX_ENGINE_SERVER, NVX_SYNC_SERVER, NVX_LOCK_SERVER}) {
    const std::string name = std::filesystem::path(program).filename().string();
    TempFolder folder;
    const std::string registry = folder / "registry.conf";
    const std::string data = folder / "data";
    std::filesystem::create_directory(data);
    std::ofstream(registry) << "home=" << folder.Path() << "/home\npath=" << data << "\n";
    const nvx_test::ProgramRun run = nvx_test::RunProgram(
        "/usr/bin/env", {"NORVEX_REGISTRY=" + registry, program, "--port", port});
    EXPECT_EQ(run.status, 1) << name << run.err;
    EXPECT_EQ(run.err, name + ": cannot listen on 127.0.0.1 port " + port +
                           ": Address already in use\n");
    EXPECT_TRUE(std::filesystem::is_empty(data)) << name;
  }
}

// A script whose statements all completed but whose log cannot be written:
// the warning names the log and the reason its system call gave, the exit
// status stays the statements' own (0), and no temporary file is left.
// Two causes: the log's place taken by a folder that holds a file (rename:
// EISDIR), and a folder the running account may not write (EACCES), shown
// as a second account (as root: nobody, through setpriv) or, without root,
// by taking the folder's write permission from its owner.
TEST(ExecuteLogTest, UnwritableLogIsAWarningWithTheTrueReason) {
  struct Case {
    const char* name;
    bool other_account;
    const char* reason;
  } cases[] = {
      {"folder in the log's place", false, "cannot put it in place: Is a directory"},
      {"folder of another account", true, "cannot create a file beside it: Permission denied"},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    if (c.other_account && root && ::access("/usr/bin/setpriv", X_OK) != 0) continue;
    TempFolder folder;
    const std::string registry = folder / "registry.conf";
    std::ofstream(registry).flush();
    const std::string script = folder / "nightly";
    std::ofstream(script) << "\r\n";
    std::string program = "/usr/bin/env";
    std::vector<std::string> args = {"NORVEX_REGISTRY=" + registry, NVX_EXECUTE, "-c", script};
    if (c.other_account) {
      ::chmod(folder.Path().c_str(), root ? 0755 : 0555);
      ::chmod(script.c_str(), 0644);
      ::chmod(registry.c_str(), 0644);
      if (root) {
        program = "/usr/bin/setpriv";
        args.insert(args.begin(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env"});
      }
    } else {
      std::filesystem::create_directory(script + ".log");
      std::ofstream(script + ".log/kept").flush();
    }
    const nvx_test::ProgramRun run = nvx_test::RunProgram(program, args);
    ::chmod(folder.Path().c_str(), 0755);
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.err, "nvxExecute: warning: the log " + script + ".log was not written: " +
                           c.reason + "\n")
        << c.name;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
      left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        c.other_account ? std::vector<std::string>{"nightly", "registry.conf"}
                        : std::vector<std::string>{"nightly", "nightly.log", "registry.conf"};
    EXPECT_EQ(left, expected) << c.name;
  }
}

}  // namespace
