// Fake engine objects for the object model's tests, registered under the
// engines' ProgIDs: each call is written to one shared log as
// "<Kind><n>.<Method>(<arguments>)", n counting the objects of a kind from
// 1 in creation order ("Kestrin1.setuser(Public)"); a method named in
// `failing` ("Sarnic.SetGroup") fails with an error record; the command
// object's progress and the search object's results come from the script
// below. One thread; Reset() before each test.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nvx_test {

struct FakeEngineScript {
  // Calls made, in order.
  std::vector<std::string> log;
  // Methods that fail, "<Kind>.<Method>" with Kind Sarnic, Norvex, Kestrin
  // or Dravel.
  std::set<std::string> failing;
  // The command object's answers to GetProgress and GetErrorNumber, one
  // pair per poll; the last pair repeats.
  std::deque<std::pair<int32_t, int32_t>> progress{{100, 0}};
  // The same for the n-th command object (from 1), which then answers from
  // its own script instead.
  std::map<int, std::deque<std::pair<int32_t, int32_t>>> progress_of;
  std::u16string error_message = u"the build failed";
  // The search object's answers.
  int32_t total = 0;
  int32_t num = 0;
  int32_t max_score = 0;
  std::u16string sql;
  // GetPath answers.
  std::u16string home = u"/opt/norvex/";
  // The system object's lists (GetAllGroups, GetAllFindexes, GetAllFiles,
  // GetAllDSNAndDrivers) as their texts.
  std::u16string groups;
  std::u16string findexes;
  std::u16string orders;
  std::u16string data_sources;
  // GetFindexInfo and GetOrderInfo answers by kind; a kind not listed
  // answers info_default.
  std::map<int32_t, std::u16string> info;
  std::u16string info_default;
  // The command object's GetSavedItem answers (ISavedItem). Unset, they
  // follow the info answers as the engine's do: the connection of kind 35
  // when kind 71 says yes, the display name of kind 47, the SELECT of kind
  // 36 when kind 49 says yes, else "SELECT * FROM " and kind 1.
  std::optional<std::u16string> saved_connection;
  std::optional<std::u16string> saved_select;
};

FakeEngineScript& FakeEngines();

// Registers the fakes under "Sarnic.db", "Norvex.db", "Kestrin.db" and
// "Dravel.db" and
// resets the script and the object counters.
void RegisterFakeEngines();

// The log entries that start with prefix, in order.
std::vector<std::string> LogOf(const std::string& prefix);

}  // namespace nvx_test
