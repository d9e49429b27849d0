// A rebuild that hangs past the lock server's hold silence has lost its
// statement's lock: a second rebuild takes it and publishes, and the
// first, once it goes on, publishes nothing over the newer findex.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/sharing/LockManager.h"
#include "core/StepPoints.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "tests/reliability/ReliabilityFolder.h"

using nvx_test::ChildProgram;
using nvx_test::ReliabilityFolder;

namespace {

TEST(LostLockTest, RebuildThatLostItsLockPublishesNothing) {
  ReliabilityFolder folder;
  folder.MakeTable("alpha", "ALPHA", 1, 80);
  folder.MakeTable("beta", "BETA", 1, 90);
  RegistryWrite(kSettingHeldSilence, "1");
  ChildProgram server(NVX_LOCK_SERVER, {"--port", "0"}, ChildProgram::Output::kFirstLine,
                      ChildProgram::Ending::kStop);
  ASSERT_GT(server.Port(), 0);
  RegistryWrite(kSettingLockEnabled, "1");
  RegistryWrite(kSettingLockServer, "127.0.0.1");
  RegistryWrite(kSettingLockPort, std::to_string(server.Port()));

  // The first rebuild hangs right before it publishes.
  ::setenv(step_points::kPauseAtVariable, "SaFIndex.Publish", 1);
  const pid_t first = folder.RunChild("CREATE FINDEX news ON alpha title KEY id");
  ::unsetenv(step_points::kPauseAtVariable);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, WUNTRACED), first);
  ASSERT_TRUE(WIFSTOPPED(status));

  // The second waits for the statement's lock until the server ends the
  // hung holder's session, then builds and publishes.
  ASSERT_EQ(folder.Run("CREATE FINDEX news ON beta title KEY id").number, -1);
  const std::vector<std::string> newer = folder.Words("NEWS");
  ASSERT_FALSE(newer.empty());
  EXPECT_EQ(newer.front().rfind("BETA", 0), 0u) << newer.front();

  // The first goes on: it fails, and the newer findex stays.
  ::kill(first, SIGCONT);
  EXPECT_EQ(nvx_test::Reap(first), 1);
  EXPECT_EQ(folder.Words("NEWS"), newer);
}

}  // namespace
