#include "console/shell/ExecutionState.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace console;

namespace {

// One statement's events as the main window receives them; each step is
// S start, F failed start, P<n> percent, D done ok, d done failed, E error.
struct StateCase {
  const char* name;
  const char* steps;
  const char* status;
  bool bar_visible;
  int bar_value;
  bool link;
  int refreshes;  // successful Done calls that asked for a refresh
  int boxes;      // error boxes to show
};
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

const StateCase kStateCases[] = {
    {"Idle", "", "Status: Ready", false, 0, false, 0, 0},
    {"Started", "S", "Status: Executing Command...", false, 0, true, 0, 0},
    {"Running", "S P40", "Status: Executing Command...", true, 40, true, 0, 0},
    {"DoneAtFirstTickNoBar", "S D", "Status: Command Completed Successfully", false, 0, false, 1, 0},
    {"DoneAfterProgress", "S P10 P90 D", "Status: Command Completed Successfully", false, 0, false, 1, 0},
    {"ErrorThenDone", "S P30 E d", "Status: Command Completed With Errors", false, 0, false, 0, 1},
    {"ErrorKeepsLinkUntilDone", "S E", "Status: Command Completed With Errors", false, 0, true, 0, 1},
    {"FailedStartDropsLink", "S F", "Status: Command Completed With Errors", false, 0, false, 0, 0},
    {"EventsAfterFailedStartIgnored", "S F P50 E d D", "Status: Command Completed With Errors",
     false, 0, false, 0, 0},
    {"SecondDoneIgnored", "S D D", "Status: Command Completed Successfully", false, 0, false, 1, 0},
    {"NextStatementAfterFailure", "S E d S P20", "Status: Executing Command...", true, 20, true, 0, 1},
};

class ExecutionStateTest : public testing::TestWithParam<StateCase> {};

TEST_P(ExecutionStateTest, FollowsTheStatement) {
  const StateCase& c = GetParam();
  CExecutionState state;
  int refreshes = 0;
  int boxes = 0;
  for (const QString& step : QString(c.steps).split(' ', Qt::SkipEmptyParts)) {
    switch (step[0].toLatin1()) {
      case 'S': state.Start(); break;
      case 'F': state.StartFailed(); break;
      case 'P': state.PercentDone(step.mid(1).toInt()); break;
      case 'D': refreshes += state.Done(true) ? 1 : 0; break;
      case 'd': refreshes += state.Done(false) ? 1 : 0; break;
      case 'E': boxes += state.Error("engine failed", "CREATE FINDEX X").isEmpty() ? 0 : 1; break;
    }
  }
  EXPECT_EQ(state.StatusText().toStdString(), c.status);
  EXPECT_EQ(state.ProgressVisible(), c.bar_visible);
  EXPECT_EQ(state.ProgressValue(), c.bar_value);
  EXPECT_EQ(state.LinkSet(), c.link);
  EXPECT_EQ(refreshes, c.refreshes);
  EXPECT_EQ(boxes, c.boxes);
}

INSTANTIATE_TEST_SUITE_P(Statements, ExecutionStateTest, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExecutionStateErrorTest, BoxNamesCommandAndMessageWithPasswordsMasked) {
  const struct {
    const char* message;
    const char* command;
    const char* box;
  } cases[] = {
      {"Login failed for PWD=hunter2;", "SET CONNECTIONSTRING \"DSN=x;PWD=hunter2;\"",
       "ERROR EXECUTING COMMAND:\r\n\r\nSET CONNECTIONSTRING \"DSN=x;PWD=***;\"\r\n\r\n"
       "Login failed for PWD=***;"},
      {"bad password=hunter2", "UPDATE FINDEX A", 
       "ERROR EXECUTING COMMAND:\r\n\r\nUPDATE FINDEX A\r\n\r\nbad password=***"},
      {"no", "SET CONNECTIONSTRING \"DSN=x;Pwd={hun;ter}}2};UID=u\"",
       "ERROR EXECUTING COMMAND:\r\n\r\nSET CONNECTIONSTRING \"DSN=x;Pwd=***;UID=u\"\r\n\r\nno"},
      {"Login failed", "CONNECT pg user hunter2",
       "ERROR EXECUTING COMMAND:\r\n\r\nCONNECT pg user ***\r\n\r\nLogin failed"},
  };
  for (const auto& c : cases) {
    CExecutionState state;
    state.Start();
    const QString text = state.Error(c.message, c.command);
    EXPECT_EQ(text.toStdString(), c.box);
    EXPECT_FALSE(text.contains("hunter") || text.contains("ter}")) << text.toStdString();
  }
}

}  // namespace
