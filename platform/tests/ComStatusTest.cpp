/*
 * Tests the COM-style status helpers: HRESULT values and their success test, a per-thread
 * last-error record that can be taken once, and a process-wide registry that maps ProgIDs,
 * ignoring case, to factories making ComObject instances. CreateObject<T> looks a ProgID up, runs
 * its factory and converts the object to the asked-for interface, giving null when either step
 * finds nothing. The registry fixture registers and removes its own names, so cases do not see one
 * another's entries.
 */
#include "platform/ComStatus.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

// Found by argument-dependent lookup, as the type lives in the global namespace.
static std::ostream& operator<<(std::ostream& out, const ErrorRecord& record) {
  out << "{source \"" << record.source << "\", description \"";
  for (char16_t unit : record.description) {
    if (unit < 0x80) {
      out << static_cast<char>(unit);
    } else {
      out << "\\u" << std::hex << static_cast<int>(unit) << std::dec;
    }
  }
  return out << "\"}";
}

namespace {

TEST(ComStatusTest, StatusValuesAndTheirSign) {
  // Each failure value has its top bit set, so it is negative as a signed HRESULT; S_FALSE counts
  // as a success like S_OK.
  EXPECT_EQ(static_cast<std::uint32_t>(E_FAIL), 0x80004005u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_NOTIMPL), 0x80004001u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_INVALIDARG), 0x80070057u);
  EXPECT_EQ(static_cast<std::uint32_t>(E_OUTOFMEMORY), 0x8007000Eu);
  EXPECT_EQ(static_cast<std::uint32_t>(DISP_E_EXCEPTION), 0x80020009u);
  for (HRESULT success : {S_OK, S_FALSE}) {
    EXPECT_TRUE(Succeeded(success)) << success;
    EXPECT_FALSE(Failed(success)) << success;
  }
  for (HRESULT failure : {E_FAIL, E_NOTIMPL, E_INVALIDARG, E_OUTOFMEMORY, DISP_E_EXCEPTION}) {
    EXPECT_TRUE(Failed(failure)) << failure;
    EXPECT_FALSE(Succeeded(failure)) << failure;
  }
}

TEST(ComStatusTest, ErrorRecordIsTakenOnceByTheSameThread) {
  // The thread starts with no record; the record left by FailWithErrorRecord is replaced by the
  // later SetLastErrorRecord, because only the latest one is kept, and taking it leaves none.
  EXPECT_EQ(TakeLastErrorRecord(), std::nullopt);
  EXPECT_EQ(FailWithErrorRecord("Sarnic.db.5.0", u"Findex NEWS does not exist"), DISP_E_EXCEPTION);
  SetLastErrorRecord({"Sarnic.db.5.0", u"Time out while waiting for write access to index \u00e9"});
  EXPECT_EQ(TakeLastErrorRecord(),
            (ErrorRecord{"Sarnic.db.5.0", u"Time out while waiting for write access to index \u00e9"}));
  EXPECT_EQ(TakeLastErrorRecord(), std::nullopt);
}

TEST(ComStatusTest, ErrorRecordStaysOnItsThread) {
  SetLastErrorRecord({"Main.db", u"main"});
  std::optional<ErrorRecord> seen_by_other;
  // A new thread sees nothing of the main thread's record, and what it sets never reaches the main
  // thread; join makes its writes visible before the checks.
  std::thread other([&] {
    seen_by_other = TakeLastErrorRecord();
    SetLastErrorRecord({"Other.db", u"other"});
  });
  other.join();
  EXPECT_EQ(seen_by_other, std::nullopt);
  EXPECT_EQ(TakeLastErrorRecord(), (ErrorRecord{"Main.db", u"main"}));
}

// An interface reached only through CreateObject<Idb>, which converts the created object to it.
class Idb {
 public:
  virtual ~Idb() = default;
  virtual std::string GetVersion() const = 0;
};

// Derives from ComObject so the registry can hold it and from Idb so the conversion succeeds;
// version_ shows which factory made it.
class Db : public ComObject, public Idb {
 public:
  explicit Db(std::string version) : version_(std::move(version)) {}
  std::string GetVersion() const override { return version_; }

