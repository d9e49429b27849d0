#include "console/shell/ExecutionState.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <vector>

using namespace console;

namespace {

// The events of the statements the main window started, as it receives
// them; each step is S start, F failed start, P<n> percent, D done ok,
// d done failed, E error, followed by ":<statement>" (default "A").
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
    // Two statements at once: each end is its own, and the status stays
    // "Executing" until the last one has ended.
    {"LaterEndsFirstWhileTheFirstRuns", "S S:B P10 D:B", "Status: Executing Command...", true, 10,
     true, 1, 0},
    {"FirstFailsAfterTheSecondSucceeded", "S S:B D:B P50 E d",
     "Status: Command Completed With Errors", false, 0, false, 1, 1},
    {"FailureBesideARunningStatementKeepsBar", "S S:B P30 E d",
     "Status: Executing Command...", true, 30, true, 0, 1},
    {"SuccessAfterAFailureEndsWithErrors", "S S:B E d D:B",
     "Status: Command Completed With Errors", false, 0, false, 1, 1},
    {"FailedStartBesideARunningStatement", "S S:B F:B D", "Status: Command Completed With Errors",
     false, 0, false, 1, 0},
    {"OtherWindowsStatementsIgnored", "S E:X d:X D:X", "Status: Executing Command...", false, 0,
     true, 0, 0},
    {"SameTextTwiceEndsTwice", "S S D", "Status: Executing Command...", false, 0, true, 1, 0},
};

class ExecutionStateTest : public testing::TestWithParam<StateCase> {};

TEST_P(ExecutionStateTest, FollowsTheStatements) {
  const StateCase& c = GetParam();
  CExecutionState state;
  int refreshes = 0;
  int boxes = 0;
  for (const QString& step : QString(c.steps).split(' ', Qt::SkipEmptyParts)) {
    const QString statement = step.contains(':') ? step.section(':', 1) : QString("A");
    switch (step[0].toLatin1()) {
      case 'S': state.Start(statement); break;
      case 'F': state.StartFailed(statement); break;
      case 'P': state.PercentDone(step.mid(1).toInt()); break;
      case 'D': refreshes += state.Done(true, statement) ? 1 : 0; break;
      case 'd': refreshes += state.Done(false, statement) ? 1 : 0; break;
      case 'E': boxes += state.Error("engine failed", statement).isEmpty() ? 0 : 1; break;
    }
  }
  EXPECT_EQ(state.StatusText().toStdString(), c.status);
  EXPECT_EQ(state.Progress().visible, c.bar_visible);
  EXPECT_EQ(state.Progress().value, c.bar_value);
  EXPECT_EQ(state.LinkSet(), c.link);
  EXPECT_EQ(refreshes, c.refreshes);
  EXPECT_EQ(boxes, c.boxes);
}

INSTANTIATE_TEST_SUITE_P(Statements, ExecutionStateTest, testing::ValuesIn(kStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The bar follows the percentages; while one comes again (a build reading
// rows whose number it does not know) the bar is busy, until one moves.
TEST(ProgressViewTest, BusyWhileThePercentageStandsStill) {
  const struct {
    std::vector<int> percents;
    bool busy;
    int value;
  } cases[] = {
      {{}, false, 0},         {{5}, false, 5},          {{5, 5}, true, 5},
      {{5, 5, 5}, true, 5},   {{5, 5, 9}, false, 9},    {{5, 9, 9}, true, 9},
      {{0, 0}, true, 0},      {{14, 15, 20}, false, 20},
  };
  for (const auto& c : cases) {
    CProgressView view;
    for (int percent : c.percents) view.PercentDone(percent);
    EXPECT_EQ(view.busy, c.busy) << c.percents.size();
    EXPECT_EQ(view.value, c.value);
    EXPECT_EQ(view.visible, !c.percents.empty());
    view.Hide();
    EXPECT_FALSE(view.visible || view.busy);
  }
}

// Another window's run makes the status busy while this one waits for
// nothing; afterwards the status is what it was.
TEST(ExecutionStateOtherWindowTest, BusyWhileAnotherWindowRuns) {
  CExecutionState state;
  state.SetOtherWindowBusy(true);
  EXPECT_EQ(state.StatusText(), kStatusExecuting);
  state.SetOtherWindowBusy(false);
  EXPECT_EQ(state.StatusText(), kStatusReady);
  state.Start("A");
  state.Error("engine failed", "A");
  state.Done(false, "A");
  state.SetOtherWindowBusy(true);
  EXPECT_EQ(state.StatusText(), kStatusExecuting);
  state.SetOtherWindowBusy(false);
  EXPECT_EQ(state.StatusText(), kStatusFailed);
}

// The statement is masked by the statement reader; the message is the
// engine's own, shown as it comes (no word of it is taken for a password).
TEST(ExecutionStateErrorTest, BoxNamesCommandWithPasswordsMaskedAndMessageAsItCame) {
  const struct {
    const char* message;
    const char* command;
    const char* box;
  } cases[] = {
      {"Login failed", "SET CONNECTIONSTRING \"DSN=x;PWD=hunter2;\"",
       "ERROR EXECUTING COMMAND:\r\n\r\nSET CONNECTIONSTRING \"DSN=x;PWD=***;\"\r\n\r\n"
       "Login failed"},
      {"cannot connect socket). Its files are sent again; the password is wrong",
       "UPDATE FINDEX A",
       "ERROR EXECUTING COMMAND:\r\n\r\nUPDATE FINDEX A\r\n\r\ncannot connect socket). Its "
       "files are sent again; the password is wrong"},
      {"no", "SET CONNECTIONSTRING \"DSN=x;Pwd={hun;ter}}2};UID=u\"",
       "ERROR EXECUTING COMMAND:\r\n\r\nSET CONNECTIONSTRING \"DSN=x;Pwd=***;UID=u\"\r\n\r\nno"},
      {"Login failed", "CONNECT pg user hunter2",
       "ERROR EXECUTING COMMAND:\r\n\r\nCONNECT pg user ***\r\n\r\nLogin failed"},
  };
  for (const auto& c : cases) {
    CExecutionState state;
    state.Start(c.command);
    const QString text = state.Error(c.message, c.command);
    EXPECT_EQ(text.toStdString(), c.box);
    EXPECT_FALSE(text.contains("hunter") || text.contains("ter}")) << text.toStdString();
  }
}

}  // namespace
