/*
 * Keeps a per-thread chain of CStatementWarnings linked through outer_. Construction makes an
 * object innermost, destruction restores the outer one, NoteStatementWarning appends to the
 * innermost, and Take joins the notes and clears them.
 */
#include "core/sharing/StatementWarnings.h"

namespace {

thread_local CStatementWarnings* t_innermost = nullptr;

}  // namespace

CStatementWarnings::CStatementWarnings() : outer_(t_innermost) { t_innermost = this; }

CStatementWarnings::~CStatementWarnings() { t_innermost = outer_; }

std::u16string CStatementWarnings::Take() {
  std::u16string lines;
  for (const std::u16string& line : noted_) {
    if (!lines.empty()) lines += u'\n';
    lines += line;
  }
  noted_.clear();
  return lines;
}

void NoteStatementWarning(std::u16string_view text) {
  if (t_innermost != nullptr) t_innermost->noted_.emplace_back(text);
}
