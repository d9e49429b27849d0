// A replica under load, end to end: the builder (in this process, on the
// installation of the test) builds a findex and an order from SQLite and
// replicates them to nvxsyncserver, whose data folder a search server
// (nvxserver's search listener) serves; searches run in a loop on that
// search server meanwhile. A proxy between the builder and nvxsyncserver
// holds each connection for a while before it passes it on, as a slow
// network would: a findex or order replicated by several requests leaves
// the replica half replaced that long, which a reader then meets.
// Flex data handed in on the builder (in this process) goes to the same
// replica, and the builder's writers and searches go on while the
// synchronization server is stopped or gone.
//
// The replica has a settings file of its own (its data folder and lock
// folder, the same home and so the same server key); both of its servers
// run on it, as they would on a second machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builder/db.h"
#include "core/wire/ECComClient.h"
#include "core/data/ItemConnection.h"
#include "core/GlobalDefs.h"
#include "core/sharing/ReplicaLag.h"
#include "core/STDFUN.h"
#include "core/data/VadudDatabase.h"
#include "core/tests/support/InstallFolder.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/tests/support/StoppedChild.h"
#include "core/tests/support/Thrown.h"
#include "core/data/tests/support/TestDatabases.h"
#include "flexdata/DrFIndex.h"
#include "flexdata/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "system/db.h"
#include "tools/ReplicaRetry.h"
#include "tools/tests/support/RunProgram.h"

namespace fs = std::filesystem;
using nvx_test::ChildProgram;

namespace {

// CDelayingProxy accepts connections on loopback and joins each, after a
// delay, to a target port on loopback; bytes pass both ways until either
// side closes. The target may change between connections. Owns its
// listener and one thread per connection; the destructor waits for them.
class CDelayingProxy {
 public:
  CDelayingProxy(int target_port, std::chrono::milliseconds delay)
      : target_port_(target_port), delay_(delay), acceptor_([this] { Accept(); }) {}
  CDelayingProxy(const CDelayingProxy&) = delete;
  CDelayingProxy& operator=(const CDelayingProxy&) = delete;
  ~CDelayingProxy() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
  }

  int Port() const { return listener_.Port(); }
  void SetTarget(int port) { target_port_ = port; }
  void SetDelay(std::chrono::milliseconds delay) { delay_ = delay; }
  // The connections accepted so far: each is one try of the server.
  int Connections() const { return accepted_; }

 private:
  void Accept() {
    while (!stop_) {
      const int client = listener_.Accept(100);
      if (client < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, client] { Pass(client); });
    }
  }

  void Pass(int client) {
    std::this_thread::sleep_for(delay_.load());
    CRawConnection server(target_port_);
    char bytes[16384];
    pollfd ends[2] = {{client, POLLIN, 0}, {server.Socket(), POLLIN, 0}};
    bool open = server.Connected();
    while (open && !stop_) {
      if (::poll(ends, 2, 100) <= 0) continue;
      for (int from = 0; from < 2 && open; ++from) {
        if (ends[from].revents == 0) continue;
        const ssize_t got = ::recv(ends[from].fd, bytes, sizeof bytes, 0);
        open = got > 0 && ::send(ends[1 - from].fd, bytes, static_cast<size_t>(got),
                                 MSG_NOSIGNAL) == got;
      }
    }
    ::close(client);
  }

  CLoopbackListener listener_;
  std::atomic<int> target_port_;
  std::atomic<std::chrono::milliseconds> delay_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> connections_;  // only the acceptor adds to it
  std::thread acceptor_;
};

// The searches that a reader of the replica repeats: two words of the
// findex WORDS, and all rows of the findex FIXED (built once) in the
// order of the order PEOPLE.
struct Search {
  const char16_t* statement;
  const char16_t* order_by;  // nullptr: none
};

const Search kSearches[] = {
    {u"SELECT ID FROM DOCS WHERE [WORDS = 'ALPHA']", nullptr},
    {u"SELECT ID FROM DOCS WHERE [WORDS = 'BETA']", nullptr},
    {u"SELECT ID FROM FIXED WHERE [FIXED = 'ALL']", u"PEOPLE.NAME"},
};
constexpr size_t kSearchCount = std::size(kSearches);
constexpr int kRows = 20;

// The keys a search finds, or its failure.
std::string Answer(norvex::db& search, const Search& wanted) {
  HRESULT status = search.Execute(wanted.statement);
  if (!Failed(status) && wanted.order_by != nullptr) status = search.OrderBy(wanted.order_by);
  std::u16string keys;
  if (!Failed(status)) status = search.GetRawKeyString(1, 100, 0, &keys);
  if (Failed(status)) return "failed: " + nvx_test::ErrorDescription(status);
  return WideToAnsi(keys);
}

// The answer of a search on the replica's search server.
std::string ReplicaAnswer(const Search& wanted) {
  norvex::db search;
  const HRESULT status = search.ConnectToServer(u"127.0.0.1");
  if (Failed(status)) return "not connected: " + nvx_test::ErrorDescription(status);
  return Answer(search, wanted);
}

// Whether a failed answer says that the item does not exist and nothing
// else: each of its lines does.
bool OnlyMissing(const std::string& answer) {
  std::istringstream lines(answer);
  bool any = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line == "\r") continue;
    if (line.find(" does not exist (Path: ") == std::string::npos) return false;
    any = true;
  }
  return any;
}

// The notes that a folder holds, by name.
std::vector<std::string> NotesIn(const std::string& folder) {
  std::vector<std::string> notes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".note") notes.push_back(entry.path().string());
  }
  std::sort(notes.begin(), notes.end());
  return notes;
}

class ReplicaTest : public testing::Test {
 protected:
  void SetUp() override {
    local_.MakeGroup("PUBLIC");
    fs::create_directories(local_.Data() + "PUBLIC/Orders");
    RegistryWrite("lock_folder", local_.Root() + "/locks");
    const std::string replica = local_.Root() + "/replica/";
    replica_data_ = replica + "data/";
    for (const char* sub : {"Config", "Indexes", "Orders"}) {
      fs::create_directories(replica_data_ + "PUBLIC/" + sub);
    }
    replica_settings_ = replica + "registry.conf";
    std::ofstream(replica_settings_) << "home=" << local_.Home() << "\npath=" << replica_data_
                                     << "\nlock_folder=" << replica << "locks\nclient_giport=0\n";

    database_ = nvx_test::FreshSqliteDatabase();
    nvx_test::RunSql(database_,
                     "create table docs (id integer, body varchar(20), name varchar(20), "
                     "num integer)");
    nvx_test::RunSql(database_, "create table fixed (id integer, body varchar(20))");
    for (int id = 1; id <= kRows; ++id) {
      nvx_test::RunSql(database_, "insert into fixed values (" + std::to_string(id) + ", 'all')");
    }

    StartSyncServer("");
    proxy_ = std::make_unique<CDelayingProxy>(sync_->Port(), std::chrono::milliseconds(100));
    RegistryWrite(kSettingSyncEnabled, "1");
    RegistryWrite(kSettingSyncServer, "127.0.0.1");
    RegistryWrite(kSettingSyncPort, std::to_string(proxy_->Port()));
    // Statements try the server at every call: these tests bring it back
    // and expect the next statement to send.
    RegistryWrite(replica_lag::kSettingReplicaRetryInterval, "0");
    search_ = OnReplica([] {
      return std::make_unique<ChildProgram>(NVX_ENGINE_SERVER,
                                            std::vector<std::string>{"--port", "0"},
                                            ChildProgram::Output::kFirstLine);
    });
    ASSERT_EQ(search_->FirstLine().rfind("search listening on ", 0), 0u) << search_->FirstLine();
    RegistryWrite("client_giport", std::to_string(search_->Port()));
    Expect(S_OK, Run(u"CREATE FINDEX FIXED ON fixed body KEY id"));
  }

  // Adds a failure naming the call's error when status is not wanted.
  static void Expect(HRESULT wanted, HRESULT status) {
    EXPECT_EQ(status, wanted) << nvx_test::ErrorDescription(status);
  }

  // What start makes, started with the replica's settings file (and with
  // NVX_STOP_AT = stop_at unless empty); this process keeps its own.
  std::unique_ptr<ChildProgram> OnReplica(
      const std::function<std::unique_ptr<ChildProgram>()>& start,
      const std::string& stop_at = "") const {
    const std::string own = ::getenv("NORVEX_REGISTRY");
    ::setenv("NORVEX_REGISTRY", replica_settings_.c_str(), 1);
    if (!stop_at.empty()) ::setenv("NVX_STOP_AT", stop_at.c_str(), 1);
    auto started = start();
    ::unsetenv("NVX_STOP_AT");
    ::setenv("NORVEX_REGISTRY", own.c_str(), 1);
    return started;
  }

  // (Re)starts nvxsyncserver on the replica; the proxy leads to it.
  void StartSyncServer(const std::string& stop_at) {
    sync_.reset();
    sync_ = OnReplica(
        [&] {
          return std::make_unique<ChildProgram>(
              NVX_SYNC_SERVER, std::vector<std::string>{"--port", "0", "--data", replica_data_},
              ChildProgram::Output::kFirstLine, ChildProgram::Ending::kStop);
        },
        stop_at);
    ASSERT_GT(sync_->Port(), 0);
    if (proxy_) proxy_->SetTarget(sync_->Port());
  }

  // Runs statements on the builder, connected to the test database.
  HRESULT Run(const std::u16string& statements) {
    return builder_->Execute(u"SET CONNECTIONSTRING \"" +
                             AnsiToWide(database_.connection_string) + u"\"; " + statements);
  }

  // Version 0 or 1 of the documents: in 0 ALPHA is in rows 1 to 12 and
  // BETA in the rest, in 1 BETA in rows 1 to 4 and ALPHA in the rest; the
  // names order the rows up in 0 and down in 1.
  void Fill(int version) {
    nvx_test::RunSql(database_, "delete from docs");
    for (int id = 1; id <= kRows; ++id) {
      const bool alpha = version == 0 ? id <= 12 : id > 4;
      const int rank = version == 0 ? 10 + id : 90 - id;
      nvx_test::RunSql(database_, "insert into docs values (" + std::to_string(id) + ", '" +
                                      (alpha ? "alpha" : "beta") + "', 'n" +
                                      std::to_string(rank) + "', " + std::to_string(id) + ")");
    }
  }
  // The findex of version 0 or 1. Each is a full build.
  HRESULT BuildFindex() { return Run(u"CREATE FINDEX WORDS ON docs body KEY id"); }
  // The order of version 0 (one column) or 1 (two columns).
  HRESULT BuildOrder(int version) {
    return Run(version == 0 ? u"CREATE ORDER PEOPLE ON docs name KEY id"
                            : u"CREATE ORDER PEOPLE ON docs name num KEY id");
  }
  void Build(int version) {
    Fill(version);
    Expect(S_OK, BuildFindex());
    Expect(S_OK, BuildOrder(version));
  }

  // The answers of every search: here (the builder's own data folder) or
  // from the replica's search server.
  static std::vector<std::string> Answers(bool replica) {
    std::vector<std::string> answers;
    for (const Search& wanted : kSearches) {
      if (replica) {
        answers.push_back(ReplicaAnswer(wanted));
      } else {
        norvex::db search;
        answers.push_back(Answer(search, wanted));
      }
    }
    return answers;
  }

  bool ReceiveFolderEmpty() const { return fs::is_empty(replica_data_ + ".receive"); }

