// What a statement that succeeded has to say besides: a lock of the lock
// server lost after a publish under it completed, whose change stands.
// The runner of a statement opens a CStatementWarnings on the thread that
// runs it and hands what it took to the statement's caller (the command
// server's error message of a statement that succeeded, which the script
// runner writes to standard error and to its log); code below it notes a
// warning with NoteStatementWarning, wherever it is called from.
//
// Ownership: each CStatementWarnings belongs to the thread that made it and
// collects what that thread notes until it ends (an inner one collects in
// its place meanwhile, as a nested statement's runner does). A warning
// noted on a thread without one is left to the trace that its maker
// writes. Never throws but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class CStatementWarnings {
 public:
  CStatementWarnings();
  CStatementWarnings(const CStatementWarnings&) = delete;
  CStatementWarnings& operator=(const CStatementWarnings&) = delete;
  ~CStatementWarnings();

  // The warnings noted since it was made or last taken, one a line in the
  // order they came; empty when none came. They are taken.
  std::u16string Take();

 private:
  friend void NoteStatementWarning(std::u16string_view text);
  CStatementWarnings* outer_;
  std::vector<std::u16string> noted_;
};

// Adds text (one line) to the warnings of the statement that runs on this
// thread.
void NoteStatementWarning(std::u16string_view text);
