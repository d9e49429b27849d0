/*
 * Implements the growable 8-bit and UTF-16 strings, the typed value and the row cache. CStr and
 * CWStr pass each edit to a StringCore built for that one call over references to their own text,
 * capacity and assigned fields, so growth, reset on failure and the kept-tail rule are written
 * once for both widths. String buffers come from calloc and realloc and carry one zero guard unit
 * past the capacity. Each string also owns a buffer for the other width, refilled on each
 * conversion call and dropped by Reserve, Reset and copy assignment. CValue sizes its text buffers
 * exactly, with no guard unit, through its own Reserve, and CColumnValues allocates a fixed array
 * of CValue slots when the first column is added.
 */
#include "core/Value.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "core/Trace.h"
#include "platform/CodePage.h"

// Buffers are held through malloc/realloc so that a failed growth can be
// reported as the string's own error and the string left without a buffer.
//
// Invariants of CStr and CWStr:
//  1. A text buffer always has room for capacity + 1 units; the unit past
//     the capacity is a guard that is zero, so the text is terminated inside
//     the buffer whatever the operations left in it.
//  2. No operation writes a non-zero unit at or beyond the capacity.
//  3. Growing keeps the text, zero-fills the new room and leaves the buffer
//     terminated; bytes past the old terminator are not kept over a growth.

namespace {

// Counts units up to the first zero, so it depends on the guard unit of invariant 1 to stop inside
// the buffer; a null text counts as 0.
template <class T>
size_t UnitLength(const T* text) {
  if (text == nullptr) return 0;
  size_t length = 0;
  while (text[length] != T{0}) ++length;
  return length;
}

// Reallocates `buffer` to `units` units plus the guard. Keeps the text
// (cut to units - 1 when longer) and zeroes the rest. On failure frees the
// buffer, leaves it null and returns false. Requires: units >= 1.
template <class T>
bool Regrow(T*& buffer, size_t units) {
  // The length is measured before realloc, because realloc may move or free the old block.
  // Example: buffer "abcdef" with units 4 keeps 3, reallocates to 5 units and zeroes indices 3 and
  // 4, leaving "abc". A null buffer makes realloc allocate a new one.
  const size_t keep = std::min(UnitLength(buffer), units - 1);
  void* grown = std::realloc(buffer, (units + 1) * sizeof(T));
  if (grown == nullptr) {
    std::free(buffer);
    buffer = nullptr;
    return false;
  }
  buffer = static_cast<T*>(grown);
  std::fill(buffer + keep, buffer + units + 1, T{0});
  return true;
}

// The text part of a growable string, shared by CStr and CWStr. It refers to
// the fields of its string; the method words are those of the owner.
template <class T>
class StringCore {
 public:
  // Holds references, so every change to the buffer, capacity or assigned flag lands directly in
  // the owning string's fields.
  StringCore(T*& text, uint32_t& capacity, int& assigned)
      : text_(text), capacity_(capacity), assigned_(assigned) {}

  // Grows the buffer to `units` units and sets the capacity.
  void Grow(size_t units, uint64_t new_capacity, std::string_view method) {
    // new_capacity may be smaller than units; Append passes a capacity one below the units when
    // terminate is set. On failure capacity and assigned are zeroed, but only a failed Regrow
    // frees the buffer; an oversized capacity is refused before any allocation.
    if (new_capacity > std::numeric_limits<uint32_t>::max() || !Regrow(text_, units)) {
      capacity_ = 0;
      assigned_ = 0;
      throw CValueException::Wrap(method, nullptr);
    }
    capacity_ = static_cast<uint32_t>(new_capacity);
  }

  // Copies `count` units of `part` over the start, zero-filling past its end.
  void WriteUnits(const std::basic_string<T>& part, size_t count) {
    // Prefix never returns more than count units, so the fill runs from the end of the part up to
    // count, and units past count keep whatever the buffer held before.
    std::copy(part.begin(), part.end(), text_);
    std::fill(text_ + part.size(), text_ + count, T{0});
  }

