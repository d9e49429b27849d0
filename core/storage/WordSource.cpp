/*
 * Reads one entry ahead into head_, while current_ keeps the key of the word handed out. NextWord
 * and ReadItems both consume head_ only while its key compares equal to current_'s, so a word's
 * rows end where the key changes.
 */
#include "core/storage/WordSource.h"

#include <cstring>
#include <utility>

#include "core/storage/MFile.h"

CSortFileWords::CSortFileWords(CMFile& sorted, const CItemsDef& descriptor, int16_t key_type)
    : sorted_(sorted), descriptor_(descriptor), head_(&descriptor_), current_(&descriptor_) {
  head_.Key().type = key_type;
  current_.Key().type = key_type;
}

CSortFileWords::CSortFileWords(std::unique_ptr<CMFile> sorted, const CItemsDef& descriptor,
                               int16_t key_type)
    : CSortFileWords(*sorted, descriptor, key_type) {
  owned_ = std::move(sorted);
}

CSortFileWords::~CSortFileWords() = default;

void CSortFileWords::ReadHead() { has_head_ = sorted_.ReadEntry(head_) == 0; }

bool CSortFileWords::NextWord(CSortEntry& word) {
  if (!started_) {
    started_ = true;
    ReadHead();
  }
  while (in_word_ && has_head_ && head_.Compare(current_, 0) == 0) ReadHead();
  in_word_ = false;
  if (!has_head_) return false;
  current_.CopyFrom(head_);
  word.CopyFrom(head_);
  in_word_ = true;
  return true;
}

int32_t CSortFileWords::ReadItems(int32_t* rows, int32_t max_rows) {
  const size_t row_size = static_cast<size_t>(descriptor_.GetRowSize());
  int32_t count = 0;
  // At max_rows head_ keeps the next unread row, and the next call resumes there.
  while (in_word_ && count < max_rows && has_head_ && head_.Compare(current_, 0) == 0) {
    std::memcpy(reinterpret_cast<char*>(rows) + row_size * static_cast<size_t>(count),
                head_.Row()->Items(), row_size);
    ++count;
    ReadHead();
  }
  return count;
}
