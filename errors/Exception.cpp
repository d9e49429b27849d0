/*
 * Builds exception messages and keeps each exception's list of error entries. The numbered
 * constructor looks the number up through GlobalGetErrorString and fills in %MODULE and %METHOD.
 * When arguments are given, SetErrorArgs formats the text, adds CurrentError to Errors and then
 * copies the cause's entries after it. GetErrorString and GetErrorCodes join the entries at or
 * below a level, and fall back to level 200 when no entry passes.
 */
#include "errors/Exception.h"

#include <algorithm>
#include <string>

#include "errors/Catalogue.h"
#include "errors/Format.h"
#include "platform/CodePage.h"

namespace {

// The format buffer of a message, terminator included.
constexpr int kMessageBufferSize = 2048;

// Replaces the first occurrence of marker in text, if any.
void ReplaceFirst(std::u16string& text, std::u16string_view marker, std::u16string_view with) {
  // Only the first occurrence is replaced, so a second "%1" stays in the text.
  const size_t at = text.find(marker);
  if (at != std::u16string::npos) text.replace(at, marker.size(), with);
}

}  // namespace

int CError::ReplacePars(const char16_t* p1, const char16_t* p2, const char16_t* p3) {
  // Replacement stops at the first null parameter; with p2 null, "%2" and "%3" stay even when p3
  // is given.
  if (p1 == nullptr) return 0;
  ReplaceFirst(text, u"%1", p1);
  if (p2 == nullptr) return 0;
  ReplaceFirst(text, u"%2", p2);
  if (p3 == nullptr) return 0;
  ReplaceFirst(text, u"%3", p3);
  return 0;
}

int CError::ReplaceModule(const char16_t* text_in) {
  if (text_in != nullptr) ReplaceFirst(text, u"%MODULE", text_in);
  return 0;
}

int CError::ReplaceMethod(const char16_t* text_in) {
  if (text_in != nullptr) ReplaceFirst(text, u"%METHOD", text_in);
  return 0;
}

CException::CException(std::u16string_view module, const char16_t* method,
                       const CException* inner) {
  std::u16string text = u"General Error (Module:";
  text += module;
  if (method != nullptr) {
    text += u",Method:";
    text += method;
  }
  text += u")";
  const CError entry(std::move(text), 1, 200);
  // This constructor adds its entry to Errors directly with level 200, while the other two
  // constructors only set CurrentError.
  Errors.InsertError(&entry);
  if (inner != nullptr) AddException(inner);
}

CException::CException(int errNo, std::u16string_view module, std::u16string_view method,
                       const CException* inner, bool hasArgs, std::span<const CErrorArg> args)
    : Number(errNo) {
  char16_t buffer[kMessageBufferSize];
  int32_t level = 100;
  // The text is at most 2047 units, and it is terminated within the buffer.
  GlobalGetErrorString(errNo, buffer, kMessageBufferSize, &level);
  CurrentError = CError(buffer, errNo, level);
  CurrentError.ReplaceModule(std::u16string(module).c_str());
  CurrentError.ReplaceMethod(std::u16string(method).c_str());
  Cause = inner;
  // Errors receives CurrentError and the cause's entries only through SetErrorArgs.
  if (hasArgs) SetErrorArgs(args);
}

CException::CException(std::u16string_view text, std::u16string_view module,
                       std::u16string_view method, const CException* inner, bool hasArgs,
                       std::span<const CErrorArg> args) {
  std::u16string message(text);
  message += u" (Module:";
  message += module;
  message += u",Method:";
  message += method;
  message += u")";
  CurrentError = CError(std::move(message), 1, 100);
  Cause = inner;
  if (hasArgs) SetErrorArgs(args);
}

CException::~CException() = default;

int CException::SetErrorArgs(std::span<const CErrorArg> args) {
  CurrentError.text =
      FormatTyped(CurrentError.text, args, kMessageBufferSize - 1, FormatStyle::kError);
  Errors.InsertError(&CurrentError);
  if (Cause != nullptr) AddException(Cause);
  return 0;
}

void CExceptionErrors::MoveFirstToEnd() {
  // Rotates the list left by one: [A, B, C] becomes [B, C, A].
  if (!entries_.empty()) std::rotate(entries_.begin(), entries_.begin() + 1, entries_.end());
}

void CException::ShowCauseFirst() { Errors.MoveFirstToEnd(); }

const char16_t* CException::GetErrorString(int maxLevel) {
  ErrorStringText.clear();
  for (const CError& entry : Errors) {
    if (entry.level <= maxLevel) {
      ErrorStringText += entry.text;
      ErrorStringText += u"\r\n";
    }
  }
  // The fallback recurses once, with 200; entries above level 200 are never shown, so the result
  // can still be empty.
  if (ErrorStringText.empty() && maxLevel < 200) return GetErrorString(200);
  return ErrorStringText.c_str();
}

const char16_t* CException::GetErrorCodes(int maxLevel) {
  ErrorCodesText.clear();
  for (const CError& entry : Errors) {
    if (entry.level <= maxLevel) {
      // Each code is followed by '#': entries 5 and 12 give "5#12#".
      ErrorCodesText += WidenAscii(std::to_string(entry.number));
      ErrorCodesText += u"#";
    }
  }
  if (ErrorCodesText.empty() && maxLevel < 200) return GetErrorCodes(200);
  return ErrorCodesText.c_str();
}

int CException::ErrorCodeExists(int number) const {
  for (const CError& entry : Errors) {
    // Returns 1 or 0 rather than a bool.
    if (entry.number == number) return 1;
  }
  return 0;
}

void CException::AddException(const CException* other) {
  if (other == nullptr) return;
  // Copied first: other may be this exception itself.
  const CExceptionErrors entries = other->Errors;
  for (const CError& entry : entries) Errors.InsertError(&entry);
}

CUnknownException::CUnknownException(std::u16string_view module, std::u16string_view method,
                                     const CException* inner)
    : CException(kUnknownExceptionText, module, method, inner, true) {}

std::u16string WidenAscii(std::string_view text) { return AnsiToWide(text); }

std::u16string WidenAnsi(std::string_view text) { return AnsiToWide(text); }
