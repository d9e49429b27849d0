// The sorted entries of a findex build, handed to the findex writer word by
// word: the builder's word sort and the flex indexer's merge produce them,
// CFindexWriter (core/storage/FindexWriter.h) consumes them. Words come in ascending
// key order, each once; the item rows of a word come ascending by row key,
// rows of one key in the order the entries were made (see
// builder/doc/wordsort_format.md).
#pragma once

#include <cstdint>
#include <memory>

#include "core/storage/FreeItem.h"

class CMFile;

// CWordSource: NextWord moves to the next word, then ReadItems hands out its
// item rows (GetItemCount() int32 each) in pieces until it returns 0. Rows
// of a word that were not read are skipped by the next NextWord. Failures
// raise the producer's CException. One reader, one thread.
class CWordSource {
 public:
  virtual ~CWordSource() = default;
  // Sets word's key (of the findex's type) to the next word; false at the
  // end, with word unchanged.
  virtual bool NextWord(CSortEntry& word) = 0;
  // Copies up to max_rows item rows of the current word to rows and returns
  // how many; 0 once the word has none left.
  virtual int32_t ReadItems(int32_t* rows, int32_t max_rows) = 0;
};

// CSortFileWords reads a file of sorted entries (the layout of
// doc/wordsort_format.md), positioned at its first entry, as a word source.
// It borrows the file, or owns it when given one; the file's reads raise
// CMFileException.
class CSortFileWords final : public CWordSource {
 public:
  CSortFileWords(CMFile& sorted, const CItemsDef& descriptor, int16_t key_type);
  CSortFileWords(std::unique_ptr<CMFile> sorted, const CItemsDef& descriptor, int16_t key_type);
  ~CSortFileWords() override;
  CSortFileWords(const CSortFileWords&) = delete;
  CSortFileWords& operator=(const CSortFileWords&) = delete;

  bool NextWord(CSortEntry& word) override;
  int32_t ReadItems(int32_t* rows, int32_t max_rows) override;

 private:
  // Reads the next entry into head_; false at the end of the file.
  void ReadHead();

  std::unique_ptr<CMFile> owned_;
  CMFile& sorted_;
  const CItemsDef descriptor_;
  CSortEntry head_;
  CSortEntry current_;
  bool started_ = false;
  bool has_head_ = false;
  bool in_word_ = false;
};