  nvx_test::InstallFolder local_;
  std::string replica_data_;
  std::string replica_settings_;
  nvx_test::TestDatabase database_;
  std::unique_ptr<ChildProgram> sync_;
  std::unique_ptr<CDelayingProxy> proxy_;
  std::unique_ptr<ChildProgram> search_;
  std::unique_ptr<db> builder_ = std::make_unique<db>();
};

// Replicated file by file, the replica held a new findex file beside an
// old one, or a new order header beside old key rows, for as long as the
// next file took: its readers got wrong keys and "damaged" errors.
TEST_F(ReplicaTest, ReadersSeeTheWholeOldOrTheWholeNewDuringReplications) {
  std::vector<std::string> expected[2];
  for (int version : {1, 0}) {
    Build(version);
    expected[version] = Answers(false);
    ASSERT_EQ(Answers(true), expected[version]);
  }
  ASSERT_NE(expected[0], expected[1]);

  std::atomic<bool> building{true};
  std::mutex wrong_mutex;
  std::vector<std::string> wrong;
  int searches = 0;
  std::thread reader([&] {
    while (building) {
      for (size_t search_no = 0; search_no < kSearchCount; ++search_no) {
        const std::string answer = ReplicaAnswer(kSearches[search_no]);
        ++searches;
        if (answer == expected[0][search_no] || answer == expected[1][search_no]) continue;
        std::lock_guard<std::mutex> hold(wrong_mutex);
        wrong.push_back(WideToAnsi(kSearches[search_no].statement) + ": " + answer);
      }
    }
  });
  for (int round = 1; round <= 6; ++round) Build(round % 2);
  building = false;
  reader.join();
  EXPECT_GT(searches, 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  EXPECT_EQ(Answers(true), expected[0]);
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// Dropped file by file, the replica held a findex's tree without its data
// file for as long as the next request took, and its readers got errors
// other than the one of a findex that is gone. Each search on the replica
// finds its findex and order whole or gone, and the drops leave nothing.
TEST_F(ReplicaTest, ReadersSeeDroppedFindexesAndOrdersWholeOrGone) {
  Build(0);
  const std::vector<std::string> whole = Answers(true);
  ASSERT_EQ(whole, Answers(false));
  const std::u16string drops = u"DROP FINDEX WORDS; DROP ORDER PEOPLE";
  Expect(S_OK, Run(drops));
  // What a search says of a findex or order that is gone, without the path
  // it looked at (the folder or the file, as the reader found them gone).
  const auto gone_text = [](const std::string& answer) {
    const size_t path = answer.find(" does not exist (Path: ");
    return path == std::string::npos ? std::string() : answer.substr(0, path);
  };
  std::vector<std::string> gone;
  for (const std::string& answer : Answers(true)) gone.push_back(gone_text(answer));
  EXPECT_THAT(gone, testing::ElementsAre("failed: Findex WORDS", "failed: Findex WORDS",
                                         "failed: Order PEOPLE"));

  std::atomic<bool> dropping{true};
  std::vector<std::string> wrong;
  int searches = 0;
  std::thread reader([&] {
    while (dropping) {
      for (size_t search_no = 0; search_no < kSearchCount; ++search_no) {
        const std::string answer = ReplicaAnswer(kSearches[search_no]);
        ++searches;
        if (answer != whole[search_no] && gone_text(answer) != gone[search_no]) {
          wrong.push_back(WideToAnsi(kSearches[search_no].statement) + ": " + answer);
        }
      }
    }
  });
  for (int round = 1; round <= 4; ++round) {
    Build(0);
    Expect(S_OK, Run(drops));
  }
  dropping = false;
  reader.join();
  EXPECT_GT(searches, 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  for (const char* folder : {"Indexes", "Orders"}) {
    for (const auto& entry : fs::directory_iterator(replica_data_ + "PUBLIC/" + folder)) {
      const std::string name = AnsiUpper(entry.path().filename().string());
      EXPECT_TRUE(name.rfind("WORDS", 0) != 0 && name.rfind("PEOPLE", 0) != 0) << name;
    }
  }
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// nvxsyncserver killed in the middle of publishing a set: the replica's
// readers get the old set, and the next server finds its receive folder
// empty. The findex cut off first reaches the replica with the next
// statement (the order's build), before the order's set is cut off.
TEST_F(ReplicaTest, ReplicationCutOffMidSetLeavesTheOldSet) {
  Build(0);
  const std::vector<std::string> old = Answers(true);
  ASSERT_EQ(old, Answers(false));
  Fill(1);
  for (const char* stop_at : {"FindexSet.Step.2", "OrderReplace.Step.2"}) {
    StartSyncServer(stop_at);
    const bool findex = std::string(stop_at).rfind("Findex", 0) == 0;
    const HRESULT status = findex ? BuildFindex() : BuildOrder(1);
    EXPECT_TRUE(Failed(status)) << stop_at;
    sync_->Wait(std::chrono::seconds(10));
    EXPECT_FALSE(sync_->Alive()) << stop_at << ": the server did not stop at the point";
    std::vector<std::string> expected = old;
    if (!findex) {
      const std::vector<std::string> here = Answers(false);
      expected[0] = here[0];
      expected[1] = here[1];
    }
    EXPECT_EQ(Answers(true), expected) << stop_at;
    StartSyncServer("");
    EXPECT_TRUE(ReceiveFolderEmpty()) << stop_at;
  }
  Expect(S_OK, BuildFindex());
  Expect(S_OK, BuildOrder(1));
  EXPECT_EQ(Answers(true), Answers(false));
  EXPECT_NE(Answers(true), old);
}

// What the replica received is a replica: its own programs search it and
// never build it from its definition (which holds the builder's SQL and
// connection); only its builder updates it. A local drop ends that.
TEST_F(ReplicaTest, ReplicaIsSearchedButNeverBuiltWhereItWasReceived) {
  Build(0);
  ASSERT_EQ(Answers(true), Answers(false));
  db replica;
  Expect(S_OK, replica.SetDataPath(AnsiToWide(replica_data_)));
  const std::u16string connect =
      u"SET CONNECTIONSTRING \"" + AnsiToWide(database_.connection_string) + u"\"; ";
  for (const std::u16string statement :
       {u"UPDATE FINDEX WORDS", u"CREATE FINDEX WORDS ON docs body KEY id",
        u"CREATE FINDEX WORDS ON docs body KEY id REBUILD", u"DELETE FROM FINDEX WORDS 3"}) {
    const HRESULT status = replica.Execute(connect + statement);
    EXPECT_TRUE(Failed(status)) << WideToAnsi(statement);
    EXPECT_THAT(nvx_test::ErrorDescription(status),
                testing::HasSubstr("WORDS is a replica of 127.0.0.1; update it on its builder"))
        << WideToAnsi(statement);
  }
  const HRESULT order = replica.Execute(connect + u"UPDATE ORDER PEOPLE");
  EXPECT_THAT(nvx_test::ErrorDescription(order),
              testing::HasSubstr("PEOPLE is a replica of 127.0.0.1; update it on its builder"));
  // Searches on the replica still find what the builder built.
  EXPECT_EQ(Answers(true), Answers(false));
  // Dropped here, it is no replica any more, until its builder sends it
  // again.
  Expect(S_OK, replica.Execute(u"DROP FINDEX WORDS"));
  const std::string record = replica_data_ + ".replicas/PUBLIC/WORDS.findex";
  EXPECT_FALSE(fs::exists(record));
  Expect(S_OK, BuildFindex());
  EXPECT_EQ(ReadWholeFile(record), "127.0.0.1\n");
  EXPECT_EQ(Answers(true), Answers(false));
}

// A replica's definition and saved connection came from its builder (or
// from whoever holds the server key and pushed them): the replica's engine
// server lent its sessions that connection, and its connection test logged
// in with it. Request 131 refuses a replica, findex and order, on the
// command and system listeners; a loan held on an item of the replica's own
// that was since dropped and received again as a replica tests nothing.
TEST_F(ReplicaTest, ReplicaConnectionIsNeverLent) {
  // A database that the replica's server may open: inside its data folder.
  const nvx_test::TestDatabase shop = nvx_test::FreshSqliteDatabaseIn(replica_data_);
  nvx_test::RunSql(shop, "create table docs (id integer, body varchar(20), name varchar(20))");
  nvx_test::RunSql(shop, "insert into docs values (1, 'alpha', 'ann')");
  const std::u16string connect =
      u"SET CONNECTIONSTRING \"" + AnsiToWide(shop.connection_string) + u"\"; ";
  const std::u16string build_words = u"CREATE FINDEX WORDS ON docs body KEY id SAVE CONNECTION";
  Expect(S_OK, builder_->Execute(connect + build_words));
  Expect(S_OK,
         builder_->Execute(connect + u"CREATE ORDER PEOPLE ON docs name KEY id SAVE CONNECTION"));
  ASSERT_TRUE(fs::exists(replica_data_ + ".replicas/PUBLIC/WORDS.findex"));
  ASSERT_TRUE(fs::exists(replica_data_ + ".replicas/PUBLIC/PEOPLE.order"));

  std::ofstream(replica_settings_, std::ios::app) << "client_keport=0\n";
  const std::unique_ptr<ChildProgram> server = OnReplica([] {
    return std::make_unique<ChildProgram>(NVX_ENGINE_SERVER,
                                          std::vector<std::string>{"--port", "0"},
                                          ChildProgram::Output::kListening);
  });
  ASSERT_GT(server->PortOf("listening on"), 0);
  RegistryWrite(kSettingClientSaPort, std::to_string(server->PortOf("listening on")));
  RegistryWrite("client_keport", std::to_string(server->PortOf("system listening on")));

  db remote;
  ASSERT_EQ(remote.ConnectToServer(u"127.0.0.1"), S_OK);
  kestrin::db system;
  ASSERT_EQ(system.ConnectToServer(u"127.0.0.1"), S_OK);
  for (const auto& [order, name] :
       {std::pair{VARIANT_FALSE, u"WORDS"}, std::pair{VARIANT_TRUE, u"PEOPLE"}}) {
    for (IItemConnection* client : std::initializer_list<IItemConnection*>{&remote, &system}) {
      const HRESULT status = client->UseSavedConnection(order, u"PUBLIC", name);
      EXPECT_EQ(status, DISP_E_EXCEPTION);
      EXPECT_THAT(nvx_test::ErrorDescription(status),
                  testing::HasSubstr(WideToAnsi(name) + " is a replica of 127.0.0.1"));
    }
  }

  // WORDS of the replica's own, lent; then dropped there and received again.
  db here;
  Expect(S_OK, here.SetDataPath(AnsiToWide(replica_data_)));
  Expect(S_OK, here.Execute(u"DROP FINDEX WORDS"));
  Expect(S_OK, here.Execute(connect + build_words));
  ASSERT_FALSE(fs::exists(replica_data_ + ".replicas/PUBLIC/WORDS.findex"));
  Expect(S_OK, remote.UseSavedConnection(VARIANT_FALSE, u"PUBLIC", u"WORDS"));
  Expect(S_OK, here.Execute(u"DROP FINDEX WORDS"));
  Expect(S_OK, builder_->Execute(connect + build_words));
  ASSERT_TRUE(fs::exists(replica_data_ + ".replicas/PUBLIC/WORDS.findex"));
  VARIANT_BOOL opens = VARIANT_TRUE;
  const HRESULT test = remote.TestDBConnection(&opens);
  EXPECT_EQ(test, DISP_E_EXCEPTION);
  EXPECT_THAT(nvx_test::ErrorDescription(test),
              testing::HasSubstr("WORDS is a replica of 127.0.0.1"));
}

// A "replica" named as a companion of a findex built on the replica's own
// installation was taken: with junk bytes the owner's searches of it
// failed, with a real findex they found rows the owner never indexed. Sent
// alone or as a file of the owner's set, it is refused, and the owner
// searches what it built.
TEST_F(ReplicaTest, CompanionsPushedBesideALocalFindexAreRefused) {
  Fill(0);
  // The replica's installation builds ARTICLES itself (with no replica of
  // its own).
  const auto on_owner = [&](const std::u16string& statements) {
    RegistryWrite(kSettingSyncEnabled, "0");
    db owner;
    Expect(S_OK, owner.SetDataPath(AnsiToWide(replica_data_)));
    Expect(S_OK, owner.Execute(u"SET CONNECTIONSTRING \"" +
                               AnsiToWide(database_.connection_string) + u"\"; " + statements));
    RegistryWrite(kSettingSyncEnabled, "1");
  };
  on_owner(u"CREATE FINDEX ARTICLES ON docs body KEY id");
  const Search alpha = {u"SELECT ID FROM DOCS WHERE [ARTICLES = 'ALPHA']", nullptr};
  const std::string before = ReplicaAnswer(alpha);
  ASSERT_EQ(before.rfind("failed", 0), std::string::npos) << before;

  // A real findex of other rows, built on the builder, and junk.
  Fill(1);
  Expect(S_OK, Run(u"CREATE FINDEX OTHER ON docs body KEY id"));
  const std::string indexes = local_.Data() + "PUBLIC/Indexes/";
  std::vector<std::string> companion;
  for (const char* extension : {".sdx", ".fst"}) {
    companion.push_back(indexes + "ARTICLES_ADD_1" + extension);
  }
  const auto real = [&] {
    fs::copy_file(indexes + "OTHER.sdx", companion[0], fs::copy_options::overwrite_existing);
    fs::copy_file(indexes + "OTHER.fst", companion[1], fs::copy_options::overwrite_existing);
  };
  const auto junk = [&] {
    for (const std::string& path : companion) WriteWholeFile(path, "junk bytes");
  };
  CGlobalDefs settings;
  settings.SetGroup("PUBLIC");
  for (const auto& make : {std::function<void()>(real), std::function<void()>(junk)}) {
    make();
    EXPECT_THAT(nvx_test::ThrownText([&] {
                  CECComClient().SynchronizeReplaceSet(settings, kSyncSetFindex, "ARTICLES_ADD_1",
                                                       companion, {});
                }),
                testing::HasSubstr(
                    "ARTICLES_ADD_1 is the name of a companion of the findex ARTICLES"));
    EXPECT_THAT(nvx_test::ThrownText([&] {
                  CECComClient().SynchronizeReplaceSet(settings, kSyncSetFindex, "ARTICLES",
                                                       companion, {});
                }),
                testing::HasSubstr("ARTICLES of group PUBLIC was built on this installation"));
    EXPECT_FALSE(fs::exists(replica_data_ + "PUBLIC/Indexes/ARTICLES_ADD_1.sdx"));
    EXPECT_EQ(ReplicaAnswer(alpha), before);
  }
  // The owner still updates and drops it.
  on_owner(u"UPDATE FINDEX ARTICLES REBUILD; DROP FINDEX ARTICLES");
}

// An update that builds a companion sends it as a file of its findex's
// set: the replica holds it beside the findex, as a replica of the findex,
// and its searches read it.
TEST_F(ReplicaTest, CompanionOfAnUpdateReachesTheReplicaWithItsFindex) {
  nvx_test::RunSql(database_,
                   "insert into docs with recursive c(x) as (select 1 union all select x + 1 "
                   "from c where x < 2000) select x, 'alpha', 'n', x from c");
  Expect(S_OK, BuildFindex());
  nvx_test::RunSql(database_, "insert into docs values (2001, 'beta', 'n', 2001)");
  Expect(S_OK, Run(u"UPDATE FINDEX WORDS"));
  ASSERT_TRUE(fs::exists(local_.Data() + "PUBLIC/Indexes/WORDS_ADD_1.sdx"));
  // The two searches of WORDS (there is no order).
  const std::vector<std::string> here = Answers(false);
  const std::vector<std::string> there = Answers(true);
  EXPECT_EQ(here[1], "(2001)");
  EXPECT_EQ(there[0], here[0]);
  EXPECT_EQ(there[1], here[1]);
  EXPECT_TRUE(fs::exists(replica_data_ + "PUBLIC/Indexes/WORDS_ADD_1.SDX"));
  EXPECT_TRUE(fs::exists(replica_data_ + ".replicas/PUBLIC/WORDS.findex"));
  EXPECT_FALSE(fs::exists(replica_data_ + ".replicas/PUBLIC/WORDS_ADD_1.findex"));
}

// Readers of a findex and an order dropped and created again and again,
// on the builder and on its replica: each gets them whole or "does not
// exist". Dropped without the readers' lock, a reader met the tree without
// its data file ("damaged") or a file gone between two opens.
TEST_F(ReplicaTest, ReadersOfItemsDroppedAndCreatedGetThemWholeOrNotAtAll) {
  // Straight to the server: no delay per request, so the cycles go fast.
  RegistryWrite(kSettingSyncPort, std::to_string(sync_->Port()));
  const std::u16string findex = u"DROP FINDEX TEMPX; CREATE FINDEX TEMPX ON fixed body KEY id";
  const std::u16string order = u"; DROP ORDER TEMPO; CREATE ORDER TEMPO ON fixed body KEY id";
  Expect(S_OK, Run(u"CREATE FINDEX TEMPX ON fixed body KEY id; "
                   u"CREATE ORDER TEMPO ON fixed body KEY id"));
  const Search searches[] = {{u"SELECT ID FROM FIXED WHERE [TEMPX = 'ALL']", nullptr},
                             {u"SELECT ID FROM FIXED WHERE [FIXED = 'ALL']", u"TEMPO.BODY"}};
  std::vector<std::string> whole;
  for (const Search& search : searches) {
    norvex::db here;
    whole.push_back(Answer(here, search));
    ASSERT_EQ(ReplicaAnswer(search), whole.back());
  }
  std::atomic<bool> cycling{true};
  std::atomic<int> reads{0};
  std::mutex wrong_mutex;
  std::vector<std::string> wrong;
  const auto reader = [&](bool replica) {
    while (cycling) {
      for (size_t search_no = 0; search_no < std::size(searches); ++search_no) {
        std::string answer;
        if (replica) {
          answer = ReplicaAnswer(searches[search_no]);
        } else {
          norvex::db here;
          answer = Answer(here, searches[search_no]);
        }
        ++reads;
        if (answer == whole[search_no] || OnlyMissing(answer)) continue;
        std::lock_guard<std::mutex> hold(wrong_mutex);
        wrong.push_back((replica ? "replica: " : "builder: ") + answer);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int reader_no = 0; reader_no < 4; ++reader_no) readers.emplace_back(reader, reader_no % 2);
  // The order (slower to build) every fourth time.
  for (int cycle = 0; cycle < 40; ++cycle) Expect(S_OK, Run(findex + (cycle % 4 ? u"" : order)));
  cycling = false;
  for (std::thread& each : readers) each.join();
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers of " << reads
                             << ", the first: " << wrong.front();
  for (size_t search_no = 0; search_no < std::size(searches); ++search_no) {
    EXPECT_EQ(ReplicaAnswer(searches[search_no]), whole[search_no]);
  }
}

// A drop of an order with 24 columns (26 files) replicated: the set of
// removed files was refused beyond 20 texts, and the replica kept serving
// the dropped order.
TEST_F(ReplicaTest, DropOfAWideOrderReachesTheReplica) {
  std::string columns, create = "create table wide (id integer";
  for (int column = 1; column <= 24; ++column) {
    columns += " c" + std::to_string(column);
    create += ", c" + std::to_string(column) + " varchar(10)";
  }
  nvx_test::RunSql(database_, create + ")");
  nvx_test::RunSql(database_, "insert into wide (id, c1, c24) values (1, 'a', 'z')");
  Expect(S_OK, Run(u"CREATE ORDER WIDE ON wide" + AnsiToWide(columns) + u" KEY id"));
  const auto wide_files = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(replica_data_ + "PUBLIC/Orders")) {
      count += AnsiUpper(entry.path().filename().string()).rfind("WIDE", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  ASSERT_EQ(wide_files(), 26);
  Expect(S_OK, Run(u"DROP ORDER WIDE"));
  EXPECT_EQ(wide_files(), 0);
  EXPECT_FALSE(fs::exists(replica_data_ + ".replicas/PUBLIC/WIDE.order"));
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// How the synchronization server fails to answer while the builder works.
enum class Outage { kStopped, kKilled, kAbsent };

struct OutageCase {
  const char* name;
  Outage outage;
};

const OutageCase kOutages[] = {
    {"stopped", Outage::kStopped},
    {"killed", Outage::kKilled},
    {"absent", Outage::kAbsent},
};

class ReplicaLagTest : public ReplicaTest {
 protected:
  void SetUp() override {
    ReplicaTest::SetUp();
    // A hung server costs a statement at most this long.
    RegistryWrite(kSettingSocketTimeout, "2");
  }

  void Begin(Outage outage) {
    switch (outage) {
      case Outage::kStopped: sync_->Signal(SIGSTOP); break;
      case Outage::kKilled:
        sync_->Signal(SIGKILL);
        sync_->Wait(std::chrono::seconds(5));
        break;
      case Outage::kAbsent: {
        // A port on which nothing listens any more.
        const int closed_port = CLoopbackListener().Port();
        RegistryWrite(kSettingSyncPort, std::to_string(closed_port));
        break;
      }
    }
  }

  void End(Outage outage) {
    switch (outage) {
      case Outage::kStopped: sync_->Signal(SIGCONT); break;
      case Outage::kKilled: StartSyncServer(""); break;
      case Outage::kAbsent: RegistryWrite(kSettingSyncPort, std::to_string(proxy_->Port())); break;
    }
  }

  // The keys of the findex WORDS (both words), here or on the replica.
  static std::string Keys(bool replica) {
    const std::vector<std::string> answers = Answers(replica);
    return answers[0] + " | " + answers[1];
  }

  std::string Description(HRESULT status) const { return nvx_test::ErrorDescription(status); }

  // While the synchronization server is away: an update adds key 21 and a
  // deletion removes key 3 here, each statement saying that the replica
  // lags, which has neither.
  void MakeLag() {
    nvx_test::RunSql(database_, "insert into docs values (21, 'alpha', 'n99', 21)");
    for (const char16_t* statement : {u"UPDATE FINDEX WORDS", u"DELETE FROM FINDEX WORDS 3"}) {
      const HRESULT status = Run(statement);
      EXPECT_TRUE(Failed(status)) << WideToAnsi(statement);
      EXPECT_THAT(Description(status), testing::HasSubstr("findex PUBLIC.WORDS"));
    }
    EXPECT_THAT(Keys(false), testing::HasSubstr("21"));
    EXPECT_THAT(Keys(false), testing::Not(testing::HasSubstr(",3,")));
    EXPECT_THAT(Keys(true), testing::HasSubstr(",3,"));
    EXPECT_THAT(Keys(true), testing::Not(testing::HasSubstr("21")));
  }
};

// With the synchronization server stopped, killed or gone, a deletion and
// an update stood here and the statement failed with a lock's time-out; a
// repeated deletion then reported success and the replica kept the key
// for good. Each statement now says that its change stands and which
// replica lags, later statements keep saying so, and once the server is
// back the next statement (on another findex too) brings the replica to
// the builder's keys, the deletions included.
TEST_F(ReplicaLagTest, ReplicaCatchesUpWithDeletionsAndUpdatesAfterAnOutage) {
  for (const OutageCase& outage : kOutages) {
    SCOPED_TRACE(outage.name);
    Build(0);
    ASSERT_EQ(Keys(true), Keys(false));
    Begin(outage.outage);

    HRESULT status = Run(u"DELETE FROM FINDEX WORDS 3");
    ASSERT_TRUE(Failed(status));
    const std::string message = Description(status);
    EXPECT_THAT(message, testing::HasSubstr("The change made here stands"));
    EXPECT_THAT(message, testing::HasSubstr("findex PUBLIC.WORDS"));
    EXPECT_THAT(message, testing::HasSubstr("synchronization server"));
    EXPECT_THAT(message, testing::Not(testing::HasSubstr("rename index")));
    EXPECT_THAT(Keys(false), testing::Not(testing::HasSubstr(",3,")));
    EXPECT_THAT(Keys(true), testing::HasSubstr(",3,"));

    // The same deletion again changes nothing here, yet the lag is said.
    status = Run(u"DELETE FROM FINDEX WORDS 3");
    EXPECT_THAT(Description(status), testing::HasSubstr("findex PUBLIC.WORDS"));
    nvx_test::RunSql(database_, "insert into docs values (21, 'alpha', 'n99', 21)");
    status = Run(u"UPDATE FINDEX WORDS");
    const std::string update_message = Description(status);
    EXPECT_THAT(update_message, testing::HasSubstr("The change made here stands"));
    EXPECT_THAT(Keys(false), testing::HasSubstr("21")) << update_message;
    // A small findex is rebuilt whole by an update (key 3 is back); a
    // deletion after it lags too.
    status = Run(u"DELETE FROM FINDEX WORDS 7");
    EXPECT_THAT(Description(status), testing::HasSubstr("findex PUBLIC.WORDS"));
    EXPECT_FALSE(NotesIn(local_.Home() + "replication").empty());

    End(outage.outage);
    // A statement on another findex sends the lagging one first.
    Expect(S_OK, Run(u"DELETE FROM FINDEX FIXED 1"));
    EXPECT_EQ(Keys(true), Keys(false));
    EXPECT_EQ(Answers(true), Answers(false));
    EXPECT_THAT(Keys(true), testing::Not(testing::HasSubstr(",7,")));
    Expect(S_OK, Run(u"DELETE FROM FINDEX WORDS 5"));
    EXPECT_EQ(Keys(true), Keys(false));
  }
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// While the synchronization server does not answer, the builder's own
// searches are answered at once: no lock of the findex is held while a
// statement waits for the replica.
TEST_F(ReplicaLagTest, BuilderSearchesAnswerWhileTheServerIsStopped) {
  Build(0);
  sync_->Signal(SIGSTOP);
  std::atomic<bool> done{false};
  std::thread statements([&] {
    for (int key : {2, 4}) Run(u"DELETE FROM FINDEX WORDS " + AnsiToWide(std::to_string(key)));
    Run(u"CREATE FINDEX WORDS ON docs body KEY id");
    done = true;
  });
  int searches = 0;
  std::vector<std::string> failures;
  while (!done) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> answers = Answers(false);
    const auto took = std::chrono::steady_clock::now() - start;
    ++searches;
    for (const std::string& answer : answers) {
      if (answer.rfind("failed", 0) == 0) failures.push_back(answer);
    }
    if (took > std::chrono::seconds(1)) failures.push_back("a search took over a second");
  }
  statements.join();
  sync_->Signal(SIGCONT);
  EXPECT_GT(searches, 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
  Expect(S_OK, Run(u"DELETE FROM FINDEX FIXED 2"));
  EXPECT_EQ(Answers(true), Answers(false));
}

// Today a replica that missed a change waited for the next statement on the
// builder, for good when none came. The task runner's minute look sends it:
// a look while the server is still away names the lag in the runner's log
// and on standard error, its exit status unchanged (0 with its tasks
// fine; 1 where the tasks folder is missing, a builder whose runner's line
// serves its replicas alone); the first look after the server's return,
// with no task due, brings the replica to the builder's keys.
TEST_F(ReplicaLagTest, TaskRunnerLookBringsTheReplicaBackWithoutAStatement) {
  struct LookCase {
    Outage outage;
    const char* tasks_folder;  // below home
    bool folder_exists;
  };
  const LookCase cases[] = {
      {Outage::kStopped, "Tasks", true},
      {Outage::kKilled, "Tasks", true},
      {Outage::kAbsent, "Missing", false},
  };
  const std::string log = local_.Home() + "nvxtaskrun.log";
  for (const LookCase& with : cases) {
    SCOPED_TRACE(with.tasks_folder + std::string(", outage ") +
                 std::to_string(static_cast<int>(with.outage)));
    const std::string tasks = local_.Home() + with.tasks_folder;
    if (with.folder_exists) fs::create_directories(tasks);
    const int look_status = with.folder_exists ? 0 : 1;
    const auto look = [&] {
      return nvx_test::RunProgram(NVX_TASKRUN,
                                  {"--tasks", tasks, "--registry", RegistryFilePath()});
    };
    Build(0);
    ASSERT_EQ(Keys(true), Keys(false));
    Begin(with.outage);
    MakeLag();

    fs::remove(log);
    const nvx_test::ProgramRun away = look();
    EXPECT_EQ(away.status, look_status) << away.err;
    EXPECT_THAT(away.err, testing::HasSubstr("the replica lags for findex PUBLIC.WORDS"));
    const std::string logged = ReadWholeFile(log);
    EXPECT_THAT(logged, testing::HasSubstr("the replica lags for findex PUBLIC.WORDS"));
    EXPECT_THAT(logged, testing::HasSubstr("synchronization server 127.0.0.1:"));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(Keys(true), Keys(false));

    End(with.outage);
    const nvx_test::ProgramRun back = look();
    EXPECT_EQ(back.status, look_status) << back.err;
    EXPECT_THAT(back.err, testing::Not(testing::HasSubstr("lags")));
    EXPECT_EQ(Keys(true), Keys(false));
    EXPECT_EQ(Answers(true), Answers(false));
    EXPECT_TRUE(NotesIn(local_.Home() + "replication").empty());
    EXPECT_EQ(ReadWholeFile(log), logged);
  }
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// The engine server on the builder retries by itself: with a short
// "replica_retry_interval" the replica reaches the builder's keys soon
// after the stopped synchronization server goes on, with no statement
// after the outage; with 0 the server runs no retry. Either server stops
// at once on SIGTERM, also with the default interval of a minute.
TEST_F(ReplicaLagTest, EngineServerRetriesUntilTheReplicaCatchesUp) {
  Build(0);
  // The builder's server, on this installation; the search port that the
  // settings name is the replica's, so it serves no searches here.
  const auto start_server = [&](const char* interval) {
    if (interval == nullptr) {
      RegistryDelete("replica_retry_interval");
    } else {
      RegistryWrite("replica_retry_interval", interval);
    }
    const std::string replica_search = RegistryRead("client_giport").value_or("");
    RegistryDelete("client_giport");
    auto server = std::make_unique<ChildProgram>(NVX_ENGINE_SERVER,
                                                 std::vector<std::string>{"--port", "0"},
                                                 ChildProgram::Output::kFirstLine);
    RegistryWrite("client_giport", replica_search);
    return server;
  };
  const auto stops_at_once = [](ChildProgram& server) {
    const auto asked = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  };

  const std::unique_ptr<ChildProgram> off = start_server("0");
  const std::unique_ptr<ChildProgram> retrying = start_server("1");
  ASSERT_GT(retrying->Port(), 0);
  // The retry is a thread of its own, which the setting 0 leaves out. The
  // servers start their threads after they print the port: the counts are
  // compared once neither has changed for a fifth of a second (bounded).
  long with_retry = 0;
  long without = 0;
  int unchanged = 0;
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       unchanged < 10 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now_with = nvx_test::ProcStatus(retrying->Pid(), "Threads");
    const long now_without = nvx_test::ProcStatus(off->Pid(), "Threads");
    unchanged = now_with == with_retry && now_without == without ? unchanged + 1 : 0;
    with_retry = now_with;
    without = now_without;
  }
  EXPECT_EQ(with_retry, without + 1);
  stops_at_once(*off);

  Begin(Outage::kStopped);
  MakeLag();
  EXPECT_NE(Keys(true), Keys(false));
  End(Outage::kStopped);
  // The retry sends the item, then removes its note: the server is stopped
  // only after both, or a stop in between rightly keeps the note.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((Keys(true) != Keys(false) || !NotesIn(local_.Home() + "replication").empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Keys(true), Keys(false));
  EXPECT_EQ(Answers(true), Answers(false));
  EXPECT_TRUE(NotesIn(local_.Home() + "replication").empty());
  stops_at_once(*retrying);

  const std::unique_ptr<ChildProgram> by_default = start_server(nullptr);
  stops_at_once(*by_default);
}

// Flex data on the builder, replicated to the same replica: the texts of
// the index NEWS (one row each in the table NEWS).
class FlexReplicaLagTest : public ReplicaLagTest {
 protected:
  void SetUp() override {
    ReplicaLagTest::SetUp();
    nvx_test::RunSql(database_, "create table NEWS (title varchar(200), Repository_ID integer, "
                                "repository_chunk_id integer, added varchar(40))");
    for (const char* sub : {"Repositories", "Definitions"}) {
      fs::create_directories(local_.Data() + "PUBLIC/" + sub);
    }
  }

  // A flex-data object of the builder (local), on the test database.
  std::unique_ptr<dravel::db> Flex() const {
    auto flex = std::make_unique<dravel::db>();
    Expect(S_OK, flex->SetDBConnectionString(AnsiToWide(database_.connection_string)));
    return flex;
  }

  // Texts first..first+count-1 handed in: "common" in each, "even" or
  // "odd" by number. Stops at the first failure and returns it.
  static HRESULT Insert(dravel::db& flex, int first, int count) {
    for (int text = first; text < first + count; ++text) {
      const HRESULT status = flex.InsertIntoIndex(
          AnsiToWide("'text " + std::to_string(text) + "'"),
          text % 2 == 0 ? u"common even" : u"common odd");
      if (Failed(status)) return status;
    }
    return S_OK;
  }

  // An update of NEWS that adds count texts from first: its failure's
  // description, or "" when it closed.
  std::string Update(int first, int count) const {
    const auto flex = Flex();
    HRESULT status = flex->OpenIndexForUpdate(u"NEWS");
    if (!Failed(status)) status = Insert(*flex, first, count);
    if (!Failed(status)) status = flex->CloseIndex();
    return Failed(status) ? Description(status) : std::string();
  }

  // Whether the keys of a search's answer ("(1,2,3)") hold key.
  static bool Holds(std::string answer, int key) {
    for (char& c : answer) {
      if (c == '(' || c == ')') c = ',';
    }
    return answer.find("," + std::to_string(key) + ",") != std::string::npos;
  }

  // The keys of the texts that hold "common", here or on the replica.
  static std::string Texts(bool replica) {
    const Search common = {u"SELECT Repository_ID FROM NEWS WHERE [NEWS = 'COMMON']", nullptr};
    if (replica) return ReplicaAnswer(common);
    norvex::db search;
    return Answer(search, common);
  }

  // The bytes of each file of NEWS (parts, deleted keys, chunk file) in a
  // data folder; a chunk hold ("NEWS.<start>_<size>_p<pid>.chk") is this
  // machine's own and never replicated.
  static std::map<std::string, std::string> NewsFiles(const std::string& data) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(data + "PUBLIC/Indexes")) {
      const std::string name = AnsiUpper(entry.path().filename().string());
      const bool hold = name.ends_with(".CHK") && name != "NEWS.CHK";
      if (name.rfind("NEWS", 0) == 0 && !hold) files[name] = ReadWholeFile(entry.path().string());
    }
    return files;
  }

  // The replica holds exactly the builder's flex data.
  void ExpectReplicaHoldsTheBuildersTexts() {
    EXPECT_EQ(Texts(true), Texts(false));
    const auto here = NewsFiles(local_.Data());
    const auto there = NewsFiles(replica_data_);
    EXPECT_EQ(there.size(), here.size());
    for (const auto& [name, bytes] : here) {
      EXPECT_TRUE(there.contains(name) && there.at(name) == bytes) << name << " differs";
    }
  }

  void CreateNews(int texts) {
    const auto flex = Flex();
    Expect(S_OK, flex->CreateIndex(u"NEWS"));
    Expect(S_OK, Insert(*flex, 1, texts));
    Expect(S_OK, flex->CloseIndex());
  }
};

// The flex-data close sent its set to the synchronization server while it
// held the part's writer lock, and the chunk file under the chunk file's
// lock: with the server stopped, the next writer of the index waited out
// the socket time-out. Now the close publishes, gives its locks back and
// then waits for the replica: another writer opens the part at once and
// searches here answer meanwhile; once the server is back both closes
// reach the replica.
TEST_F(FlexReplicaLagTest, WritersAndSearchesGoOnWhileTheServerIsStopped) {
  RegistryWrite(kSettingSocketTimeout, "6");
  CreateNews(10);
  ASSERT_TRUE(Holds(Texts(false), 10));
  ExpectReplicaHoldsTheBuildersTexts();
  const std::string before = Texts(false);

  sync_->Signal(SIGSTOP);
  std::atomic<bool> closed{false};
  std::string first_close;
  std::thread writer([&] {
    first_close = Update(11, 5);
    closed = true;
  });
  // Searches here answer at once, and find the update once it is published.
  std::vector<std::string> failures;
  const auto search = [&] {
    const auto start = std::chrono::steady_clock::now();
    const std::string texts = Texts(false);
    if (texts.rfind("failed", 0) == 0) failures.push_back(texts);
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
      failures.push_back("a search took over a second");
    }
    return texts;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (search() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(Texts(false), before);
  // The close now waits for the replica, holding no lock of NEWS.
  EXPECT_FALSE(closed);
  const auto second = Flex();
  const auto start = std::chrono::steady_clock::now();
  Expect(S_OK, second->OpenIndexForUpdate(u"NEWS"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  search();
  EXPECT_FALSE(closed);

  sync_->Signal(SIGCONT);
  writer.join();
  Expect(S_OK, Insert(*second, 16, 3));
  // The first close met the server stopped or back; either way the second
  // close sends what is owed.
  if (!first_close.empty()) {
    EXPECT_THAT(first_close, testing::HasSubstr("The change made here stands"));
  }
  Expect(S_OK, second->CloseIndex());
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
  EXPECT_TRUE(Holds(Texts(false), 18));
  ExpectReplicaHoldsTheBuildersTexts();
  EXPECT_TRUE(NotesIn(local_.Home() + "replication").empty());
}

// With the server stopped, killed or gone, a flex-data update and
// deletions stand here and each operation says that the replica lags;
// once the server is back, the next operation (or a plain send) brings
// the replica to the builder's texts, deletions included, file for file.
TEST_F(FlexReplicaLagTest, ReplicaCatchesUpWithFlexDataAfterAnOutage) {
  CreateNews(10);
  ExpectReplicaHoldsTheBuildersTexts();
  int next = 11;
  for (const OutageCase& outage : kOutages) {
    SCOPED_TRACE(outage.name);
    Begin(outage.outage);
    const std::string update = Update(next, 4);
    next += 4;
    EXPECT_THAT(update, testing::HasSubstr("The change made here stands"));
    EXPECT_THAT(update, testing::HasSubstr("findex PUBLIC.NEWS"));
    EXPECT_TRUE(Holds(Texts(false), next - 1));
    EXPECT_FALSE(Holds(Texts(true), next - 1));
    const auto flex = Flex();
    const HRESULT deletion = flex->DeleteFromIndex(u"NEWS", next - 2);
    EXPECT_THAT(Description(deletion), testing::HasSubstr("findex PUBLIC.NEWS"));
    EXPECT_FALSE(Holds(Texts(false), next - 2));
    End(outage.outage);
    if (outage.outage == Outage::kAbsent) {
      // What is owed goes by a plain send too.
      replica_lag::Replicate();
    } else {
      Expect(S_OK, flex->DeleteFromIndex(u"NEWS", 1 + static_cast<int>(&outage - kOutages)));
    }
    ExpectReplicaHoldsTheBuildersTexts();
    EXPECT_TRUE(NotesIn(local_.Home() + "replication").empty());
  }
  EXPECT_TRUE(ReceiveFolderEmpty());
}

// A part that rolls over into a companion while the server is gone, and
// then loses it again: once the server is back the replica holds the part
// and its companion, then the part without it, never a companion that the
// builder no longer has.
TEST_F(FlexReplicaLagTest, CompanionsAndTheirRemovalReachTheReplica) {
  CreateNews(3);
  const auto rebuild = [&](int texts) {
    const auto flex = Flex();
    HRESULT status = flex->OpenIndexForRebuild(u"NEWS");
    if (!Failed(status)) status = Insert(*flex, 1, texts);
    if (!Failed(status)) status = flex->CloseIndex();
    return Failed(status) ? Description(status) : std::string();
  };
  // Whether a data folder holds the companion (in any spelling).
  const auto companion = [](const std::string& data) {
    return NewsFiles(data).contains("NEWS_ADD_1.SDX");
  };
  for (const int texts : {10003, 2}) {
    SCOPED_TRACE(texts);
    Begin(Outage::kAbsent);
    EXPECT_THAT(rebuild(texts), testing::HasSubstr("The change made here stands"));
    EXPECT_EQ(companion(local_.Data()), texts > 10000);
    EXPECT_NE(companion(replica_data_), texts > 10000);
    End(Outage::kAbsent);
    replica_lag::Replicate();
    EXPECT_EQ(companion(replica_data_), texts > 10000);
    ExpectReplicaHoldsTheBuildersTexts();
  }
}

// A close killed halfway through its renames leaves its note and a new
// tree beside the old data file until the next writer or reader undoes
// the publish. Sent as it stood, that mix would have stayed on the replica
// once the notes were gone; the send waits instead, says why, and the
// next operation (which undoes the publish first) sends the part whole.
TEST_F(FlexReplicaLagTest, ACloseKilledMidPublishReachesTheReplicaOnceUndone) {
  CreateNews(5);
  ExpectReplicaHoldsTheBuildersTexts();
  const int status =
      nvx_test::RunStoppedAt("FindexSet.Step.2", [&] { EXPECT_EQ(Update(6, 3), ""); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_THAT(nvx_test::ThrownText([&] { replica_lag::Replicate(); }),
              testing::HasSubstr("a publish of it was cut off here and is not yet undone"));
  const auto flex = Flex();
  Expect(S_OK, flex->DeleteFromIndex(u"NEWS", 2));
  EXPECT_FALSE(Holds(Texts(false), 2));
  EXPECT_FALSE(Holds(Texts(false), 6));
  ExpectReplicaHoldsTheBuildersTexts();
  EXPECT_TRUE(NotesIn(local_.Home() + "replication").empty());
}

// A drop of a flex-data index sent its removal, and then its chunk file,
// from inside the drop: with the server stopped it took two socket
// time-outs, and the replica, which forgot the index with its last part,
// then refused the chunk file for good. The drop now ends at once; once
// the server is back a send removes the index on the replica, where the
// chunk file stays and follows the builder's, as here.
TEST_F(FlexReplicaLagTest, DropEndsAtOnceAndReachesTheReplicaLater) {
  RegistryWrite(kSettingSocketTimeout, "6");
  CreateNews(5);
  Expect(S_OK, Flex()->DeleteFromIndex(u"NEWS", 3));
  ExpectReplicaHoldsTheBuildersTexts();
  sync_->Signal(SIGSTOP);
  CGlobalDefs settings;
  ASSERT_EQ(nvx_test::ThrownText([&] {
              CSTDFUN::SetDBConnectionString(settings, database_.connection_string.c_str(), "");
            }),
            "");
  CVadudDatabase database(&settings);
  ASSERT_EQ(nvx_test::ThrownText([&] { database.Connect(); }), "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nvx_test::ThrownText(
                [&] { CDrFIndex(&settings).DropIndex("NEWS", "NEWS", &database, 1); }),
            "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(nvx_test::CountRows(database_, "NEWS"), 0);
  sync_->Signal(SIGCONT);
  EXPECT_EQ(nvx_test::ThrownText([&] { replica_lag::Replicate(); }), "");
  EXPECT_THAT(NewsFiles(replica_data_), testing::ElementsAre(testing::Key("NEWS.CHK")));
  EXPECT_EQ(NewsFiles(replica_data_), NewsFiles(local_.Data()));
  EXPECT_THAT(Texts(true), testing::HasSubstr("Findex NEWS does not exist"));
}

// A note under the home folder says which files the next send reads and
// passes on. One that names a file outside its item's folder, or a file
// there that is a symbolic link (named as a companion of the item, which
// the replica would take), sends nothing: the send says which note and
// file, and no byte of the file reaches the replica.
TEST_F(ReplicaLagTest, NotesSendFilesOfTheirItemsFolderAlone) {
  Build(0);
  const std::string secret = local_.Home() + "secret.txt";
  std::ofstream(secret) << "bytes of the home folder";
  const std::string link = local_.Data() + "PUBLIC/Indexes/WORDS_ADD_1.fst";
  fs::create_symlink(secret, link);
  const std::string notes = local_.Home() + "replication/";
  fs::create_directories(notes);
  for (const std::string& named : {secret, link, local_.Data() + "PUBLIC/Indexes/../WORDS.fst"}) {
    SCOPED_TRACE(named);
    const std::string note = notes + "ab.00000000000000000001-1-1.note";
    std::ofstream(note) << "NORVEX REPLICATION NOTE 1\nitem\t" << kSyncSetFindex
                        << "\tPUBLIC\tWORDS\nfile\t" << named << "\n";
    const std::string refusal = nvx_test::ThrownText([&] { replica_lag::Replicate(); });
    EXPECT_THAT(refusal, testing::HasSubstr("findex PUBLIC.WORDS"));
    EXPECT_THAT(refusal, testing::HasSubstr(named == link ? "Cannot read " + link
                                                          : "which is no file of"));
    fs::remove(note);
    for (const auto& entry : fs::recursive_directory_iterator(replica_data_)) {
      if (entry.is_regular_file()) {
        EXPECT_THAT(ReadWholeFile(entry.path().string()),
                    testing::Not(testing::HasSubstr("bytes of the home folder")))
            << entry.path();
      }
    }
  }
  fs::remove(link);
  EXPECT_EQ(nvx_test::ThrownText([&] { replica_lag::Replicate(); }), "");
  EXPECT_EQ(Keys(true), Keys(false));
}

// Gives path and everything below it to owner and group as the guide shares
// an installation: folders folder_mode, files 0660.
void GiveTo(const std::string& path, uid_t owner, gid_t group, mode_t folder_mode) {
  ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), folder_mode), 0) << path;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    const std::string inner = entry.path().string();
    ASSERT_EQ(::lchown(inner.c_str(), owner, group), 0) << inner;
    if (!entry.is_symlink()) {
      ASSERT_EQ(::chmod(inner.c_str(), entry.is_directory() ? folder_mode : 0660), 0) << inner;
    }
  }
}

// The installation shared by two accounts (the builder's and a second one,
// each with a group of its own and the installation's), as the guide
// shares it: ShareBetweenAccounts gives the data, lock, log and key files
// to the builder and the installation's group; RunAs runs statements by
// nvxExecute as an account, under umask 077 (the script and its log lie
// in a folder of the account's own). Requires root and setpriv.
class TwoAccountTest : public ReplicaLagTest {
 protected:
  static constexpr gid_t kInstallation = 4270;
  static constexpr uid_t kBuilder = 4271;
  static constexpr uid_t kSecond = 4272;

  static bool CanRunAsOthers() {
    return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
  }

  void ShareBetweenAccounts() {
    ASSERT_EQ(::chmod(local_.Root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(RegistryFilePath().c_str(), 0644), 0);
    GiveTo(local_.Data(), kBuilder, kInstallation, 02770);
    GiveTo(local_.Root() + "/locks", kBuilder, kInstallation, 03770);
    GiveTo(local_.Home() + "log", kBuilder, kInstallation, 02770);
    // The server key proves to the synchronization server that a program
    // is of the installation.
    for (const std::string& path : {local_.Home(), local_.Home() + "Config",
                                    local_.Home() + "Config/server.key"}) {
      ASSERT_EQ(::chown(path.c_str(), kBuilder, kInstallation), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), fs::is_directory(path) ? 0750 : 0640), 0) << path;
    }
  }

  // A folder of the account's own for its scripts and what it says.
  std::string AccountFolder(uid_t account) const {
    const std::string folder = local_.Root() + "/account" + std::to_string(account);
    fs::create_directories(folder);
    EXPECT_EQ(::chown(folder.c_str(), account, account), 0);
    return folder;
  }

  // Whether a mount namespace of a process's own can be made, in which the
  // user database names a login folder for the builder (SetLoginFolder).
  static bool CanNameLoginFolders() {
    return nvx_test::RunProgram("/usr/bin/unshare", {"--mount", "--propagation", "private",
                                                     "/bin/true"})
               .status == 0;
  }

  // From now on the programs that RunAs and ServeAs start find folder as
  // the builder's login folder (its home in the user database), each in a
  // mount namespace of its own whose /etc/passwd names it; the machine's
  // user database stays as it is. Empty: none.
  void SetLoginFolder(const std::string& folder) {
    login_passwd_.clear();
    if (folder.empty()) return;
    login_passwd_ = local_.Root() + "/passwd";
    std::ofstream(login_passwd_) << nvx_test::InstallFolder::ReadFile("/etc/passwd") << "nvxbuilder:x:"
                                 << kBuilder << ":" << kBuilder << "::" << folder << ":/bin/sh\n";
    ASSERT_EQ(::chmod(login_passwd_.c_str(), 0644), 0);
  }

  // The program and its arguments that run the shell line (its $0, $1 …
  // following it) as account under umask 077, with the installation's
  // group, and with the builder's login folder of SetLoginFolder.
  std::vector<std::string> AsAccount(uid_t account, const std::string& line,
                                     const std::vector<std::string>& args) const {
    const std::string id = std::to_string(account);
    std::vector<std::string> all;
    if (!login_passwd_.empty()) {
      all = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             "mount --bind \"$0\" /etc/passwd && exec \"$@\"", login_passwd_};
    }
    for (const std::string& arg :
         {std::string("/usr/bin/setpriv"), "--reuid=" + id, "--regid=" + id,
          "--groups=" + std::to_string(kInstallation), std::string("/bin/sh"), std::string("-c"),
          "umask 077; " + line}) {
      all.push_back(arg);
    }
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // A server run as account under umask 077, stopped when it goes; its
  // standard error goes to ServerErrors(account).
  std::unique_ptr<ChildProgram> ServeAs(uid_t account, const std::string& program,
                                        const std::vector<std::string>& args,
                                        ChildProgram::Output output) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    all = AsAccount(account, "exec \"$0\" \"$@\" 2>" + ServerErrors(account), all);
    const std::string runner = all.front();
    all.erase(all.begin());
    return std::make_unique<ChildProgram>(runner, all, output, ChildProgram::Ending::kStop);
  }
  std::string ServerErrors(uid_t account) const { return AccountFolder(account) + "/server.err"; }

  nvx_test::ProgramRun RunAs(uid_t account, const std::string& statements) {
    const std::string folder = AccountFolder(account);
    const std::string script = folder + "/statements";
    std::ofstream(script) << "SET GROUP PUBLIC\n" << statements << "\n";
    EXPECT_EQ(::chown(script.c_str(), account, account), 0);
    std::vector<std::string> all =
        AsAccount(account, "exec \"$0\" -c \"$1\"", {NVX_EXECUTE, script});
    const std::string runner = all.front();
    all.erase(all.begin());
    return nvx_test::RunProgram(runner, all);
  }

  std::string login_passwd_;  // the user database of SetLoginFolder; empty: the machine's
};

// Two accounts of one installation, under umask 077, as the guide shares
// it. The replication folder was made 0755 for the first account and notes
// 0600: the second account failed every change with "Cannot write the
// replication note … Permission denied", told as a time out, and a sender
// that could not read a note deleted it, so the replica stayed behind for
// good. Now whichever account comes first makes the folder for the
// installation, each sends what the other noted, and a note that cannot be
// read is named and kept until it can be sent.
TEST_F(TwoAccountTest, EveryAccountOfTheInstallationReplicates) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv to run statements as two accounts";
  Build(0);
  const std::string notes = local_.Home() + "replication";
  fs::remove_all(notes);
  ShareBetweenAccounts();
  Begin(Outage::kAbsent);
  nvx_test::ProgramRun run = RunAs(kBuilder, "DELETE FROM FINDEX WORDS 3");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, testing::HasSubstr("the replica lags for findex PUBLIC.WORDS"));
  struct stat status {};
  ASSERT_EQ(::stat(notes.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kBuilder);
  EXPECT_EQ(status.st_gid, kInstallation);
  EXPECT_EQ(status.st_mode & 07777, 02770u);
  const std::vector<std::string> builders = NotesIn(notes);
  ASSERT_EQ(builders.size(), 1u);

  run = RunAs(kSecond, "DELETE FROM FINDEX WORDS 5");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, testing::HasSubstr("the replica lags for findex PUBLIC.WORDS"));
  EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("Cannot write")));
  EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("Time out")));
  EXPECT_EQ(NotesIn(notes).size(), 2u);
  for (const auto& entry : fs::directory_iterator(notes)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, kInstallation) << entry.path();
    EXPECT_EQ(status.st_mode & 07777, 0660u) << entry.path();
  }

  // A note that the second account cannot read (as notes were made) is
  // named and kept; the replica gets the deletions once it can be read.
  End(Outage::kAbsent);
  ASSERT_EQ(::chmod(builders.front().c_str(), 0600), 0);
  run = RunAs(kSecond, "DELETE FROM FINDEX FIXED 1");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, testing::HasSubstr(builders.front() + " cannot be read"));
  EXPECT_TRUE(fs::exists(builders.front()));
  EXPECT_THAT(Keys(true), testing::HasSubstr(",3,"));
  ASSERT_EQ(::chmod(builders.front().c_str(), 0660), 0);
  run = RunAs(kSecond, "DELETE FROM FINDEX FIXED 2");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Keys(true), Keys(false));
  EXPECT_EQ(Answers(true), Answers(false));
  EXPECT_THAT(NotesIn(notes), testing::IsEmpty());
}