  void Copy(const T* source, int n, bool terminate, std::string_view method) {
    // Example: source "abc" with n 0 gives count 4, so "abc" and its zero are written. With n 2
    // over an old text "xyz", the result is "abz", because unit 2 is past count and is kept.
    const size_t count = Count(source, n, method);
    // Taken before any growth: the source may lie in this string's buffer.
    const std::basic_string<T> part = Prefix(source, count);
    // Growing to count + 1 units keeps index count below the capacity, which is the unit that
    // terminate writes.
    if (!(capacity_ > count)) Grow(count + 1, count + 1, method);
    WriteUnits(part, count);
    if (terminate) text_[count] = T{0};
    assigned_ = 1;
  }

  void CopyRange(const T* source, int start, int end, std::string_view method) {
    // end 0 stands for the source length + 1, so the source's terminating zero is included.
    // Example: "hello" with start 1 and end 0 gives count 5, part "ello", and a zero at index 4.
    const size_t source_length = UnitLength(source);
    const int64_t last = end == 0 ? static_cast<int64_t>(source_length) + 1 : end;
    if (start < 0 || last < start) {
      throw CValueException("Invalid text range %i to %i", method, nullptr, start,
                            static_cast<int32_t>(last));
    }
    const size_t count = static_cast<size_t>(last - start);
    std::basic_string<T> part;
    // A start at or past the source's end leaves the part empty, so count zeros are written
    // instead; a null source is handled the same way.
    if (static_cast<size_t>(start) < source_length) {
      part.assign(source + start, std::min(count, source_length - start));
    }
    // Keeps two units of room past the count. Nothing beyond count is written, so the old tail
    // survives when the range does not reach the source's zero.
    if (!(capacity_ > count + 1)) Grow(count + 2, count + 2, method);
    WriteUnits(part, count);
    assigned_ = 1;
  }

  void Append(const T* source, int n, bool terminate, std::string_view method) {
    const size_t count = Count(source, n, method);
    const std::basic_string<T> part = Prefix(source, count);
    // The text is always terminated right after the appended part. terminate also zeroes index
    // length + count, which is one past that terminator when n is 0. Example: "ab" plus "cd" with
    // n 0 gives count 3; if the capacity is 6 or less, the buffer grows to 7 units with capacity
    // 6.
    const size_t length = UnitLength(text_);
    if (!(capacity_ > length + count + 1)) {
      Grow(length + count + (terminate ? 1 : 0) + 1, length + count + 1, method);
    }
    std::copy(part.begin(), part.end(), text_ + length);
    text_[length + part.size()] = T{0};
    if (terminate) text_[length + count] = T{0};
  }

  void AddUnit(T c, std::string_view method) {
    // An unassigned string, as built without text or emptied by Reserve, has its first unit
    // cleared so that the character starts the text instead of following leftover bytes.
    if (assigned_ == 0 && capacity_ > 0) {
      text_[0] = T{0};
      assigned_ = 1;
    }
    AppendUnit(c, method);
  }

  void AppendUnit(T c, std::string_view method) {
    const size_t length = UnitLength(text_);
    // Growth adds ten spare units. Example: length 5 with capacity 6 grows to 16 units and
    // capacity 16, so the next several characters need no reallocation.
    if (!(capacity_ > length + 1)) Grow(length + 11, length + 11, method);
    text_[length] = c;
    text_[length + 1] = T{0};
  }

 private:
  static size_t Count(const T* source, int n, std::string_view method) {
    // A negative n raises; n 0 means the whole text plus its zero.
    if (n < 0) throw CValueException("Invalid text length %i", method, nullptr, n);
    return n == 0 ? UnitLength(source) + 1 : static_cast<size_t>(n);
  }

