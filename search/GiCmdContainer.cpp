/*
 * Holds a result set's parsed commands and builds the SQL text for each, reusing trees of cleared
 * commands so that the next AddCommand need not make a new one. Commands are addressed from 1 to
 * count, and count always equals the size of commands_. Order entries are checked here before they
 * reach SQL text.
 */
#include "search/GiCmdContainer.h"

#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "platform/CodePage.h"

namespace {

std::string Trim(std::string_view text) {
  // Only spaces count as blanks; text of blanks alone gives "", and "  a b " gives "a b".
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

struct OrderEntry {
  std::string column;
  std::string text;  // the entry as written, trimmed
};

// The entries of an order clause ("NAME ASC,SCORE DESC"); each must be a
// plain column name, optionally followed by ASC or DESC.
std::vector<OrderEntry> ReadOrderEntries(const std::string& clause) {
  std::vector<OrderEntry> entries;
  size_t pos = 0;
  // The <= lets the entry after the last comma be read; empty entries such as those of ",," or a
  // trailing comma are skipped.
  while (pos <= clause.size()) {
    size_t end = clause.find(',', pos);
    if (end == std::string::npos) end = clause.size();
    const std::string entry = Trim(std::string_view(clause).substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    // "name  desc" gives column "name" and direction "DESC"; "NAME ASC X" gives direction "ASC X",
    // which is refused.
    const size_t blank = entry.find(' ');
    const std::string column = entry.substr(0, blank);
    const std::string direction =
        blank == std::string::npos ? std::string() : AnsiUpper(Trim(entry.substr(blank)));
    if (!IsPlainSqlIdentifier(column) ||
        !(direction.empty() || direction == "ASC" || direction == "DESC")) {
      throw CGiCmdTreeException("The order entry \"%S\" is not a column name with ASC or DESC",
                                "RebuildSql", nullptr, entry);
    }
    entries.push_back({column, entry});
  }
  return entries;
}

}  // namespace

// terms_ can take own_terms_.get() because own_terms_ is declared, and so made, before it.
CGiCmdContainer::CGiCmdContainer(const CGlobalDefs& settings_in, CGiTermRepositories* terms)
    : settings(settings_in),
      own_terms_(terms != nullptr ? nullptr : std::make_unique<CGiTermRepositories>(settings_in)),
      terms_(terms != nullptr ? terms : own_terms_.get()) {
  // Clear, which must not fail, only moves commands into this room.
  spare_.reserve(kSpareCommands);
}

CGiCmdContainer::~CGiCmdContainer() { ClearCommands(); }

int CGiCmdContainer::AddCommand() {
  std::shared_ptr<CGlobalRules> rules = terms_->WordRules();
  // A spare tree is Reset with fresh word rules, so nothing of its earlier statement is carried
  // over; both ways it gets this container's repositories.
  if (spare_.empty()) {
    commands_.push_back(std::make_unique<CGiCmdTree>(settings, std::move(rules)));
  } else {
    commands_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    commands_.back()->Reset(std::move(rules));
  }
  commands_.back()->UseRepositories(terms_);
  count = static_cast<int32_t>(commands_.size());
  return 0;
}

CGiCmdTree* CGiCmdContainer::GetCommand(int32_t i) {
  if (i < 1 || i > count) return nullptr;
  return commands_[static_cast<size_t>(i - 1)].get();
}

int CGiCmdContainer::ParseCommand(int32_t i, std::u16string_view statement) {
  CGiCmdTree* command = GetCommand(i);
  if (command == nullptr) return -1;
  // A statement resolves its names afresh.
  terms_->Clear();
  // CheckJoinedSql runs only once SplitSqlW has given 0.
  if (const int code = command->SplitSqlW(statement); code != 0) return code;
  return command->CheckJoinedSql();
}

int CGiCmdContainer::RebuildCommandSql(int32_t i, std::string_view keys) {
  CGiCmdTree* command = GetCommand(i);
  if (command == nullptr) return -1;
  // The rebuilt SQL uses the score flag and the key column name from the first header.
  return command->RebuildSql(keys, scoreActive, firstHeader.KeyName);
}

const std::u16string* CGiCmdContainer::GetCommandSql(int32_t i) {
  CGiCmdTree* command = GetCommand(i);
  return command == nullptr ? nullptr : &command->searchText;
}

std::u16string CGiCmdContainer::TakeCommandSql(int32_t i) {
  CGiCmdTree* command = GetCommand(i);
  return command == nullptr ? std::u16string() : std::move(command->searchText);
}

int CGiCmdContainer::CopyFirstHeader(const CIndexHeader& header) {
  firstHeader.Take(header);
  headerValid = 1;
  return 0;
}

int CGiCmdContainer::BuildOrderClause(int32_t single) {
  return GuardMethod<CGiCmdTreeException, CGiCmdTreeUnknownException>("RebuildSql", [&] {
    // The entries are read, and so checked, even when single is 0, so a bad entry is refused
    // either way.
    const std::vector<OrderEntry> entries = ReadOrderEntries(orderClause);
    if (single == 0) {
      sqlOrderClause = orderClause;
      return 0;
    }
    // One SELECT only: it has no score column to order by, so SCORE
    // entries go. Only an entry whose column is SCORE counts, not a column
    // such as HIGHSCORE.
    std::string clause;
    for (const OrderEntry& entry : entries) {
      // "name asc,score desc,HighScore" gives "NAME ASC,HIGHSCORE".
      if (AnsiUpper(entry.column) == "SCORE") continue;
      if (!clause.empty()) clause += ',';
      clause += AnsiUpper(entry.text);
    }
    sqlOrderClause = clause;
    return 0;
  });
}

int CGiCmdContainer::ClearCommands() {
  for (std::unique_ptr<CGiCmdTree>& command : commands_) {
    // At most kSpareCommands trees are kept; the rest go with commands_.clear(). spare_ was
    // reserved to that size, so the moves do not allocate.
    if (spare_.size() == kSpareCommands) break;
    spare_.push_back(std::move(command));
  }
  commands_.clear();
  count = 0;
  return 0;
}

// The term repositories are left as they are.
void CGiCmdContainer::Clear() noexcept {
  ClearCommands();
  firstHeader.Clear();
  headerValid = 0;
  orderColumns.RemoveAll();
  orderClause.clear();
  sqlOrderClause.clear();
  addOrderClause = 0;
  scoreActive = 0;
}
