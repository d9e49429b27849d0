// A direct reader of a findex's word tree for the builder's tests: blocks
// of the block file read as they lie on disk, without the search engine's
// reader, so that the tests check the layout the builder wrote. Keys are
// read in the findex's key type (UTF-16 keys come back in 8-bit form).
// Header-only; raises what CBFile raises; one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builder/SaFIndex.h"
#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/Value.h"
#include "platform/CodePage.h"

namespace nvx_test {

class FindexTree {
 public:
  // The leaf row: a word and the offset of its record in the data file.
  using LeafRow = std::pair<std::string, int32_t>;

  FindexTree(const std::string& path, int32_t index_type)
      : block(kFindexBlockUnits), type_(index_type) {
    file.OpenFile(path, kFindexReadOnly, kFindexBlockUnits);
  }

  void Load(int32_t n) {
    file.MoveToBlock(n);
    file.ReadBlock(block);
  }

  // The next key of the loaded block.
  std::string Word() {
    if (type_ == kValueWStr) {
      CWStr text;
      block.ReadStrW(text);
      return text.Text() ? WideToAnsi(text.Text()) : "";
    }
    CStr text;
    block.ReadStr(text);
    return text.Text() ? text.Text() : "";
  }

  // The rows of leaf n; link gets the leaf's link.
  std::vector<LeafRow> Leaf(int32_t n, int32_t& link) {
    Load(n);
    link = block.GetLink();
    std::vector<LeafRow> rows;
    while (block.GetPosition() < block.GetUsedLength()) {
      std::string word = Word();
      rows.emplace_back(std::move(word), block.ReadInt());
    }
    return rows;
  }

  // The record offset of word found by descending from the root (block 1)
  // through the level-1 and level-2 nodes, taking the child before the
  // first separator not smaller than the word, into its leaf or the leaf
  // that one links to; nothing when neither holds the word.
  std::optional<int32_t> Descend(const std::string& word) {
    int32_t leaf = ChildFor(ChildFor(ChildFor(1, word), word), word);
    for (int hop = 0; hop < 2 && leaf != 0; ++hop) {
      for (const LeafRow& row : Leaf(leaf, leaf)) {
        if (row.first == word) return row.second;
      }
    }
    return std::nullopt;
  }

  CBFile file;
  CBlock block;

 private:
  int32_t ChildFor(int32_t node, const std::string& word) {
    Load(node);
    int32_t child = block.ReadInt();
    while (block.GetPosition() < block.GetUsedLength()) {
      const std::string separator = Word();
      const int32_t next = block.ReadInt();
      if (separator >= word) break;
      child = next;
    }
    return child;
  }

  int32_t type_;
};

}  // namespace nvx_test
