// The "Value" unit: the growable strings CStr (8-bit, Windows-1252, counted
// in bytes) and CWStr (UTF-16, counted in 16-bit characters), the typed value
// CValue and the row cache CColumnValues.
//
// Strings own a main text buffer and a conversion buffer for the other
// width. Growth is exact (see each method) and a copy of n units that does
// not reach the source's end keeps the tail that the buffer held before, as
// callers rely on. Every failure raises CValueException; methods otherwise
// return 0. Objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string_view>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(Value);

class CStr {
 public:
  explicit CStr(const char* text = nullptr);
  CStr(const CStr& other);
  CStr& operator=(const CStr& other);
  ~CStr();

  // Frees both buffers; only copies, a second reset and the destructor may follow.
  void Reset();

  // n == 0 copies the whole source with its zero. Copies n bytes over the
  // start of the buffer, zero-filling past the source's end.
  int SCopy(const char* text, int n);
  int SCopy(const CStr& other, int n);
  // Bytes [start, end) of other; end == 0 means the source's length + 1.
  int SCopy(const CStr& other, int start, int end);
  // As SCopy, then byte n becomes zero.
  int SCopy0(const char* text, int n);
  int SCopy0(const CStr& other, int n);
  // Appends at most n bytes (n == 0: all); terminate also zeroes byte L+n.
  int SCat(const char* text, int n, bool terminate);
  int SCat(const CStr& other, int n, bool terminate);
  int AddChar(char c);
  // Position == length returns the terminating zero; beyond raises.
  char GetChar(unsigned position) const;
  // The text converted to UTF-16; owned by this string until the next call.
  const char16_t* GetWideString();
  // Makes room for n bytes: below that capacity the string is emptied (as
  // built without text) with capacity n; else it is left untouched.
  void Reserve(uint32_t n);

  char* Text() { return text_; }
  const char* Text() const { return text_; }
  size_t Length() const;
  uint32_t Capacity() const { return capacity_; }
  bool Assigned() const { return assigned_ != 0; }

 private:
  char* text_ = nullptr;
  char16_t* wide_ = nullptr;
  uint32_t capacity_ = 0;
  int assigned_ = 0;
};

class CWStr {
 public:
  explicit CWStr(const char16_t* text = nullptr);
  CWStr(const CWStr& other);
  CWStr& operator=(const CWStr& other);
  ~CWStr();

  void Reset();
  int SCopy(const char16_t* text, int n);
  int SCopy(const CWStr& other, int n);
  int SCopy(const CWStr& other, int start, int end);
  int SCopy0(const char16_t* text, int n);
  int SCat(const char16_t* text, int n, bool terminate);
  int SCat(const CWStr& other, int n, bool terminate);
  int AddChar(char16_t c);
  // Positions 0 to the length; writing a zero at a position ends the text there.
  int ReplaceChar(unsigned position, char16_t c);
  char16_t GetChar(unsigned position) const;
  // The text in Windows-1252 ("?" for what it lacks); owned until the next call.
  const char* GetCharString();
  // As CStr::Reserve, in characters.
  void Reserve(uint32_t n);

  char16_t* Text() { return text_; }
  const char16_t* Text() const { return text_; }
  size_t Length() const;
  uint32_t Capacity() const { return capacity_; }
  bool Assigned() const { return assigned_ != 0; }

 private:
  char* narrow_ = nullptr;
  char16_t* text_ = nullptr;
  uint32_t capacity_ = 0;
  int assigned_ = 0;
};

// Type codes of values in every file and message.
constexpr int16_t kValueInt = 1;
constexpr int16_t kValueStr = 2;
constexpr int16_t kValueTimestamp = 3;
constexpr int16_t kValueWStr = 4;

// The ODBC timestamp structure: 16 bytes, stored little-endian in this order.
struct CTimestamp {
  int16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint32_t fraction = 0;
};
static_assert(sizeof(CTimestamp) == 16, "stored and sent as 16 bytes");

// A typed value: integer (1), 8-bit text (2), timestamp (3) or UTF-16 text
// (4). The fields are read and written directly; the text buffers are owned
// and sized by their capacities.
class CValue {
 public:
  CValue() = default;
  CValue(const CValue& other);
  CValue& operator=(const CValue& other);
  // Take the other value's buffers: the constructor leaves it without any,
  // the assignment hands it this value's old ones.
  CValue(CValue&& other) noexcept;
  CValue& operator=(CValue&& other) noexcept;
  ~CValue();

  int SetStr(const char* text);
  int SetStrW(const char16_t* text);
  char* PreStr(int n);
  char16_t* PreStrW(int n);
  // -1, 0 or 1 by this value's type (the other is read as the same type);
  // 10 when this value's type is none of the four. Comparing with a value
  // whose text of that kind is missing raises CValueException.
  int Compare(const CValue& other) const;
  int32_t GetDateKey() const;  // (year * 256 + month) * 256 + day
  int32_t GetTimeKey() const;  // (hour * 256 + minute) * 256 + second
  CValue& Assign(const CValue& other);
  // Makes this a timestamp from a date text, "m/d/y h:m:s [AM|PM]" (a
  // two-digit year 51-99 is 19xx, 00-50 is 20xx) or "y-m-d h:m:s"; reading
  // stops quietly at the first missing part. Parts not given are 0, or with
  // forRange hour 25, minute 61 and second 61 (marks for "not given").
  int SetDateText(std::u16string_view text, int forRange);
  // Second 59; precision 2 (hour) also minute 59; precision 1 (day) also
  // minute 59 and hour 23.
  int SetEndOfPeriod(int precision);

  char* sval = nullptr;
  char16_t* wval = nullptr;
  uint32_t scapacity = 0;
  uint32_t wcapacity = 0;
  int32_t ival = 0;
  CTimestamp tval{};
  int16_t type = 0;
};

// The values of the current database row: at most 99 columns.
class CColumnValues {
 public:
  static constexpr int kMaxValues = 100;

  CColumnValues() = default;
  CColumnValues(const CColumnValues&) = delete;
  CColumnValues& operator=(const CColumnValues&) = delete;
  ~CColumnValues();

  void Release();
  int AllocateColumns();
  // Adds the next column: text buffers sized min(size, 2000) + 10.
  int AddColumn(int16_t type, int size);

  CValue& operator[](int index) { return values_[index]; }
  const CValue& operator[](int index) const { return values_[index]; }
  int Count() const { return count_; }
  bool Allocated() const { return allocated_; }

 private:
  bool allocated_ = false;
  std::unique_ptr<CValue[]> values_;
  int count_ = 0;
};
