// CException is the one exception type of every engine server: an ordered
// trail of CError entries (UTF-16 text, number, level), from the outermost
// method that passed the failure on (level 200, "General Error (Module:…)")
// down to the place where it arose (level 100, usually a catalogue text).
// GetErrorString/GetErrorCodes turn the trail into one text or one list of
// numbers. Exceptions are thrown by value and caught by reference; every copy
// owns its entries and result texts and shares only the Cause pointer, which
// is read by SetErrorArgs alone (the module classes below run it inside their
// constructors, while the cause is still alive).
//
// Every unit of an engine server declares its own classes with
// NVX_EXCEPTION_CLASS(Unit) or NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(Unit) and
// raises only through them:
//   throw CBlockException(kErrIndex, "Read", nullptr);
//   throw CSaCmdException(kErrOpeningTable, "Open", &cause, table_name);
//   throw CValueException("Too many table columns", "CColumnValues::AddColumn", nullptr);
//   throw CValueException::Wrap("CStr::GetChar", nullptr);
// Formatted arguments are typed (CErrorArg): "%s" takes a UTF-16 text, "%S"
// an 8-bit text, "%i" an integer; a directive whose argument is missing or of
// another kind is printed literally, never read from memory it was not given.
// Messages longer than the 2048-character format buffer are cut.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The constant text of unknown exceptions.
inline constexpr char16_t kUnknownExceptionText[] =
    u"Unknown exception. This is a critical error, please report this problem to Norvex support";

// One argument of a formatted message. It only refers to the caller's text,
// which must outlive the call that formats it (a full expression).
class CErrorArg {
 public:
  enum class Kind { kWide, kNarrow, kInt };
  CErrorArg(const char16_t* text) : kind_(Kind::kWide), wide_(text ? text : u"") {}
  CErrorArg(std::u16string_view text) : kind_(Kind::kWide), wide_(text) {}
  CErrorArg(const std::u16string& text) : kind_(Kind::kWide), wide_(text) {}
  CErrorArg(const char* text) : kind_(Kind::kNarrow), narrow_(text ? text : "") {}
  CErrorArg(std::string_view text) : kind_(Kind::kNarrow), narrow_(text) {}
  CErrorArg(const std::string& text) : kind_(Kind::kNarrow), narrow_(text) {}
  CErrorArg(int32_t value) : kind_(Kind::kInt), integer_(value) {}

  Kind kind() const { return kind_; }
  std::u16string_view wide() const { return wide_; }
  std::string_view narrow() const { return narrow_; }
  int32_t integer() const { return integer_; }

 private:
  Kind kind_;
  std::u16string_view wide_;
  std::string_view narrow_;
  int32_t integer_ = 0;
};

// One entry of an exception's trail, or of the message catalogue.
class CError {
 public:
  CError() = default;
  CError(std::u16string text_in, int32_t number_in, int32_t level_in)
      : text(std::move(text_in)), number(number_in), level(level_in) {}

  // Replace the first "%1", "%2", "%3"; an absent p1 (or p2) stops there.
  int ReplacePars(const char16_t* p1, const char16_t* p2, const char16_t* p3);
  // Replace the first "%MODULE" / "%METHOD"; an absent text changes nothing.
  int ReplaceModule(const char16_t* text_in);
  int ReplaceMethod(const char16_t* text_in);

  std::u16string text;
  int32_t number = 0;
  int32_t level = 100;  // 100 user message, 200 trail entry
};

// The ordered entries of one exception; entries are only appended.
class CExceptionErrors {
 public:
  void InsertError(const CError* error) { entries_.push_back(*error); }
  // Moves the first entry behind the others.
  void MoveFirstToEnd();
  size_t size() const { return entries_.size(); }
  const CError& operator[](size_t index) const { return entries_[index]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<CError> entries_;
};

class CException {
 public:
  // Wrap form: "General Error (Module:<module>[,Method:<method>])" at level
  // 200, then copies of the inner exception's entries. method may be null.
  CException(std::u16string_view module, const char16_t* method, const CException* inner);
  // Numbered form: CurrentError from catalogue entry errNo with %MODULE and
  // %METHOD filled in; with hasArgs it is formatted and appended at once.
  CException(int errNo, std::u16string_view module, std::u16string_view method,
             const CException* inner, bool hasArgs, std::span<const CErrorArg> args = {});
  // Message form: "<text> (Module:<module>,Method:<method>)", number 1, level 100.
  CException(std::u16string_view text, std::u16string_view module, std::u16string_view method,
             const CException* inner, bool hasArgs, std::span<const CErrorArg> args = {});
  virtual ~CException();