 private:
  std::string version_;
};

// No registered class implements this, so asking for it yields null.
class Unrelated {
 public:
  virtual ~Unrelated() = default;
};

// Registers the test's classes and removes them again, so that the
// process-wide registry is left as it was found.
class ClassRegistryTest : public testing::Test {
 protected:
  // One factory under two names, so each name can be replaced or removed on its own.
  void SetUp() override {
    ClassFactory make_db = [] { return std::make_shared<Db>("5.07"); };
    RegisterClassFactory("Test.db.5.0", make_db);
    RegisterClassFactory("Test.db", make_db);
  }
  void TearDown() override {
    UnregisterClassFactory("Test.db.5.0");
    UnregisterClassFactory("Test.db");
  }
};

TEST_F(ClassRegistryTest, CreatesByProgIdWhateverTheCase) {
  // Lookup ignores case only; a trailing space or an extra letter finds nothing, as the next case
  // shows.
  for (const char* progid : {"Test.db.5.0", "Test.db", "TEST.DB", "test.Db.5.0"}) {
    std::shared_ptr<Idb> db = CreateObject<Idb>(progid);
    ASSERT_TRUE(db) << progid;
    EXPECT_EQ(db->GetVersion(), "5.07");
  }
  // Compares pointers: each call runs the factory again and gets a distinct object.
  EXPECT_NE(CreateObject<Idb>("Test.db"), CreateObject<Idb>("Test.db"));  // a new object each time
}

TEST_F(ClassRegistryTest, UnknownProgIdOrInterfaceGivesNull) {
  EXPECT_EQ(CreateObjectByProgId("Test.dbx"), nullptr);
  EXPECT_EQ(CreateObjectByProgId("Test.db "), nullptr);
  EXPECT_EQ(CreateObjectByProgId(""), nullptr);
  EXPECT_EQ(CreateObject<Unrelated>("Test.db"), nullptr);
  EXPECT_FALSE(UnregisterClassFactory("Test.dbx"));
}

TEST_F(ClassRegistryTest, RegistrationIsReplacedAndRemoved) {
  // A name differing only in case replaces the existing entry and leaves the other name's factory
  // alone; unregistering also ignores case and returns whether a name was removed.
  RegisterClassFactory("TEST.DB", [] { return std::make_shared<Db>("5.08"); });
  EXPECT_EQ(CreateObject<Idb>("Test.db")->GetVersion(), "5.08");
  EXPECT_EQ(CreateObject<Idb>("Test.db.5.0")->GetVersion(), "5.07");
  EXPECT_TRUE(UnregisterClassFactory("test.db"));
  EXPECT_EQ(CreateObjectByProgId("Test.db"), nullptr);
}

TEST_F(ClassRegistryTest, BadRegistrationsAreRefused) {
  // An empty name or an empty factory throws std::invalid_argument, and the refused name is not
  // registered.
  EXPECT_THROW(RegisterClassFactory("", [] { return std::make_shared<Db>("x"); }), std::invalid_argument);
  EXPECT_THROW(RegisterClassFactory("Test.Empty", ClassFactory()), std::invalid_argument);
  EXPECT_EQ(CreateObjectByProgId("Test.Empty"), nullptr);
}

TEST_F(ClassRegistryTest, FactoryMayCreateByNameAndItsFailurePassesOn) {
  // A factory may look up another ProgID while it runs, and an exception thrown by a factory
  // reaches the caller of CreateObjectByProgId unchanged.
  RegisterClassFactory("Test.Wrapper", [] { return CreateObjectByProgId("Test.db"); });
  RegisterClassFactory("Test.Broken", []() -> std::shared_ptr<ComObject> {
    throw std::runtime_error("cannot start");
  });
  EXPECT_TRUE(CreateObject<Idb>("Test.Wrapper"));
  EXPECT_THROW(CreateObjectByProgId("Test.Broken"), std::runtime_error);
  // Removed here because TearDown removes only the fixture's two names.
  UnregisterClassFactory("Test.Wrapper");
  UnregisterClassFactory("Test.Broken");
}

}  // namespace
