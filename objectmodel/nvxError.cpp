/*
 * Maps the object model's error, warning and run-time numbers to texts and turns each failure into
 * a thrown nvxException. Object-model numbers go through the thread's nvxError, which records the
 * number and message before throwing so that ReRaise can throw them again. Run-time numbers and
 * engine failures are thrown directly and leave that record untouched. A number missing from its
 * table, or outside its range, is replaced by run-time error 326.
 */
#include "objectmodel/nvxError.h"

#include <utility>

#include "objectmodel/ObjectModelInternal.h"
#include "platform/CodePage.h"

namespace {

struct NumberText {
  int32_t number;
  const char16_t* text;
};

// The string table of the object model's own numbers.
constexpr NumberText kErrorTexts[] = {
    {errCONNECTION_NOT_SET, u"The connection is not set or has been set to nothing"},
    {errINVALID_NORVEX_SQL, u"The provided SQL Statement is not a valid Norvex SQL Statement"},
    {errCANNOT_DELETE_PUBLIC_GROUP, u"You cannot remove the Public group"},
    {errCANNOT_REMOVE_LOCAL_HOST, u"You cannot remove the Local Host"},
    {errINDEX_DOES_NOT_EXIST, u"Index does not exist in the current group"},
    {errORDER_DOES_NOT_EXIST, u"Order does not exist in the current group"},
    {errSERVER_DOES_NOT_EXIST, u"Server has not been added to the configuration"},
    {warDSN_NOT_ADDED,
     u"The following DSN names were not added to the list, because their names were already in "
     u"the DSN list. %1"},
};

constexpr NumberText kRuntimeTexts[] = {
    {kErrInvalidArgument, u"Invalid argument"},
    {kErrOverflow, u"Overflow"},
    {kErrPathFileAccess, u"Path/File access error"},
    {kErrTypeMismatch, u"Type mismatch"},
    {kErrResourceNotFound, u"Resource not found"},
    {kErrCannotCreateObject, u"Cannot create the engine object"},
    {kErrDuplicateKey, u"Duplicate key"},
    {kErrNoCurrentRow, u"No current row"},
    {kErrFieldNotFound, u"Field not found"},
};

template <size_t N>
const char16_t* Lookup(const NumberText (&table)[N], int32_t number) {
  // Linear search: the first entry with the number wins, and null means there is none.
  for (const NumberText& entry : table) {
    if (entry.number == number) return entry.text;
  }
  return nullptr;
}

using objectmodel_internal::ReplaceAll;

}  // namespace

// The base is built first, so description is converted for what() before it is moved into
// description_.
nvxException::nvxException(int32_t number, std::string source, std::u16string description)
    : std::runtime_error(WideToUtf8(description)),
      number_(number),
      source_(std::move(source)),
      description_(std::move(description)) {}

nvxError& nvxError::ThreadError() {
  // One instance per thread, so a warning raised on one thread never becomes another thread's
  // LastNumber.
  thread_local nvxError instance;
  return instance;
}

void nvxError::ReRaise() const { throw nvxException(last_number_, kHalmoraSource, last_message_); }

void nvxError::RaiseError(nvxErrorNumbers ErrorNumber) {
  const char16_t* text = Lookup(kErrorTexts, ErrorNumber);
  // A warning number passed here is refused: 8000 has a text but raises 326, not itself.
  if (text == nullptr ||
      static_cast<int32_t>(ErrorNumber) >= static_cast<int32_t>(warDSN_NOT_ADDED))
    RaiseRuntimeError(kErrResourceNotFound);
  Raise(ErrorNumber, text);
}

void nvxError::RaiseWarning(nvxWarningNumbers WarningNumber, const std::u16string& pstrParameter1,
                            const std::u16string& pstrParameter2,
                            const std::u16string& pstrParameter3) {
  const char16_t* text = Lookup(kErrorTexts, WarningNumber);
  // The mirror check: an error number such as 7001 raises 326 here.
  if (text == nullptr ||
      static_cast<int32_t>(WarningNumber) < static_cast<int32_t>(warDSN_NOT_ADDED))
    RaiseRuntimeError(kErrResourceNotFound);
  std::u16string message = text;
  ReplaceAll(message, u"%1", pstrParameter1);
  ReplaceAll(message, u"%2", pstrParameter2);
  ReplaceAll(message, u"%3", pstrParameter3);
  Raise(WarningNumber, std::move(message));
}

void nvxError::Raise(int32_t number, std::u16string message) {
  // Every number of the string table fits the 16 bits the last number keeps.
  last_number_ = static_cast<int16_t>(number);
  last_message_ = std::move(message);
  // The exception carries the full 32-bit number, while ReRaise later throws the 16-bit copy
  // widened back.
  throw nvxException(number, kHalmoraSource, last_message_);
}

std::u16string nvxErrorText(int32_t number) {
  // Only the object model's table is searched, so a run-time number such as 5 gives an empty text.
  const char16_t* text = Lookup(kErrorTexts, number);
  return text ? text : u"";
}

void RaiseRuntimeError(nvxRuntimeErrorNumbers number, const std::u16string& detail) {
  const char16_t* text = Lookup(kRuntimeTexts, number);
  std::u16string description = text ? text : u"";
  // For example kErrInvalidArgument with detail "server" gives "Invalid argument: server"; a
  // number without a text gives just ": server".
  if (!detail.empty()) description += u": " + detail;
  throw nvxException(number, kHalmoraSource, std::move(description));
}

void CheckEngine(HRESULT status) {
  if (Succeeded(status)) return;
  std::optional<ErrorRecord> record = TakeLastErrorRecord();
  // With no record, the exception carries the status as its number and an empty source and
  // description.
  if (!record) throw nvxException(status, "", u"");
  throw nvxException(status, std::move(record->source), std::move(record->description));
}