// A replication folder that the builder's account made before the
// installation was shared (0755, of the account's own group or already of
// the installation's, its counter `sequence` 0644 and the builder's): the
// second account's changes fail (the folder "is refused: it exists but
// this account may not write in it", naming its owner, group and mode)
// until the folder and the counter are the installation's. The builder's next build makes them so, and so do the
// guide's commands for such a folder; from then on the second account
// notes its changes and sends them. The builder's build left the folder as
// it was, and the second account stayed refused; then it handed over the
// folder but not the counter, and the second account stayed refused still.
TEST_F(TwoAccountTest, AReplicationFolderMadeBeforeSharingIsAdopted) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv to run statements as two accounts";
  const struct {
    const char* name;
    gid_t group;
    bool by_build;  // else by the guide's commands
  } cases[] = {{"own group, next build", kBuilder, true},
               {"installation's group, next build", kInstallation, true},
               {"own group, the guide's commands", kBuilder, false}};
  const std::string notes = local_.Home() + "replication";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(0);
    fs::remove_all(notes);
    fs::create_directory(notes);
    ASSERT_EQ(::chown(notes.c_str(), kBuilder, c.group), 0);
    ASSERT_EQ(::chmod(notes.c_str(), 0755), 0);
    const std::string counter = notes + "/sequence";
    std::ofstream(counter) << "00000000000000000007\n";
    ASSERT_EQ(::chown(counter.c_str(), kBuilder, kBuilder), 0);
    ASSERT_EQ(::chmod(counter.c_str(), 0644), 0);
    ShareBetweenAccounts();
    nvx_test::ProgramRun run = RunAs(kSecond, "DELETE FROM FINDEX WORDS 5");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, testing::HasSubstr("The replication folder " + notes +
                                            " is refused: it exists but this account may not "
                                            "write in it (it belongs to user " +
                                            std::to_string(kBuilder)));
    if (c.by_build) {
      run = RunAs(kBuilder, "DELETE FROM FINDEX WORDS 3");
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      run = nvx_test::RunProgram(
          "/bin/sh", {"-ec",
                      "chgrp -R \"$0\" \"$1\"; chmod -R g+rwX \"$1\"; "
                      "find \"$1\" -type d -exec chmod g+s {} +",
                      std::to_string(kInstallation), notes});
      ASSERT_EQ(run.status, 0) << run.err;
    }
    struct stat status {};
    ASSERT_EQ(::stat(notes.c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, kInstallation);
    EXPECT_EQ(status.st_mode & 02070, 02070u);
    ASSERT_EQ(::stat(counter.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kBuilder);
    EXPECT_EQ(status.st_gid, kInstallation);
    EXPECT_EQ(status.st_mode & 0060, 0060u);
    run = RunAs(kSecond, "DELETE FROM FINDEX WORDS 5");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Keys(true), Keys(false));
    EXPECT_THAT(Keys(true), testing::Not(testing::HasSubstr(",5,")));
  }
}