  CException(const CException&) = default;
  CException& operator=(const CException&) = default;

  // Formats CurrentError over args, appends it, then the cause's entries.
  int SetErrorArgs(std::span<const CErrorArg> args);
  int SetErrorArgs(std::initializer_list<CErrorArg> args) {
    return SetErrorArgs(std::span<const CErrorArg>(args.begin(), args.size()));
  }
  // The texts (each followed by "\r\n") / numbers (each followed by "#") of
  // the entries with level <= maxLevel; an empty result below 200 falls back
  // to 200. The pointer stays valid until the next call or destruction.
  const char16_t* GetErrorString(int maxLevel);
  const char16_t* GetErrorCodes(int maxLevel);
  int ErrorCodeExists(int number) const;
  void AddException(const CException* other);
  // Puts the entry this exception formatted after its cause's entries, for
  // a failure whose cause (a driver's message) says more than its own
  // general text: the cause is read first. The number stays this one's.
  // Requires: SetErrorArgs has run once and nothing was added since.
  void ShowCauseFirst();

  int32_t GetNumber() const { return Number; }
  const CExceptionErrors& GetErrors() const { return Errors; }

 protected:
  CError CurrentError;
  const CException* Cause = nullptr;
  CExceptionErrors Errors;
  std::u16string ErrorStringText;
  std::u16string ErrorCodesText;
  int32_t Number = 1;
};

// A failure that was not a CException at all (caught by a catch-all). It
// carries its trail as a CException does, but it is no CException to a
// handler: a `catch (CException&)` that handles ordinary errors never takes
// it, so it passes on to the next guard's catch-all, which turns it into
// that unit's unknown exception, and to the edge of the engine object,
// which reports the fatal-error text for it.
class CUnknownException : private CException {
 public:
  CUnknownException(std::u16string_view module, std::u16string_view method,
                    const CException* inner);

  using CException::ErrorCodeExists;
  using CException::GetErrorCodes;
  using CException::GetErrors;
  using CException::GetErrorString;
  using CException::GetNumber;
};

// Method names and module words are ASCII; this widens them.
std::u16string WidenAscii(std::string_view text);
// Converts an 8-bit text of the code page (Windows-1252) to UTF-16.
std::u16string WidenAnsi(std::string_view text);

// Declares C<Unit>Exception with the numbered and message constructors and
// Wrap(); the module word is the unit name.
#define NVX_EXCEPTION_CLASS(Unit)                                                          \
  class C##Unit##Exception : public CException {                                           \
   public:                                                                                 \
    static constexpr std::string_view kModule = #Unit;                                     \
    template <class... Args>                                                               \
    C##Unit##Exception(int errNo, std::string_view method, const CException* inner,        \
                       const Args&... args)                                                \
        : CException(errNo, u## #Unit, WidenAscii(method), inner, false) {                 \
      SetErrorArgs({CErrorArg(args)...});                                                  \
    }                                                                                      \
    template <class... Args>                                                               \
    C##Unit##Exception(std::string_view text, std::string_view method,                     \
                       const CException* inner, const Args&... args)                       \
        : CException(WidenAnsi(text), u## #Unit, WidenAscii(method), inner, false) {       \
      SetErrorArgs({CErrorArg(args)...});                                                  \
    }                                                                                      \
    template <class... Args>                                                               \
    C##Unit##Exception(const char* text, std::string_view method, const CException* inner, \
                       const Args&... args)                                                \
        : C##Unit##Exception(std::string_view(text), method, inner, args...) {}           \
    static C##Unit##Exception Wrap(std::string_view method, const CException* inner) {     \
      return C##Unit##Exception(WrapTag{}, method, inner);                                 \
    }                                                                                      \
                                                                                           \
   private:                                                                                \
    struct WrapTag {};                                                                     \
    C##Unit##Exception(WrapTag, std::string_view method, const CException* inner)          \
        : CException(u## #Unit, method.empty() ? nullptr : WidenAscii(method).c_str(),     \
                     inner) {}                                                             \
  }

// As NVX_EXCEPTION_CLASS, plus C<Unit>UnknownException for the catch-all of
// guarded public methods (core/Guard.h).
#define NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(Unit)                                    \
  NVX_EXCEPTION_CLASS(Unit);                                                        \
  class C##Unit##UnknownException : public CUnknownException {                      \
   public:                                                                          \
    static constexpr std::string_view kClassName = #Unit "UnknownException";       \
    explicit C##Unit##UnknownException(std::string_view method)                     \
        : CUnknownException(u## #Unit, WidenAscii(method), nullptr) {}              \
  }
