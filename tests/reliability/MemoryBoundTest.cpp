// The search listener of the engine server under clients that ask for too
// much memory: a search beyond the memory one search may hold, searches
// beyond what all searches may hold together, and result sets added up
// without Close. Each is refused with a message that names its setting,
// and the server goes on serving the other clients and the refused one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "search/GiStartPoint.h"
#include "search/ZiVuz.h"
#include "tests/reliability/ReliabilityFolder.h"

using nvx_test::ChildProgram;

namespace {

constexpr int kRows = 20000;
// Every word of the table starts with W: each prefix reads most of the
// findex, and the terms of an OR are held at once (about 5 MB).
constexpr char kGreedy[] =
    "SELECT id FROM docs WHERE [NEWS = W* OR NEWS = WO* OR NEWS = WOR* OR NEWS = WORD* OR "
    "NEWS = WORDA* OR NEWS = WORDB* OR NEWS = WORDC* OR NEWS = WORDE*]";
// Every row (about 2 MB at its peak).
constexpr char kWide[] = "SELECT id FROM docs WHERE [NEWS = W*]";

std::string OneRow(int row) {
  return "SELECT id FROM docs WHERE [NEWS = WORDA" + std::to_string(row) + "]";
}

// What a call answered: S_OK, or the error record's text.
struct Answer {
  HRESULT status;
  std::string error;
};

Answer Execute(norvex::db& search, const std::string& statement, bool add = true) {
  const HRESULT status =
      search.Execute(AnsiToWide(statement), add ? norvex::VARIANT_TRUE : norvex::VARIANT_FALSE);
  const auto record = TakeLastErrorRecord();
  return {status, record ? WideToAnsi(record->description) : ""};
}

// Whether a search for one row answers that row's key, its result closed.
bool FindsOneRow(norvex::db& search, int row) {
  std::u16string sql;
  const bool found = Execute(search, OneRow(row)).status == S_OK &&
                     search.GetSql(1, 10, &sql) == S_OK &&
                     WideToAnsi(sql).find("(" + std::to_string(row) + ")") != std::string::npos;
  return search.Close() == S_OK && found;
}

class MemoryBoundTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_.MakeTable("docs", "WORD", 1, kRows);
    ASSERT_EQ(folder_.Run("CREATE FINDEX news ON docs title KEY id PHRASES").number, -1);
    RegistryWrite("client_giport", "0");
    server_ = std::make_unique<ChildProgram>(
        NVX_ENGINE_SERVER, std::vector<std::string>{"--port", "0"},
        ChildProgram::Output::kListening, ChildProgram::Ending::kStop);
    const int port = server_->PortOf("search listening on ");
    ASSERT_GT(port, 0) << server_->FirstLine();
    RegistryWrite("client_giport", std::to_string(port));
  }

  void Connect(norvex::db& search) {
    ASSERT_EQ(search.ConnectToServer(u"127.0.0.1"), S_OK);
    ASSERT_TRUE(search.IsRemote());
  }

  nvx_test::ReliabilityFolder folder_;
  std::unique_ptr<ChildProgram> server_;
};

// A search's memory had no bound: an OR of many prefixes held every term.
TEST_F(MemoryBoundTest, SearchBeyondItsBoundFailsNamingTheSettingWhileOthersAreServed) {
  RegistryWrite(kSettingSearchMaxBytes, "1000000");
  norvex::db greedy;
  norvex::db other;
  Connect(greedy);
  Connect(other);
  std::vector<Answer> refused;
  std::thread asking([&] {
    for (int round = 0; round < 5; ++round) refused.push_back(Execute(greedy, kGreedy));
  });
  int served = 0;
  for (int row = 1; row <= 20; ++row) served += FindsOneRow(other, row) ? 1 : 0;
  asking.join();
  EXPECT_EQ(served, 20);
  for (const Answer& answer : refused) {
    EXPECT_EQ(answer.status, DISP_E_EXCEPTION);
    EXPECT_NE(answer.error.find("The memory that one search holds at once would exceed 1000000 "
                                "bytes, the limit of the setting search_max_bytes"),
              std::string::npos)
        << answer.error;
  }
  // The refused client's session goes on.
  EXPECT_TRUE(FindsOneRow(greedy, 7));
  EXPECT_TRUE(greedy.IsRemote());
}

// What one session holds (its open result set) counts against the bound
// of all searches: with room for one wide search, a second one waits for
// the first result set's Close.
TEST_F(MemoryBoundTest, AllSearchesOfTheServerShareOneBound) {
  int64_t peak = 0;
  int64_t held = 0;
  {
    CGiStartPoint alone;
    ASSERT_EQ(alone.ExecuteW(AnsiToWide(kWide).c_str(), 1), 0);
    peak = alone.Memory().PeakBytes();
    held = alone.Memory().HeldBytes();
  }
  ASSERT_GT(held, 0);
  RegistryWrite(kSettingSearchMaxBytesTotal, std::to_string(peak + held / 2));
  norvex::db holder;
  norvex::db other;
  Connect(holder);
  Connect(other);
  ASSERT_EQ(Execute(holder, kWide).status, S_OK);
  const Answer second = Execute(other, kWide);
  EXPECT_EQ(second.status, DISP_E_EXCEPTION);
  EXPECT_NE(second.error.find("The memory that all searches of the server hold would exceed " +
                              std::to_string(peak + held / 2) +
                              " bytes, the limit of the setting search_max_bytes_total"),
            std::string::npos)
      << second.error;
  EXPECT_TRUE(FindsOneRow(other, 3));
  ASSERT_EQ(holder.Close(), S_OK);
  EXPECT_EQ(Execute(other, kWide).status, S_OK);
}

// Execute with AddNewResultSet added result sets without bound when the
// client never closed.
TEST_F(MemoryBoundTest, ResultSetsAddedWithoutCloseAreBounded) {
  norvex::db adding;
  norvex::db other;
  Connect(adding);
  Connect(other);
  int accepted = 0;
  std::vector<Answer> refused;
  for (int round = 1; round <= 200; ++round) {
    const Answer answer = Execute(adding, OneRow(round));
    if (answer.status == S_OK && refused.empty()) {
      ++accepted;
    } else {
      refused.push_back(answer);
    }
  }
  EXPECT_EQ(accepted, kDefaultSearchMaxResultSets);
  ASSERT_EQ(refused.size(), 200u - kDefaultSearchMaxResultSets);
  for (const Answer& answer : refused) {
    EXPECT_EQ(answer.status, DISP_E_EXCEPTION);
    EXPECT_NE(answer.error.find("The result sets that the session holds would exceed " +
                                std::to_string(kDefaultSearchMaxResultSets) +
                                ", the limit of the setting search_max_result_sets"),
              std::string::npos)
        << answer.error;
  }
  // The result set held stays open until Close; then the session searches.
  int32_t total = 0;
  EXPECT_EQ(adding.GetTotal(&total), S_OK);
  EXPECT_EQ(total, kDefaultSearchMaxResultSets);
  EXPECT_EQ(adding.Close(), S_OK);
  EXPECT_TRUE(FindsOneRow(adding, 150));
  EXPECT_TRUE(FindsOneRow(other, 42));
}

}  // namespace