// A server that made the home's Config itself made it its own account's
// alone (0750 with that account's group) while its key took the
// installation's group: the other accounts' builds failed to replicate
// with "authentication failed … The key file …/Config/server.key cannot be
// read". Config is now the installation's group's to pass through (0750),
// and the key is that group's to read (0640).
TEST_F(TwoAccountTest, AServerMakesConfigForTheInstallationsGroup) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv to run statements as two accounts";
  Build(0);
  ShareBetweenAccounts();
  GiveTo(local_.Home() + "replication", kBuilder, kInstallation, 02770);
  // The synchronization server's installation is of the group too.
  GiveTo(replica_data_, kBuilder, kInstallation, 02770);
  GiveTo(local_.Root() + "/replica/locks", kBuilder, kInstallation, 03770);
  const std::string config = local_.Home() + "Config";
  fs::remove_all(config);
  StartSyncServer("");
  struct stat status {};
  ASSERT_EQ(::stat(config.c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, kInstallation);
  EXPECT_EQ(status.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((config + "/server.key").c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, kInstallation);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  const nvx_test::ProgramRun run = RunAs(kSecond, "DELETE FROM FINDEX WORDS 5");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, testing::Not(testing::HasSubstr("authentication failed")));
}

// The members of the installation run the synchronization server on the
// replica in turn, under umask 077; each server was killed and left a
// received file behind. The first made the receive folder its account's
// alone (drwx--S---), and the next member's server exited with "The
// receive folder cannot be made in …", so that the builder's sends lagged
// until an administrator acted. The folder is now the installation's
// group's as the data folder's other folders are, and each server empties
// what the one before left there and serves.
TEST_F(TwoAccountTest, EachMembersSyncServerServesAfterTheOthers) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv to run servers as two accounts";
  Build(0);
  ShareBetweenAccounts();
  GiveTo(local_.Home() + "replication", kBuilder, kInstallation, 02770);
  GiveTo(replica_data_, kBuilder, kInstallation, 02770);
  GiveTo(local_.Root() + "/replica/locks", kBuilder, kInstallation, 03770);
  const std::string receive = replica_data_ + ".receive";
  int version = 1;
  for (const uid_t account : {kBuilder, kSecond, kBuilder}) {
    SCOPED_TRACE(account);
    sync_.reset();
    sync_ = OnReplica([&] {
      return ServeAs(account, NVX_SYNC_SERVER, {"--port", "0", "--data", replica_data_},
                     ChildProgram::Output::kFirstLine);
    });
    ASSERT_GT(sync_->Port(), 0) << nvx_test::InstallFolder::ReadFile(ServerErrors(account));
    proxy_->SetTarget(sync_->Port());
    struct stat status {};
    ASSERT_EQ(::stat(receive.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, account);
    EXPECT_EQ(status.st_gid, kInstallation);
    EXPECT_EQ(status.st_mode & 07777, 02770u);
    Fill(version = 1 - version);
    Expect(S_OK, BuildFindex());
    EXPECT_EQ(Keys(true), Keys(false));
    EXPECT_EQ(Answers(true), Answers(false));
    sync_->Signal(SIGKILL);
    sync_->Wait();
    const std::string left = receive + "/left";
    std::ofstream(left) << "received";
    ASSERT_EQ(::chown(left.c_str(), account, kInstallation), 0);
    ASSERT_EQ(::chmod(left.c_str(), 0600), 0);
  }
  // One that an older server left its account's alone is named, with why.
  ASSERT_EQ(::chmod(receive.c_str(), 0700), 0);
  sync_.reset();
  sync_ = OnReplica([&] {
    return ServeAs(kSecond, NVX_SYNC_SERVER, {"--port", "0", "--data", replica_data_},
                   ChildProgram::Output::kFirstLine);
  });
  EXPECT_EQ(sync_->Wait(), 1);
  EXPECT_THAT(nvx_test::InstallFolder::ReadFile(ServerErrors(kSecond)),
              testing::HasSubstr("The receive folder " + receive +
                                 " exists but cannot be read by this account (it belongs to user " +
                                 std::to_string(kBuilder)));
}

