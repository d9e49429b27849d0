// The status of an engine object's method call and the registry that
// creates engine objects by name.
//
// What callers may rely on:
// - HRESULT is a 32-bit signed status; negative means failure. The
//   constants below have their customary values and are the only ones the
//   engine objects return.
// - The error record is per thread: a method that fails stores one
//   (SetLastErrorRecord, or FailWithErrorRecord which also gives the
//   status), and its caller on the same thread takes it back
//   (TakeLastErrorRecord), which clears it. A record set on one thread is
//   never seen on another. A newer record replaces an older one.
// - The class registry maps ProgIDs to factories for the whole process.
//   ProgIDs compare without regard to the case of ASCII letters (other
//   bytes compare exactly). An unknown ProgID creates nothing: a null
//   pointer, for the caller to report. Registering and creating are safe
//   from any thread; a factory runs outside the registry's lock, so it may
//   itself create objects by name.
// - Objects are shared by std::shared_ptr: the last owner destroys them.
//   CreateObject<T> gives the object as T, or null when it is not a T.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);

constexpr bool Succeeded(HRESULT status) { return status >= 0; }
constexpr bool Failed(HRESULT status) { return status < 0; }

// What a failing method tells its caller beyond its status.
struct ErrorRecord {
  std::string source;          // the ProgID of the failing object's class
  std::u16string description;  // the message for the user

  bool operator==(const ErrorRecord&) const = default;
};

void SetLastErrorRecord(ErrorRecord record);
// The record of this thread, which is cleared; empty when none was set.
std::optional<ErrorRecord> TakeLastErrorRecord();
// Stores the record and returns DISP_E_EXCEPTION, the status of a method
// that failed with an error record.
HRESULT FailWithErrorRecord(std::string source, std::u16string description);

// The pass that every record's description goes through as it is stored:
// a record is text that a person or a remote client reads, so the module
// that shows lines installs its sink here once, for every record of the
// process wherever it is made. Without one, descriptions are stored as
// given. Safe from any thread.
using ErrorTextFilter = std::u16string (*)(std::u16string_view);
void SetErrorTextFilter(ErrorTextFilter filter);

// The base of every object created by ProgID. Asking an object for one of
// its interfaces is a dynamic_cast from here.
class ComObject {
 public:
  virtual ~ComObject() = default;
};

using ClassFactory = std::function<std::shared_ptr<ComObject>()>;

// Registers factory under progid, replacing an earlier registration of the
// same ProgID. Throws std::invalid_argument for an empty ProgID or factory.
void RegisterClassFactory(std::string_view progid, ClassFactory factory);
// Removes the registration; false when the ProgID was not registered.
bool UnregisterClassFactory(std::string_view progid);
// A new object of the class registered under progid; null when none is.
// What the factory throws passes on.
std::shared_ptr<ComObject> CreateObjectByProgId(std::string_view progid);

template <class T>
std::shared_ptr<T> CreateObject(std::string_view progid) {
  return std::dynamic_pointer_cast<T>(CreateObjectByProgId(progid));
}
