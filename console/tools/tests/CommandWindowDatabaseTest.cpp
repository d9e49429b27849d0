// The command window's CONNECT on the object-model library and the test
// suite's own PostgreSQL, on Qt's offscreen platform: the data source's
// section of odbc.ini names its user and password, as an administrator's
// data source does.
#include "console/shell/ConsoleContext.h"
#include "console/tests/support/FakeServices.h"
#include "console/tests/support/HalmoraInstallation.h"
#include "console/tests/support/WindowProbe.h"
#include "console/tools/CommandWindow.h"
#include "core/data/tests/support/TestDatabases.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>

using namespace console;
using namespace console_test;

namespace {

struct ConnectCase {
  const char* name;
  // After "CONNECT <data source>"; "USER" stands for the data source's user.
  const char* rest;
  bool works;
  // The connection string afterwards; "<dsn>" and "<user>" stand for them
  // as typed, "<DSN>" for the data source as the statement reader takes it
  // (upper case).
  const char* connection;
  // A text the window's output ends with or, on a failure, holds.
  std::vector<const char*> output;
};

const ConnectCase kConnectCases[] = {
    // As the script runner connects: the data source's own user and password
    // (an empty user and password once overrode them, and the window said
    // only "Error connecting to data source").
    {"DataSourceAlone", "", true, "DSN=<DSN>;", {"Command completed successfully"}},
    {"UserGiven", " USER", true, "DSN=<DSN>;UID=<user>;", {"Command completed successfully"}},
    // The driver's reason, with the data source it names; not the password.
    {"WrongPassword", " USER not-the-password", false, "",
     {"ERROR EXECUTING COMMAND:\n\nCONNECT <dsn> <user> ***\n\n",
      "Connecting to the data source <DSN> failed", "password authentication failed"}},
};

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class CommandWindowConnectTest : public testing::TestWithParam<ConnectCase> {
 protected:
  void SetUp() override {
    if (nvx_test::PostgresDisabled()) GTEST_SKIP() << "NVX_NO_POSTGRES=1";
    nvx_test::UseOwnOdbcConfiguration();
    db_ = nvx_test::FreshPostgresDatabase();
  }

  // text with "<dsn>", "<DSN>" and "<user>" put in.
  QString Filled(const char* text) const {
    const QString dsn = QString::fromStdString(db_.dsn);
    return QString(text)
        .replace("<dsn>", dsn)
        .replace("<DSN>", dsn.toUpper())
        .replace("<user>", QString::fromStdString(db_.user));
  }

  nvx_test::TestDatabase db_;
};

TEST_P(CommandWindowConnectTest, ConnectsAsTheScriptRunnerDoes) {
  const ConnectCase& c = GetParam();
  CHalmoraInstallation model;
  CConsoleContext context{model, nullptr};
  CRecordingUi ui;
  CFakeDialogs dialogs{context};
  CCommandWindow window(context, dialogs, ui);
  window.Initialize();
  const QString input = QString("CONNECT ") + QString::fromStdString(db_.dsn) +
                        QString(c.rest).replace("USER", QString::fromStdString(db_.user));
  ASSERT_TRUE(window.ExecuteInput(input));
  ASSERT_FALSE(window.Running());
  const QString output = Find<QPlainTextEdit>(window, "txtOutput")->toPlainText();
  IConnection& connection = context.Connection();
  EXPECT_EQ(connection.ConnectionString().toStdString(), Filled(c.connection).toStdString());
  EXPECT_EQ(connection.APISystem()->TestDBConnection(), c.works) << output.toStdString();
  EXPECT_EQ(Find<QLabel>(window, "stbStatusBarPanel1")->text().toStdString(),
            Filled(c.works ? "DB Connection: <DSN>" : "DB Connection: [No Connection]")
                .toStdString());
  for (const char* text : c.output) {
    const QString expected = Filled(text);
    EXPECT_TRUE(c.works ? output.endsWith(expected) : output.contains(expected))
        << output.toStdString() << "\nexpected: " << expected.toStdString();
  }
  EXPECT_FALSE(output.contains("not-the-password")) << output.toStdString();
  EXPECT_TRUE(ui.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, CommandWindowConnectTest, testing::ValuesIn(kConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