// A second synchronization server started on the data folder of a running
// one (another port) emptied the receive folder at its start, now that the
// folder is the group's: another member's server removed the first one's
// files in transit and the folder itself, and the first failed every later
// receive until restarted. The second, of another member and naming the
// folder by a link, now refuses to start, naming the folder and the first
// one's process, and the first serves on.
TEST_F(TwoAccountTest, ASecondSyncServerOnADataFolderRefusesToStart) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv to run servers as two accounts";
  Build(0);
  ShareBetweenAccounts();
  fs::create_directories(local_.Home() + "replication");
  GiveTo(local_.Home() + "replication", kBuilder, kInstallation, 02770);
  GiveTo(replica_data_, kBuilder, kInstallation, 02770);
  GiveTo(local_.Root() + "/replica/locks", kBuilder, kInstallation, 03770);
  const auto serve_as = [&](uid_t account, const std::string& data) {
    return OnReplica([&] {
      return ServeAs(account, NVX_SYNC_SERVER, {"--port", "0", "--data", data},
                     ChildProgram::Output::kFirstLine);
    });
  };
  sync_.reset();
  sync_ = serve_as(kBuilder, replica_data_);
  ASSERT_GT(sync_->Port(), 0) << nvx_test::InstallFolder::ReadFile(ServerErrors(kBuilder));
  proxy_->SetTarget(sync_->Port());
  const std::string in_transit = replica_data_ + ".receive/in-transit";
  std::ofstream(in_transit) << "received";
  const std::string link = local_.Root() + "/replica-data";
  fs::create_directory_symlink(replica_data_, link);

  const auto second = serve_as(kSecond, link);
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_THAT(nvx_test::InstallFolder::ReadFile(ServerErrors(kSecond)),
              testing::HasSubstr("Another synchronization server (process " +
                                 std::to_string(sync_->Pid()) + ") serves the data folder " +
                                 link + ": one server at a time receives into its folder " +
                                 link + "/.receive"));
  EXPECT_TRUE(fs::exists(in_transit));
  Fill(1);
  Expect(S_OK, BuildFindex());
  EXPECT_EQ(Keys(true), Keys(false));
  EXPECT_EQ(Answers(true), Answers(false));
}

