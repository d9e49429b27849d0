// The "nvxUtilities" unit: the coarse, word-based statement classifier that
// routes statements before anything runs, the reading of the engines'
// textual yes/no answers, and the creatable class that offers both.
#pragma once

#include <string>

#include "platform/ComStatus.h"

// Whether statement is acceptable at all (the result) and whether it is a
// search that returns records (returns_records). Looks only at the first
// two or three words: "(" and ")" count as blanks, letter case is ignored,
// words are split at every single blank (two blanks make an empty word),
// and other white space belongs to the words. Accepted: SELECT with at
// least one more word (returns records); CONNECT with one more word;
// SET, UPDATE, CREATE or DELETE with a second word ORDER, FINDEX, KEY,
// GROUP or CONNECTIONSTRING and a third; DELETE FROM FINDEX with a fourth.
// The engines judge everything else. Never throws for any text.
bool ClassifyNorvexSQL(const std::u16string& statement, bool& returns_records);

// True when text is exactly "1", or upper-cased exactly "YES" or "TRUE".
bool TextToBoolean(const std::u16string& text);

// nvxUtilities: the classifier for clients. No state; any thread.
// Registered as "Halmora.nvxUtilities".
class nvxUtilities : public ComObject {
 public:
  bool ValidateNorvexSQL(const std::u16string& NorvexSQL) const;
  bool SQLReturnsRecords(const std::u16string& NorvexSQL) const;
};