  // At most `count` units of the source, up to its terminating zero.
  static std::basic_string<T> Prefix(const T* source, size_t count) {
    // Stops at the source's zero as well as at count, so a short source is never read past its
    // end.
    if (source == nullptr) return {};
    size_t length = 0;
    while (length < count && source[length] != T{0}) ++length;
    return std::basic_string<T>(source, length);
  }

  T*& text_;
  uint32_t& capacity_;
  int& assigned_;
};

// The unit at a position from 0 to the length (the terminating zero).
template <class T>
T UnitAt(const T* text, unsigned position, std::string_view method) {
  // position equal to the length returns the terminating zero; a null text raises whatever the
  // position.
  if (text == nullptr || position > UnitLength(text)) throw CValueException::Wrap(method, nullptr);
  return text[position];
}

// A fresh zeroed buffer of `units` units plus the guard, or null.
template <class T>
T* NewBuffer(size_t units) {
  // calloc zeroes every unit, including the guard, and returns null on failure or when the size
  // overflows.
  return static_cast<T*>(std::calloc(units + 1, sizeof(T)));
}

// A copy of a string buffer of the given capacity, with its kept tail.
template <class T>
T* CopyBuffer(const T* source, uint32_t capacity) {
  if (source == nullptr) return nullptr;
  // Copies the larger of the capacity and the text with its zero, so a tail kept after the
  // terminator carries over. Example: capacity 200 holding "ab" copies all 200 units.
  const size_t units = std::max<size_t>(capacity, UnitLength(source) + 1);
  T* copy = NewBuffer<T>(units);
  if (copy != nullptr) std::copy(source, source + units, copy);
  return copy;
}

// The capacity of a string built without text.
constexpr uint32_t kEmptyCapacity = 200;

// Replaces the text buffer by an empty one of n units (invariant 1: room
// for n + 1), unassigned, as a string built without text.
template <class T>
void ReserveEmpty(T*& text, uint32_t& capacity, int& assigned, uint32_t n,
                  std::string_view method) {
  // n + 1 units plus the guard. The old buffer is freed only after the new one exists, so a failed
  // allocation leaves the string unchanged.
  T* fresh = NewBuffer<T>(size_t{n} + 1);
  if (fresh == nullptr) throw CValueException::Wrap(method, nullptr);
  std::free(text);
  text = fresh;
  capacity = n;
  assigned = 0;
}

}  // namespace

// ---------------------------------------------------------------- CStr

CStr::CStr(const char* text) {
  if (text == nullptr) {
    text_ = NewBuffer<char>(kEmptyCapacity);
    if (text_ == nullptr) {
      // The switch is the constant 1, so this line is written whatever the trace settings are.
      WriteTrace(1, "ZirorUde.Value.CStr", "Could not allocate memory 1, aborting");
      throw CValueException::Wrap("CStr::CStr", nullptr);
    }
    capacity_ = kEmptyCapacity;
    return;
  }
  // Example: "abc" gets a zeroed 5-byte block with capacity 4, and the copy relies on calloc for
  // the terminator.
  const size_t length = std::strlen(text);
  text_ = NewBuffer<char>(length + 1);
  if (text_ == nullptr || length + 1 > std::numeric_limits<uint32_t>::max()) {
    std::free(text_);
    text_ = nullptr;
    WriteTrace(1, "ZirorUde.Value.CStr", "Could not allocate memory 2, aborting");
    throw CValueException::Wrap("CStr::CStr", nullptr);
  }
  std::memcpy(text_, text, length);
  capacity_ = static_cast<uint32_t>(length + 1);
  assigned_ = 1;
}

// The conversion buffer is not copied; the new string starts without one.
CStr::CStr(const CStr& other)
    : text_(CopyBuffer(other.text_, other.capacity_)),
      capacity_(other.capacity_),
      assigned_(other.assigned_) {
  if (other.text_ != nullptr && text_ == nullptr) {
    throw CValueException::Wrap("CStr::CStr", nullptr);
  }
}

