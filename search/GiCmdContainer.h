// The "GiCmdContainer" unit: the command list of one result set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Collection.h"
#include "core/storage/FreeItem.h"
#include "core/storage/HighStructures.h"
#include "search/GiCmdTree.h"
#include "search/GiRepository.h"

class CGlobalDefs;

// What a result set keeps of the header of the first findex that its
// statements read: the key column that the result SQL names and the layout
// of the result rows. A plain value.
class CFirstHeader {
 public:
  void Take(const CIndexHeader& header) {
    KeyName.assign(header.KeyName);
    items_ = header.GetItemsDef();
  }
  // No key name and no layout; the key name keeps its room.
  void Clear() noexcept {
    KeyName.clear();
    items_ = CItemsDef();
  }
  CItemsDef GetItemsDef() const { return items_; }

  std::string KeyName;

 private:
  CItemsDef items_;
};

// CGiCmdContainer keeps the parsed statements (CGiCmdTree) of one result
// set, numbered from 1, together with what the result SQL needs of the set
// as a whole: what it keeps of the header of the first findex read
// (CFirstHeader: its KeyName names the key column), the order columns and
// ORDER BY clause, and whether the keys are ordered by score. It owns its
// commands and borrows the settings and the session's resolved term names
// (CGiTermRepositories; without them it keeps its own for its life), which
// must outlive it. One thread at a time.
//
// Position arguments outside 1 to the count give -1 or null, never an
// exception. ParseCommand and RebuildCommandSql pass on the command's
// CGiCmdTreeException. BuildOrderClause refuses (CGiCmdTreeException) an
// order entry that is not a plain column name with an optional ASC or DESC,
// since the entries become SQL text.
class CGiCmdContainer {
 public:
  explicit CGiCmdContainer(const CGlobalDefs& settings, CGiTermRepositories* terms = nullptr);
  ~CGiCmdContainer();
  CGiCmdContainer(const CGiCmdContainer&) = delete;
  CGiCmdContainer& operator=(const CGiCmdContainer&) = delete;

  int AddCommand();
  int32_t GetCommandCount() const { return count; }
  CGiCmdTree* GetCommand(int32_t i);
  int ParseCommand(int32_t i, std::u16string_view statement);
  int RebuildCommandSql(int32_t i, std::string_view keys);
  // The same for a plain key list that write_list writes in place
  // (CGiCmdTree::RebuildSqlWith).
  template <class WriteList>
  int RebuildCommandSqlWith(int32_t i, size_t most_chars, WriteList&& write_list) {
    CGiCmdTree* command = GetCommand(i);
    if (command == nullptr) return -1;
    command->RebuildSqlWith(most_chars, firstHeader.KeyName, write_list);
    return 0;
  }
  // The SQL that RebuildCommandSql left; null outside the positions.
  const std::u16string* GetCommandSql(int32_t i);
  // Moves the statement that RebuildCommandSql made for command i out (empty
  // when there is no such command); the command holds no statement after.
  std::u16string TakeCommandSql(int32_t i);
  bool IsOrderOutOfSql() const { return addOrderClause == 0; }
  // Keeps what the result needs of header (CFirstHeader::Take).
  int CopyFirstHeader(const CIndexHeader& header);
  // single 1: the order clause upper-cased without its SCORE entries;
  // single 0: unchanged.
  int BuildOrderClause(int32_t single);
  int ClearCommands();
  // Back to the state of a list just made: no commands, no header, no
  // order, no scores. Cleared commands are kept for the next AddCommand.
  void Clear() noexcept;
  // The repositories of the term names of the statement last parsed; the
  // evaluation uses them and clears them when it ends.
  CGiTermRepositories& TermRepositories() { return *terms_; }

  const CGlobalDefs& settings;
  int32_t headerValid = 0;
  CFirstHeader firstHeader;
  CSafeArray orderColumns;
  int32_t count = 0;
  std::string orderClause;
  std::string sqlOrderClause;
  int32_t addOrderClause = 0;
  int16_t scoreActive = 0;

 private:
  std::unique_ptr<CGiTermRepositories> own_terms_;
  CGiTermRepositories* terms_;
  std::vector<std::unique_ptr<CGiCmdTree>> commands_;
  // Cleared commands that AddCommand takes before it makes one (at most
  // kSpareCommands).
  std::vector<std::unique_ptr<CGiCmdTree>> spare_;
  static constexpr size_t kSpareCommands = 4;
};
