// A fixed corpus of generated statement lists (tests/data/
// statement_lists.txt, its lists written by make_statement_lists.py beside
// it) with what the cutter makes of each: the statements that run, the
// pieces of a password that do not, the lines that are refused and why. A
// change to how a list is read shows here as a changed expectation, in the
// commit that makes it. With NVX_WRITE_STATEMENT_LISTS set, the test
// writes the expectations of the lists anew instead of checking them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/connection/StatementList.h"
#include "platform/CodePage.h"

namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\' || at + 1 == text.size()) {
      out += text[at];
      continue;
    }
    const char c = text[++at];
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// What the cutter makes of list, as the corpus writes it under the list:
// each statement that is not blank, trimmed of blanks and tabs, as "run:",
// "password piece, not run:" or "refused:", and under the first piece of a
// refused line the reason.
std::string Expectations(const std::string& list) {
  const std::u16string text = Utf8ToWide(list);
  std::string out;
  std::u16string reason;
  for (const CStatementPiece& piece : CutStatements(text)) {
    if (!piece.refusal.empty() && piece.refusal != reason) {
      out += "  because: " + WideToUtf8(piece.refusal) + "\n";
    }
    reason = piece.refusal;
    std::u16string statement = text.substr(piece.begin, piece.end - piece.begin);
    statement.erase(0, statement.find_first_not_of(u" \t"));
    statement.erase(statement.find_last_not_of(u" \t") + 1);
    if (statement.empty()) continue;
    const char* kind = !piece.refusal.empty() ? "refused"
                       : piece.in_password    ? "password piece, not run"
                                              : "run";
    out += std::string("  ") + kind + ": " + Escaped(WideToUtf8(statement)) + "\n";
  }
  return out;
}

TEST(StatementListCorpusTest, CutsEveryListAsItsExpectationsSay) {
  std::ifstream file(NVX_STATEMENT_LISTS, std::ios::binary);
  ASSERT_TRUE(file) << NVX_STATEMENT_LISTS;
  // The file as the cutter would write it now, and the lists checked.
  std::string rewritten;
  std::string expected;
  std::string list;
  bool have_list = false;
  int lists = 0;
  const auto end_list = [&] {
    if (!have_list) return;
    const std::string now = Expectations(list);
    EXPECT_EQ(expected, now) << "list: " << Escaped(list);
    rewritten += now;
    have_list = false;
  };
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("list: ", 0) == 0) {
      end_list();
      rewritten += line + "\n";
      list = Unescaped(line.substr(6));
      expected.clear();
      have_list = true;
      ++lists;
    } else if (have_list && line.rfind("  ", 0) == 0) {
      expected += line + "\n";
    } else {
      end_list();
      rewritten += line + "\n";
    }
  }
  end_list();
  EXPECT_GT(lists, 100);
  if (std::getenv("NVX_WRITE_STATEMENT_LISTS") != nullptr) {
    std::ofstream(NVX_STATEMENT_LISTS, std::ios::binary | std::ios::trunc) << rewritten;
  }
}

}  // namespace