// The copy is built first, so a failed allocation leaves this string unchanged. The swaps hand the
// old buffers to the copy, whose destructor frees them; the old conversion buffer goes too, so
// earlier GetWideString results become invalid.
CStr& CStr::operator=(const CStr& other) {
  if (this == &other) return *this;
  CStr copy(other);
  std::swap(text_, copy.text_);
  std::swap(wide_, copy.wide_);
  std::swap(capacity_, copy.capacity_);
  std::swap(assigned_, copy.assigned_);
  return *this;
}

CStr::~CStr() { Reset(); }

// Leaves a null text, which the methods treat as length 0.
void CStr::Reset() {
  std::free(text_);
  std::free(wide_);
  text_ = nullptr;
  wide_ = nullptr;
  capacity_ = 0;
  assigned_ = 0;
}

// Each call wraps this string's fields in a StringCore built for that one call.
int CStr::SCopy(const char* text, int n) {
  StringCore<char>(text_, capacity_, assigned_).Copy(text, n, false, "CStr::SCopy");
  return 0;
}

int CStr::SCopy(const CStr& other, int n) { return SCopy(other.text_, n); }

int CStr::SCopy(const CStr& other, int start, int end) {
  StringCore<char>(text_, capacity_, assigned_).CopyRange(other.text_, start, end, "CStr::SCopy");
  return 0;
}

int CStr::SCopy0(const char* text, int n) {
  StringCore<char>(text_, capacity_, assigned_).Copy(text, n, true, "CStr::SCopy0");
  return 0;
}

int CStr::SCopy0(const CStr& other, int n) { return SCopy0(other.text_, n); }

int CStr::SCat(const char* text, int n, bool terminate) {
  StringCore<char>(text_, capacity_, assigned_).Append(text, n, terminate, "CStr::SCopy");
  return 0;
}

int CStr::SCat(const CStr& other, int n, bool terminate) { return SCat(other.text_, n, terminate); }

int CStr::AddChar(char c) {
  StringCore<char>(text_, capacity_, assigned_).AddUnit(c, "CStr::AddChar");
  return 0;
}

char CStr::GetChar(unsigned position) const { return UnitAt(text_, position, "CStr::GetChar"); }

// realloc may move the conversion buffer, so a pointer from the previous call becomes invalid.
const char16_t* CStr::GetWideString() {
  if (text_ == nullptr) throw CValueException::Wrap("CStr::GetWideString", nullptr);
  const size_t length = std::strlen(text_);
  void* grown = std::realloc(wide_, (length + 1) * sizeof(char16_t));
  if (grown == nullptr) throw CValueException::Wrap("CStr::GetWideString", nullptr);
  wide_ = static_cast<char16_t*>(grown);
  const std::u16string wide = AnsiToWide(std::string_view(text_, length));
  // The converted text is cut to the byte length, so it always fits in the length + 1 units
  // reserved above, with its zero.
  const size_t units = std::min(wide.size(), length);
  std::copy(wide.begin(), wide.begin() + units, wide_);
  wide_[units] = u'\0';
  return wide_;
}

size_t CStr::Length() const { return UnitLength(text_); }

void CStr::Reserve(uint32_t n) {
  if (capacity_ >= n) return;
  // The conversion buffer is dropped along with the text, since it described the discarded text.
  ReserveEmpty(text_, capacity_, assigned_, n, "CWStr::CWStr");
  std::free(wide_);
  wide_ = nullptr;
}

// --------------------------------------------------------------- CWStr