// A member made home and its Config by hand under umask 077 (home 0700, or
// 0755 as mkdir -m gives it) and copied the server key in as 0600, with a
// note of its own beside it and the key of its saved connections. Its
// server gave Config the installation's group but left the files in it
// and home as they were: the other member's server exited, saying first
// "The folder … cannot be made … Permission denied" about a folder that
// exists, then "The key file … cannot be read". Then its server handed
// home over as 0750, opening a login folder used as home to the group's
// listing, and its nvxExecute handed nothing over: the other member's
// replicating statements said only that the key file cannot be read. Now
// every program of the owner hands over Config and the files in it (the
// saved connections' key stays the owner's alone), a key copied in later
// too, and lets the group pass through home and nothing more, but never
// through its login folder; until then, the other member is told why it
// cannot use them, down to the key's owner, group and mode, or the
// administrator's command for a login folder.
TEST_F(TwoAccountTest, AConfigMadeByHandIsHandedOverWithItsKey) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and setpriv to run servers as two accounts";
  if (!CanNameLoginFolders()) GTEST_SKIP() << "needs unshare to give the builder a login folder";
  std::string home = local_.Home();
  home.pop_back();
  const std::string config = home + "/Config";
  const std::string key_path = config + "/server.key";
  const std::string builder = std::to_string(kBuilder);
  const std::string installation = std::to_string(kInstallation);
  const std::string passage = "this account may not pass through " + home +
                              " (it belongs to user " + builder + " and group " + builder +
                              ", mode 0700)";
  enum class By { kServer, kExecute };
  const struct {
    const char* name;
    mode_t home_mode;  // as the builder made it
    bool login;        // home is the builder's login folder
    bool config_first;  // Config was the installation's (0750) before the key was copied in
    By by;             // the builder's program that hands Config over
    std::string refused;  // what the other member is told before
    mode_t home_after;
    gid_t home_group_after;
  } cases[] = {
      {"closed home, server", 0700, false, false, By::kServer, passage, 0710, kInstallation},
      {"listable home, server", 0755, false, false, By::kServer,
       "The configuration folder " + config +
           " is refused: it exists but this account may not read it (it belongs to user " +
           builder,
       0755, kBuilder},
      {"closed home, nvxExecute", 0700, false, false, By::kExecute, passage, 0710, kInstallation},
      {"login folder, nvxExecute", 0700, true, false, By::kExecute,
       passage + ", the login folder of user " + builder +
           ", which the programs never change. An administrator lets the "
           "installation's group pass through it without listing it (chgrp " + installation +
           " " + home + "; chmod g=x " + home + ")",
       0700, kBuilder},
      {"key copied in later, nvxExecute", 0750, false, true, By::kExecute,
       "The key file " + key_path + " cannot be read: this account may not read it (it belongs "
       "to user " + builder + " and group " + builder + ", mode 0600). Its "
       "owner's programs give it to the installation's group when one of them next starts and "
       "uses it; or, as its "
       "owner or root: chgrp " + installation + " " + key_path + "; chmod 0640 " + key_path,
       0750, kInstallation},
  };
  // The servers run on the replica's installation, which shares home.
  ShareBetweenAccounts();
  GiveTo(replica_data_, kBuilder, kInstallation, 02770);
  GiveTo(local_.Root() + "/replica/locks", kBuilder, kInstallation, 03770);
  const auto serve_as = [&](uid_t account) {
    return OnReplica([&] {
      return ServeAs(account, NVX_ENGINE_SERVER, {"--port", "0"}, ChildProgram::Output::kListening);
    });
  };
  // What the other member is told when it uses Config (empty: it can).
  const auto other_member = [&](By by) -> std::string {
    if (by == By::kServer) {
      auto server = serve_as(kSecond);
      if (server->Port() > 0) return server->Stop() == 0 ? "" : "stopped badly";
      server->Wait();
      return nvx_test::InstallFolder::ReadFile(ServerErrors(kSecond));
    }
    const nvx_test::ProgramRun run = RunAs(kSecond, "DELETE FROM FINDEX WORDS 5");
    return run.status == 0 ? "" : run.err;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(0);
    ShareBetweenAccounts();
    fs::create_directories(local_.Home() + "replication");
    GiveTo(local_.Home() + "replication", kBuilder, kInstallation, 02770);
    const std::string key = nvx_test::InstallFolder::ReadFile(key_path);
    ASSERT_FALSE(key.empty());
    fs::remove_all(config);
    const struct {
      std::string path;
      mode_t made;
      mode_t handed;  // the mode it is handed over with
    } made[] = {{config, 0700, 0750},
                {key_path, 0600, 0640},
                {config + "/notes.txt", 0644, 0640},
                {config + "/norvex.key", 0600, 0600}};
    for (const auto& entry : made) {
      if (entry.path == config) {
        fs::create_directory(config);
      } else {
        std::ofstream(entry.path) << key;
      }
      ASSERT_EQ(::chown(entry.path.c_str(), kBuilder, kBuilder), 0);
      ASSERT_EQ(::chmod(entry.path.c_str(), entry.made), 0);
    }
    if (c.config_first) {
      ASSERT_EQ(::chown(config.c_str(), kBuilder, kInstallation), 0);
      ASSERT_EQ(::chmod(config.c_str(), 0750), 0);
    }
    // The guide's home for a Config made first, else the builder's own.
    ASSERT_EQ(::chown(home.c_str(), kBuilder, c.config_first ? kInstallation : kBuilder), 0);
    ASSERT_EQ(::chmod(home.c_str(), c.home_mode), 0);
    SetLoginFolder(c.login ? home : "");

    std::string told = other_member(c.by);
    EXPECT_THAT(told, testing::HasSubstr(c.refused));
    EXPECT_THAT(told, testing::Not(testing::HasSubstr("cannot be made")));

    if (c.by == By::kServer) {
      auto server = serve_as(kBuilder);
      ASSERT_GT(server->Port(), 0) << nvx_test::InstallFolder::ReadFile(ServerErrors(kBuilder));
      EXPECT_EQ(server->Stop(), 0);
    } else {
      const nvx_test::ProgramRun run = RunAs(kBuilder, "DELETE FROM FINDEX WORDS 3");
      EXPECT_EQ(run.status, 0) << run.err;
    }
    struct stat status {};
    ASSERT_EQ(::stat(home.c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, c.home_group_after);
    EXPECT_EQ(status.st_mode & 07777, c.home_after);
    for (const auto& entry : made) {
      ASSERT_EQ(::stat(entry.path.c_str(), &status), 0);
      EXPECT_EQ(status.st_gid, kInstallation) << entry.path;
      EXPECT_EQ(status.st_mode & 0777, entry.handed) << entry.path;
    }

    told = other_member(c.by);
    if (c.login) {
      // The login folder stays closed until an administrator runs what the
      // message says.
      EXPECT_THAT(told, testing::HasSubstr(c.refused));
      const nvx_test::ProgramRun admin = nvx_test::RunProgram(
          "/bin/sh", {"-ec", "chgrp " + installation + " " + home + "; chmod g=x " + home});
      ASSERT_EQ(admin.status, 0) << admin.err;
      told = other_member(c.by);
    }
    EXPECT_EQ(told, "");
    EXPECT_EQ(nvx_test::InstallFolder::ReadFile(key_path), key);
    if (c.by == By::kExecute) {
      EXPECT_EQ(Keys(true), Keys(false));
    }
  }
  SetLoginFolder("");
}

