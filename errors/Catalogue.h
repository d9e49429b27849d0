// The message catalogue of nvxerrs: the numbered texts that the numbered
// form of CException reads.
//
// Two layers answer a number. First the message file "nvxerrs.ini", read
// once per process: its folder is the settings value "system" (which ends in
// "/"; the name is appended to it as it stands), or the current folder when
// that value is missing. Then the built-in table of texts 1 to 73 (level
// 100), which answers every number the file leaves out. Any other number has
// an empty text of level 100.
//
// Message file: UTF-16LE; the first two bytes (the byte-order mark) are
// skipped unread; lines end in CR LF and are read in pieces of at most 2047
// characters. Lines before "[ERROR MESSAGES]" are ignored; lines beginning
// with "[END]" are skipped anywhere; after the section line each line is
// "number,level,message" (the message may hold commas). A line whose number
// or level reads as 0, or that has no message, ends the reading; the entries
// before it stay. When the file is defined twice for a number, the first
// line wins. The texts of the file are only ever formats (errors/Format.h):
// nothing in them is run or trusted as code.
//
// The process-wide catalogue is built on the first lookup, under the
// thread-safe initialization of a function-local static, and is only read
// afterwards; later changes of the settings file or the message file take
// effect in the next process. Nothing here throws apart from std::bad_alloc,
// and nothing writes trace lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "errors/Exception.h"

// Limits of the message file: the full name (folder and "nvxerrs.ini") and
// one line piece, in characters.
inline constexpr size_t kMaxMessageFileName = 499;
inline constexpr size_t kMaxMessageLine = 2047;
inline constexpr char kMessageFileName[] = "nvxerrs.ini";

// A catalogue: entries by number, several per number in the order inserted.
// A lookup takes the first. Not thread-safe while it is being filled; safe
// to read from several threads afterwards.
class CErrors {
 public:
  CErrors();
  ~CErrors();

  // Adds the entry under its number, after any entries already there.
  void InsertError(CError error);
  // Reads the message file named by MessageFilePath(); a missing file, or a
  // name longer than kMaxMessageFileName characters, leaves it unchanged.
  void LoadErrorMessages();
  // Reads the message file at path (see above for its form).
  void LoadErrorMessagesFrom(const std::string& path);

  // The first entry of the number, or nullptr.
  const CError* FindError(int number) const;
  // The lookup of GlobalGetErrorString over this catalogue.
  char16_t* GetErrorString(int number, char16_t* buffer, int size, int32_t* level) const;
  size_t size() const { return entries_.size(); }

  // The settings value "system" followed directly by "nvxerrs.ini", or the
  // name alone when the value is missing; empty when the whole name would
  // exceed kMaxMessageFileName characters.
  static std::string MessageFilePath();

 private:
  std::multimap<int32_t, CError> entries_;
};

// The process-wide catalogue, loaded from the message file on first use.
const CErrors& ProcessErrors();

// The text and level of a number: the message file's first entry, else the
// built-in text with level 100 (empty for a number without one). At most
// size - 1 characters are copied and the buffer is terminated; a size below
// 1 or a null buffer leaves the buffer untouched. level may be null.
// Returns buffer.
char16_t* GlobalGetErrorString(int number, char16_t* buffer, int size, int32_t* level);

// The built-in text of a number, 8-bit (Windows-1252) or converted to
// UTF-16, cut to size - 1 characters and terminated; empty for a number
// without a text; a size below 1 writes nothing. Always 0.
int GetResourceString(int number, char* buffer, int size);
int GetResourceString(int number, char16_t* buffer, int size);

// Writes the built-in table from first_number on as a message file
// "nvxerrs.ini" in the current folder: the byte-order mark, the line
// "[ERROR MESSAGES]", then "number,100,text" for each number up to and
// including the first one without a text (for first_number 1: 1 to 73, then
// "74,100,"), in UTF-16LE with CR LF. The file reads back through
// LoadErrorMessages. Returns 0. When the file cannot be created it returns
// -1 and writes nothing; a write that fails part-way also returns -1.
int WriteErrorStringFile(int first_number);