CWStr::CWStr(const char16_t* text) {
  // UnitLength tolerates null. A null text gets kEmptyCapacity zeroed units and stays unassigned;
  // any other text gets exactly length + 1.
  const size_t length = UnitLength(text);
  const size_t capacity = text == nullptr ? kEmptyCapacity : length + 1;
  text_ = NewBuffer<char16_t>(capacity);
  if (text_ == nullptr || capacity > std::numeric_limits<uint32_t>::max()) {
    std::free(text_);
    text_ = nullptr;
    throw CValueException::Wrap("CWStr::CWStr", nullptr);
  }
  if (text != nullptr) {
    std::copy(text, text + length, text_);
    assigned_ = 1;
  }
  capacity_ = static_cast<uint32_t>(capacity);
}

CWStr::CWStr(const CWStr& other)
    : text_(CopyBuffer(other.text_, other.capacity_)),
      capacity_(other.capacity_),
      assigned_(other.assigned_) {
  if (other.text_ != nullptr && text_ == nullptr) {
    throw CValueException::Wrap("CWStr::CWStr", nullptr);
  }
}

CWStr& CWStr::operator=(const CWStr& other) {
  if (this == &other) return *this;
  CWStr copy(other);
  std::swap(text_, copy.text_);
  std::swap(narrow_, copy.narrow_);
  std::swap(capacity_, copy.capacity_);
  std::swap(assigned_, copy.assigned_);
  return *this;
}

CWStr::~CWStr() { Reset(); }

void CWStr::Reset() {
  std::free(text_);
  std::free(narrow_);
  text_ = nullptr;
  narrow_ = nullptr;
  capacity_ = 0;
  assigned_ = 0;
}

int CWStr::SCopy(const char16_t* text, int n) {
  StringCore<char16_t>(text_, capacity_, assigned_).Copy(text, n, false, "CWStr::SCopy");
  return 0;
}

int CWStr::SCopy(const CWStr& other, int n) { return SCopy(other.text_, n); }

int CWStr::SCopy(const CWStr& other, int start, int end) {
  StringCore<char16_t>(text_, capacity_, assigned_)
      .CopyRange(other.text_, start, end, "CWStr::SCopy");
  return 0;
}

int CWStr::SCopy0(const char16_t* text, int n) {
  StringCore<char16_t>(text_, capacity_, assigned_).Copy(text, n, true, "CWStr::SCopy0");
  return 0;
}

int CWStr::SCat(const char16_t* text, int n, bool terminate) {
  StringCore<char16_t>(text_, capacity_, assigned_).Append(text, n, terminate, "CWStr::SCat");
  return 0;
}

int CWStr::SCat(const CWStr& other, int n, bool terminate) {
  return SCat(other.text_, n, terminate);
}

int CWStr::AddChar(char16_t c) {
  StringCore<char16_t>(text_, capacity_, assigned_).AddUnit(c, "CWStr::AddChar");
  return 0;
}

int CWStr::ReplaceChar(unsigned position, char16_t c) {
  // Position 0 up to the length is allowed. A zero below the length cuts the text; a zero at the
  // length rewrites the terminator and changes nothing.
  const size_t length = UnitLength(text_);
  if (text_ == nullptr || position > length) {
    throw CValueException::Wrap("CWStr::ReplaceChar", nullptr);
  }
  if (position == length && c != u'\0') {
    // Writing over the terminator extends the text by one character; it is
    // appended so that the text stays terminated inside its buffer.
    StringCore<char16_t>(text_, capacity_, assigned_).AppendUnit(c, "CWStr::ReplaceChar");
    return 0;
  }
  text_[position] = c;
  return 0;
}

char16_t CWStr::GetChar(unsigned position) const {
  return UnitAt(text_, position, "CWStr::GetChar");
}

const char* CWStr::GetCharString() {
  if (text_ == nullptr) throw CValueException::Wrap("CWStr::GetCharString", nullptr);
  const size_t length = UnitLength(text_);
  // Leaves room for two bytes per UTF-16 unit plus the zero. Example: length 3 gives 8 bytes, and
  // a conversion result longer than 7 bytes is cut.
  const size_t bytes = 2 * length + 2;
  void* grown = std::realloc(narrow_, bytes);
  if (grown == nullptr) throw CValueException::Wrap("CWStr::GetCharString", nullptr);
  narrow_ = static_cast<char*>(grown);
  const std::string narrow = WideToAnsi(std::u16string_view(text_, length));
  const size_t units = std::min(narrow.size(), bytes - 1);
  std::memcpy(narrow_, narrow.data(), units);
  narrow_[units] = '\0';
  return narrow_;
}