// Notes are numbered from the folder's counter file `sequence`; when it is
// lost (removed, or a folder restored without it), numbering goes on above
// every note there, so that a new note sorts after the older ones. It
// started at 1 again: the newest change sorted first.
TEST_F(ReplicaLagTest, ANoteNumberedAfterItsCounterIsLostSortsAfterTheOlderOnes) {
  Build(0);
  Begin(Outage::kAbsent);
  for (const char16_t* statement : {u"DELETE FROM FINDEX WORDS 3", u"DELETE FROM FINDEX WORDS 4"}) {
    EXPECT_TRUE(Failed(Run(statement))) << WideToAnsi(statement);
  }
  const std::string notes = local_.Home() + "replication/";
  const std::vector<std::string> before = NotesIn(notes);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(fs::remove(notes + "sequence"));
  EXPECT_TRUE(Failed(Run(u"DELETE FROM FINDEX WORDS 5")));
  const std::vector<std::string> after = NotesIn(notes);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2), before);
  End(Outage::kAbsent);
  Expect(S_OK, Run(u"DELETE FROM FINDEX FIXED 1"));
  EXPECT_EQ(Keys(true), Keys(false));
  EXPECT_THAT(NotesIn(notes), testing::IsEmpty());
}

// A session with a data path of its own (request 50: a sub-folder of the
// data folder) made a findex with the name of one of the installation's:
// its note, under the installation's item, named the sub-folder's files,
// and the replica received them as the installation's findex. Items of
// another data path are not replicated: the replica keeps the
// installation's findex and nothing is noted.
TEST_F(ReplicaLagTest, ASessionInAnotherDataPathIsNotReplicated) {
  Build(0);
  const std::string before = Keys(true);
  ASSERT_EQ(before, Keys(false));
  const std::string other = local_.Data() + "guest/";
  for (const char* sub : {"Config", "WorkData", "DataStore", "Indexes", "Orders"}) {
    fs::create_directories(other + "PUBLIC/" + sub);
  }
  nvx_test::RunSql(database_, "update docs set body = 'beta'");
  Expect(S_OK, builder_->SetDataPath(AnsiToWide(other)));
  Expect(S_OK, BuildFindex());
  ASSERT_TRUE(fs::exists(other + "PUBLIC/Indexes/WORDS.fst"));
  EXPECT_THAT(NotesIn(local_.Home() + "replication"), testing::IsEmpty());
  // A statement of the installation's own then sends what it owes alone.
  builder_ = std::make_unique<db>();
  Expect(S_OK, Run(u"DELETE FROM FINDEX FIXED 1"));
  EXPECT_EQ(Keys(true), before);
  EXPECT_EQ(Keys(true), Keys(false));
}

