// The record reader shared by the repository, collector and definition
// readers: block 0 of a block file of 64-unit blocks, read field by field.
// Texts, integers and timestamps come from CBlock, which refuses a field
// that would reach past the block's used length ("Error reading string" for
// a text, error 53 for the others); counts must not be negative. See
// doc/repository_format.md. Owns its file and block; one thread.
#pragma once

#include <string>
#include <string_view>

#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/STDFUN.h"
#include "core/Value.h"
#include "search/SearchInternal.h"

class CVadudRecordReader {
 public:
  static constexpr int32_t kUnits = 64;

  CVadudRecordReader() : block_(kUnits) {}

  // Opens the file read-only and shared and reads block 0. Block errors
  // (a short or damaged file) pass on as they are.
  void Open(const std::string& path) {
    file_.OpenFile(path, 3, kUnits);
    file_.MoveToBlock(0);
    file_.ReadBlock(block_);
  }
  void Close() { file_.CloseFile(); }

  int32_t Int() { return block_.ReadInt(); }
  std::string Text() {
    CStr text;
    block_.ReadStr(text);
    return text.Text() == nullptr ? std::string() : std::string(text.Text());
  }
  void Date() {
    CTimestamp ignored;
    block_.ReadDate(ignored);
  }
  void Texts(int count) {
    for (int index = 0; index < count; ++index) Text();
  }
  void Ints(int count) {
    for (int index = 0; index < count; ++index) Int();
  }
  // A count of list entries; a negative one is damage. Entries take at
  // least two bytes each, so a count too large for the block fails on the
  // first entry that reaches past it.
  template <class Exception>
  int32_t Count(std::string_view method, const std::string& path) {
    const int32_t count = Int();
    if (count < 0) {
      throw Exception("Negative count %i in %S", method, nullptr, count, path);
    }
    return count;
  }

 private:
  CBFile file_;
  CBlock block_;
};

// The folder of path kind `kind` for the settings' group.
inline std::string RecordFolder(const CGlobalDefs& settings, int kind) {
  CStr folder;
  CSTDFUN::GetPath(settings, folder, kind);
  return folder.Text();
}