size_t CWStr::Length() const { return UnitLength(text_); }

void CWStr::Reserve(uint32_t n) {
  if (capacity_ >= n) return;
  ReserveEmpty(text_, capacity_, assigned_, n, "CWStr::CWStr");
  std::free(narrow_);
  narrow_ = nullptr;
}

// -------------------------------------------------------------- CValue

namespace {

// Makes `buffer` hold at least `units` units: allocates when there is none,
// reallocates when `units` exceeds the capacity. New room is zeroed.
template <class T>
void Reserve(T*& buffer, uint32_t& capacity, size_t units, std::string_view method) {
  // Unlike the string buffers, there is no guard unit: the capacity equals the units exactly, and
  // a buffer that is already big enough is left as it is, contents included.
  if (buffer != nullptr && units <= capacity) return;
  // Existing units are kept and only the new room is zeroed. Example: capacity 10 grown to 20
  // units zeroes indices 10 to 19. A null buffer is zeroed in full. When growth fails, the buffer
  // is freed and the capacity set to 0 before the exception.
  const size_t old_units = buffer == nullptr ? 0 : std::min<size_t>(capacity, units);
  void* grown = units > std::numeric_limits<uint32_t>::max()
                    ? nullptr
                    : std::realloc(buffer, units * sizeof(T));
  if (grown == nullptr) {
    std::free(buffer);
    buffer = nullptr;
    capacity = 0;
    throw CValueException::Wrap(method, nullptr);
  }
  buffer = static_cast<T*>(grown);
  std::fill(buffer + old_units, buffer + units, T{0});
  capacity = static_cast<uint32_t>(units);
}

// Whether `text` points into the buffer of `units` units.
template <class T>
bool PointsInto(const T* text, const T* buffer, uint32_t units) {
  // Compared as integers, because relational comparison of pointers into unrelated arrays is not
  // specified by the language.
  if (text == nullptr || buffer == nullptr) return false;
  const auto address = reinterpret_cast<uintptr_t>(text);
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  return address >= start && address < start + units * sizeof(T);
}

template <class T>
int ThreeWay(const T& left, const T& right) {
  return left < right ? -1 : (right < left ? 1 : 0);
}

}  // namespace

// The text buffers start null and receive the other's whole capacity, bytes past the terminator
// included. A null buffer, or one of capacity 0, stays null here.
CValue::CValue(const CValue& other)
    : ival(other.ival), tval(other.tval), type(other.type) {
  try {
    if (other.sval != nullptr && other.scapacity > 0) {
      Reserve(sval, scapacity, other.scapacity, "CValue::CValue");
      std::memcpy(sval, other.sval, other.scapacity);
    }
    if (other.wval != nullptr && other.wcapacity > 0) {
      Reserve(wval, wcapacity, other.wcapacity, "CValue::CValue");
      std::copy(other.wval, other.wval + other.wcapacity, wval);
    }
  } catch (...) {
    std::free(sval);  // the destructor does not run for a failed constructor
    throw;
  }
}

// Built from the copy constructor and the move assignment, so a failed copy leaves this value
// untouched.
CValue& CValue::operator=(const CValue& other) {
  // The copy takes this value's old buffers with it.
  if (this != &other) *this = CValue(other);
  return *this;
}

CValue::CValue(CValue&& other) noexcept
    : sval(std::exchange(other.sval, nullptr)),
      wval(std::exchange(other.wval, nullptr)),
      scapacity(std::exchange(other.scapacity, 0)),
      wcapacity(std::exchange(other.wcapacity, 0)),
      ival(other.ival),
      tval(other.tval),
      type(other.type) {}

