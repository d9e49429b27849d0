// The "nvxError" unit: the object model's one exception type, its own error
// and warning numbers with their texts, and the per-thread error object
// through which every object-model class raises them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/ComStatus.h"

// The object model's own failures.
enum nvxErrorNumbers : int32_t {
  errCONNECTION_NOT_SET = 7000,
  errINVALID_NORVEX_SQL = 7001,
  errCANNOT_DELETE_PUBLIC_GROUP = 7002,
  errCANNOT_REMOVE_LOCAL_HOST = 7003,
  errINDEX_DOES_NOT_EXIST = 7004,
  errORDER_DOES_NOT_EXIST = 7005,
  errSERVER_DOES_NOT_EXIST = 7006,
};

enum nvxWarningNumbers : int32_t {
  warDSN_NOT_ADDED = 8000,
};

// The automation run time's numbers that the object model raises as well.
enum nvxRuntimeErrorNumbers : int32_t {
  kErrInvalidArgument = 5,
  kErrOverflow = 6,
  kErrPathFileAccess = 75,
  kErrTypeMismatch = 13,
  kErrResourceNotFound = 326,
  kErrCannotCreateObject = 429,
  kErrDuplicateKey = 457,
  // Of the data layer (ado::Recordset).
  kErrNoCurrentRow = 3021,
  kErrFieldNotFound = 3265,
};

// The source of the object model's own errors.
inline constexpr char kHalmoraSource[] = "Halmora";

// nvxException is what every object-model member throws: the object
// model's own numbers (7000 to 7006, 8000), the run-time numbers above, or
// an engine object's failure carried unchanged (its HRESULT, the ProgID
// that reported it and its description). what() is the description in
// UTF-8. Copyable; no state beyond its three fields.
class nvxException : public std::runtime_error {
 public:
  nvxException(int32_t number, std::string source, std::u16string description);

  int32_t Number() const { return number_; }
  const std::string& Source() const { return source_; }
  const std::u16string& Description() const { return description_; }

 private:
  int32_t number_;
  std::string source_;
  std::u16string description_;
};

// nvxError raises the object model's errors and warnings with their texts
// and keeps the last one, so that a caller that had to do its own work
// after catching it can raise it again (ReRaise). Every class of the object
// model uses the one instance of its thread (ThreadError()); clients may
// create their own. Not shared between threads. Every member that raises
// throws nvxException; a number that has no text raises kErrResourceNotFound
// instead. Registered as "Halmora.nvxError".
class nvxError : public ComObject {
 public:
  // The instance of the calling thread, created on first use.
  static nvxError& ThreadError();

  [[noreturn]] void ReRaise() const;
  [[noreturn]] void RaiseError(nvxErrorNumbers ErrorNumber);
  // "%1", "%2", "%3" in the text are replaced, in that order and each over
  // the whole text so far, by the parameters (a missing one is empty).
  [[noreturn]] void RaiseWarning(nvxWarningNumbers WarningNumber,
                                 const std::u16string& pstrParameter1 = u"",
                                 const std::u16string& pstrParameter2 = u"",
                                 const std::u16string& pstrParameter3 = u"");

  int16_t LastNumber() const { return last_number_; }
  const std::u16string& LastMessage() const { return last_message_; }

 private:
  [[noreturn]] void Raise(int32_t number, std::u16string message);

  int16_t last_number_ = 0;
  std::u16string last_message_;
};

// The text of an object-model error or warning number; empty when it has none.
std::u16string nvxErrorText(int32_t number);

// Throws the run-time error (5, 6, 13, 326, 429, 457, 3021, 3265) with its
// short text, detail appended after ": " when given.
[[noreturn]] void RaiseRuntimeError(nvxRuntimeErrorNumbers number,
                                    const std::u16string& detail = u"");

// An engine object's call: nothing when status succeeded; else throws
// nvxException with the status, and the source and description of the
// calling thread's error record (taken, so cleared), unchanged.
void CheckEngine(HRESULT status);