// The engine server's retry and a statement sending one item at once: the
// second sender waited 10 s for the first, then said that the replica lags
// ("still sending") and wrote a lag record, although the first send
// succeeded. It now waits for the first (up to twice the socket time-out)
// and, finding the notes sent, reports nothing.
TEST_F(ReplicaLagTest, TwoSendersOfOneItemReportNoLag) {
  Build(0);
  RegistryWrite(kSettingSocketTimeout, "30");
  proxy_->SetDelay(std::chrono::milliseconds(10500));
  const int before = proxy_->Connections();
  HRESULT statement = E_FAIL;
  std::thread first([&] { statement = Run(u"DELETE FROM FINDEX WORDS 3"); });
  while (proxy_->Connections() == before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string second = RetryReplication();
  first.join();
  EXPECT_EQ(second, "");
  Expect(S_OK, statement);
  for (const auto& entry : fs::directory_iterator(local_.Home() + "replication")) {
    EXPECT_NE(entry.path().extension(), ".lag") << entry.path();
  }
  EXPECT_EQ(proxy_->Connections(), before + 1);
  proxy_->SetDelay(std::chrono::milliseconds(100));
  EXPECT_EQ(Keys(true), Keys(false));
}

// A builder whose home lacked the server key failed with "No server key
// file ...: copy it", and for the retry interval after the key was copied
// in its statements kept failing with that reason without trying the
// server. A key file that differs from the one the failed try had now ends
// that wait: the next statement sends.
TEST_F(ReplicaLagTest, AKeyCopiedInIsUsedByTheNextStatement) {
  RegistryWrite(replica_lag::kSettingReplicaRetryInterval, "600");
  Build(0);
  const std::string key = local_.Home() + "Config/server.key";
  const std::string kept = local_.Root() + "/server.key";
  fs::rename(key, kept);
  std::string message = Description(Run(u"DELETE FROM FINDEX WORDS 3"));
  EXPECT_THAT(message, testing::HasSubstr("The change made here stands"));
  EXPECT_THAT(message, testing::HasSubstr("No server key file " + key));
  // Without a new key the wait holds.
  message = Description(Run(u"DELETE FROM FINDEX WORDS 4"));
  EXPECT_THAT(message, testing::HasSubstr("replica_retry_interval"));

  fs::copy_file(kept, key);
  Expect(S_OK, Run(u"DELETE FROM FINDEX WORDS 5"));
  EXPECT_EQ(Keys(true), Keys(false));
}

// With the synchronization server stopped (it accepts and never answers),
// every flex-data close waited the socket time-out twice (part and chunk
// file) and DeleteFromIndex once per key. Now the first call tries the
// server once; until the retry interval has passed, later calls of any
// program note their change and say at once that the replica lags, and the
// retries bring the replica back.
TEST_F(FlexReplicaLagTest, AHungReplicaCostsOneWait) {
  RegistryWrite(replica_lag::kSettingReplicaRetryInterval, "600");
  CreateNews(6);
  ExpectReplicaHoldsTheBuildersTexts();
  sync_->Signal(SIGSTOP);
  const int before = proxy_->Connections();
  std::vector<std::string> lags;
  lags.push_back(Update(7, 2));
  const auto flex = Flex();
  for (int key = 1; key <= 4; ++key) lags.push_back(Description(flex->DeleteFromIndex(u"NEWS", key)));
  lags.push_back(Update(9, 1));
  lags.push_back(Description(Run(u"DELETE FROM FINDEX FIXED 1")));
  for (const std::string& lag : lags) {
    EXPECT_THAT(lag, testing::HasSubstr("The change made here stands")) << lag;
  }
  EXPECT_THAT(lags.back(), testing::HasSubstr("replica_retry_interval"));
  EXPECT_EQ(proxy_->Connections(), before + 1);
  EXPECT_TRUE(Holds(Texts(false), 9));
  EXPECT_FALSE(Holds(Texts(false), 2));

  sync_->Signal(SIGCONT);
  // The retries try the server whenever they run.
  EXPECT_EQ(RetryReplication(), "");
  ExpectReplicaHoldsTheBuildersTexts();
  EXPECT_TRUE(NotesIn(local_.Home() + "replication").empty());
  Expect(S_OK, flex->DeleteFromIndex(u"NEWS", 5));
  ExpectReplicaHoldsTheBuildersTexts();
}

// A replication note that cannot be written stops its publish with its own
// reason; a findex build and a flex-data close told it as "Time out while
// waiting for access to rename index", as if a lock had been waited for.
TEST_F(FlexReplicaLagTest, ANoteThatCannotBeWrittenIsNoTimeOut) {
  CreateNews(3);
  const std::string notes = local_.Home() + "replication";
  fs::remove_all(notes);
  std::ofstream(notes) << "a file in the folder's place";
  for (const std::string& failure :
       {Description(Run(u"CREATE FINDEX FIXED ON fixed body KEY id")), Update(4, 1)}) {
    EXPECT_THAT(failure, testing::HasSubstr("Cannot use the folder of replication notes"));
    EXPECT_THAT(failure, testing::HasSubstr("it is not a folder"));
    EXPECT_THAT(failure, testing::Not(testing::HasSubstr("Time out")));
  }
  EXPECT_FALSE(Holds(Texts(false), 4));
  fs::remove(notes);
  EXPECT_EQ(Update(4, 1), "");
  ExpectReplicaHoldsTheBuildersTexts();
}

// A note written ahead reaches its final name only by a rename just
// before its publish; on a machine that stops before that rename is on
// disk, the publish can stand while the note keeps its temporary name. A
// temporary note of a process that no longer runs was removed, and the
// replica never got the change; it is now put in place and sent.
TEST_F(ReplicaLagTest, ANoteLeftUnplacedByAStoppedMachineIsSent) {
  Build(0);
  // The publish stood here, unsent.
  RegistryWrite(kSettingSyncEnabled, "0");
  Expect(S_OK, Run(u"DELETE FROM FINDEX WORDS 3"));
  RegistryWrite(kSettingSyncEnabled, "1");
  ASSERT_NE(Keys(true), Keys(false));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string stem = "32095055424c494309574f524453";  // "2\tPUBLIC\tWORDS"
  const std::string pid = std::to_string(gone);
  const std::string notes = local_.Home() + "replication/";
  fs::create_directories(notes);
  const std::string temp =
      notes + stem + ".00000000000000000001-" + pid + "-1.note." + pid + "-1.tmp";
  std::ofstream(temp) << "NORVEX REPLICATION NOTE 1\nitem\t" << kSyncSetFindex
                      << "\tPUBLIC\tWORDS\nfile\t" << local_.Data() << "PUBLIC/Indexes/WORDS.del\n";
  Expect(S_OK, Run(u"DELETE FROM FINDEX FIXED 1"));
  EXPECT_EQ(Keys(true), Keys(false));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_THAT(NotesIn(notes), testing::IsEmpty());
}

}  // namespace