// Scalars are copied rather than swapped, so the other value keeps its own type, integer and
// timestamp.
CValue& CValue::operator=(CValue&& other) noexcept {
  if (this == &other) return *this;
  std::swap(sval, other.sval);
  std::swap(wval, other.wval);
  std::swap(scapacity, other.scapacity);
  std::swap(wcapacity, other.wcapacity);
  ival = other.ival;
  tval = other.tval;
  type = other.type;
  return *this;
}

CValue::~CValue() {
  std::free(sval);
  std::free(wval);
  scapacity = 0;
  wcapacity = 0;
}

int CValue::SetStr(const char* text) {
  std::string kept;
  // A text inside this value's own buffer is copied out first, because Reserve may move or free
  // that buffer.
  if (PointsInto(text, sval, scapacity)) {
    kept = text;
    text = kept.c_str();
  }
  const size_t length = UnitLength(text);
  // Leaves nine spare bytes past the text. Example: "abc" needs a capacity of at least 12. Only
  // sval and type change; the other fields keep their values.
  Reserve(sval, scapacity, length + 9, "SetStr");
  if (length > 0) std::memcpy(sval, text, length);
  sval[length] = '\0';
  type = kValueStr;
  return 0;
}

int CValue::SetStrW(const char16_t* text) {
  std::u16string kept;
  if (PointsInto(text, wval, wcapacity)) {
    kept = text;
    text = kept.c_str();
  }
  const size_t length = UnitLength(text);
  // Here the spare room is ten units, and only wval and type change.
  Reserve(wval, wcapacity, length + 10, "SetStrW");
  if (length > 0) std::copy(text, text + length, wval);
  wval[length] = u'\0';
  type = kValueWStr;
  return 0;
}

char* CValue::PreStr(int n) {
  if (n < 0) throw CValueException("Invalid text length %i", "PreStr", nullptr, n);
  // Reserves n + 10 bytes, keeping any existing contents, and returns the buffer for the caller to
  // fill. Example: n 2000, the AddColumn maximum, gives 2010.
  Reserve(sval, scapacity, static_cast<size_t>(n) + 10, "PreStr");
  type = kValueStr;
  return sval;
}

char16_t* CValue::PreStrW(int n) {
  if (n < 0) throw CValueException("Invalid text length %i", "PreStrW", nullptr, n);
  Reserve(wval, wcapacity, static_cast<size_t>(n) + 10, "PreStrW");
  type = kValueWStr;
  return wval;
}

int CValue::Compare(const CValue& other) const {
  // An unknown type of this value returns 10 before the other value is looked at.
  if (type < kValueInt || type > kValueWStr) return 10;
  // Only the text of this value's kind is checked; a string value is never tested for a missing
  // UTF-16 buffer.
  const bool texts_missing = (type == kValueStr && (sval == nullptr || other.sval == nullptr)) ||
                             (type == kValueWStr && (wval == nullptr || other.wval == nullptr));
  if (other.type != type || texts_missing) {
    throw CValueException("Cannot compare a value of type %i with a value of type %i",
                          "CValue::Compare", nullptr, static_cast<int32_t>(type),
                          static_cast<int32_t>(other.type));
  }
  switch (type) {
    case kValueStr: {
      // Both texts are traced only when the process-wide level 3 switch is on.
      WriteTrace(GlobalTraceFlag(3), "ZOZED,SALIB,DRLIB.(ZirorUde)CValue.Compare",
                 "Comparing SVAL string %s with %s", static_cast<const char*>(sval),
                 static_cast<const char*>(other.sval));
      const int result = std::strcmp(sval, other.sval);  // compares as unsigned char
      return ThreeWay(result, 0);
    }
    case kValueWStr:
      // Compares by char16_t unit value, not by locale.
      return ThreeWay(std::u16string_view(wval), std::u16string_view(other.wval));
    case kValueInt:
      return ThreeWay(ival, other.ival);
    // Reached only for type 3. Fields are compared from year down to second; fraction is ignored,
    // so values differing only in fraction compare equal.
    default: {
      const CTimestamp& a = tval;
      const CTimestamp& b = other.tval;
      if (a.year != b.year) return ThreeWay(a.year, b.year);
      if (a.month != b.month) return ThreeWay(a.month, b.month);
      if (a.day != b.day) return ThreeWay(a.day, b.day);
      if (a.hour != b.hour) return ThreeWay(a.hour, b.hour);
      if (a.minute != b.minute) return ThreeWay(a.minute, b.minute);
      return ThreeWay(a.second, b.second);
    }
  }
}

