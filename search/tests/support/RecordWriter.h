// Block 0 of a repository, collector or definition file, written field by
// field into a fresh 64-unit block file: chain Int, Text and Date, then
// Save. Header-only; one thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/storage/BFile.h"
#include "core/storage/Block.h"

namespace nvx_test {

class RecordWriter {
 public:
  RecordWriter() : block_(64) { block_.Clear(); }
  RecordWriter& Int(int32_t value) {
    block_.InsertInt(value);
    return *this;
  }
  RecordWriter& Text(const char* text) {
    block_.InsertStr(text);
    return *this;
  }
  // The zero timestamp.
  RecordWriter& Date() {
    block_.InsertDate(CTimestamp{});
    return *this;
  }
  void Save(const std::string& path) {
    CBFile file;
    file.OpenFile(path, 1, 64);
    file.AddBlock(block_);
    file.CloseFile();
  }

 private:
  CBlock block_;
};

}  // namespace nvx_test