int32_t CValue::GetDateKey() const {
  // Example: year 10, month 2, day 3 gives (10 * 256 + 2) * 256 + 3 = 655875. While month and day
  // stay below 256, keys order like the dates. The result is the low 32 bits of the product.
  const int64_t key = (static_cast<int64_t>(tval.year) * 256 + tval.month) * 256 + tval.day;
  return static_cast<int32_t>(static_cast<uint32_t>(key));
}

int32_t CValue::GetTimeKey() const {
  // Example: 1:02:03 gives (256 + 2) * 256 + 3 = 66051.
  const int64_t key = (static_cast<int64_t>(tval.hour) * 256 + tval.minute) * 256 + tval.second;
  return static_cast<int32_t>(static_cast<uint32_t>(key));
}

// Unlike copy assignment, this reuses this value's buffers and copies only the field of the
// other's type; the other fields keep what they had. A missing text in the other becomes an empty
// one, and an unknown type copies no field but is still taken.
CValue& CValue::Assign(const CValue& other) {
  if (this == &other) return *this;
  switch (other.type) {
    case kValueStr:
      SetStr(other.sval);
      break;
    case kValueWStr:
      SetStrW(other.wval);
      break;
    case kValueInt:
      ival = other.ival;
      break;
    case kValueTimestamp:
      tval = other.tval;
      break;
    default:
      break;
  }
  type = other.type;
  return *this;
}

// -------------------------------------------------------- CColumnValues

CColumnValues::~CColumnValues() { Release(); }

void CColumnValues::Release() {
  // Does nothing before allocation; otherwise it destroys every slot and its buffers and empties
  // the row.
  if (!allocated_) return;
  values_.reset();
  allocated_ = false;
  count_ = 0;
}

int CColumnValues::AllocateColumns() {
  // Repeated calls keep the existing slots, and an allocation failure is raised as
  // CValueException.
  if (allocated_) return 0;
  try {
    values_ = std::make_unique<CValue[]>(kMaxValues);
  } catch (const std::bad_alloc&) {
    throw CValueException("Eror allocating memory", "CColumnValues::AllocateColumns", nullptr);
  }
  allocated_ = true;
  return 0;
}

int CColumnValues::AddColumn(int16_t type, int size) {
  // Allocates the slots on the first column.
  AllocateColumns();
  // The last slot is never filled, so at most 99 columns are added.
  if (count_ + 1 >= kMaxValues) {
    throw CValueException("Too many table columns", "CColumnValues::AddColumn", nullptr);
  }
  constexpr int kMaxBuffer = 2000;
  // A driver that reports no size gets the smallest buffer; the ODBC layer
  // grows it when a longer value arrives.
  const int buffer_size = std::clamp(size, 0, kMaxBuffer);
  // Integer and timestamp columns get only their type; text columns also get a buffer, 10 bytes
  // for a size of 0 or less.
  CValue& value = values_[count_];
  value.type = type;
  if (type == kValueWStr) {
    value.PreStrW(buffer_size);
  } else if (type == kValueStr) {
    value.PreStr(buffer_size);
  }
  ++count_;
  return 0;
}
