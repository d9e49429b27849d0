// The character type (LC_CTYPE) of the process: UTF-8 whatever locale the
// program was started with, so that no conversion that goes through the C
// library (an ODBC driver's between wide and 8-bit text, by mbstowcs and
// wcstombs) depends on the caller's environment. A program run by cron or
// `su -` (no LANG at all) reads text as one run from a shell does.
//
// UseUtf8CharacterType keeps a character type whose code set is UTF-8:
// first the one in force, then the one that the environment gives (LC_ALL,
// LC_CTYPE, LANG, as the C library reads them); otherwise it sets C.UTF-8,
// which the C library always provides. Only LC_CTYPE changes: numbers,
// dates and messages keep the "C" locale that every program starts with.
//
// With Environment::kFollow the environment is made to say the same, so
// that whatever later sets its locale from the environment (a window
// toolkit reads it when it starts) or is started as a child keeps UTF-8:
// LC_CTYPE becomes "C.UTF-8", and an LC_ALL that would override it is
// replaced by the same value for each of the other categories. Changing
// the environment is safe only while the process runs one thread: a
// program's start. A library that starts inside a program of a user
// (Environment::kLeave) changes only the process's character type.
//
// Returns the name of the character type in force afterwards; when even
// C.UTF-8 cannot be set, the one in force is left and named. Not safe
// while other threads convert text or read the locale.
#pragma once

#include <string>

enum class CharacterTypeEnvironment { kFollow, kLeave };

std::string UseUtf8CharacterType(CharacterTypeEnvironment environment);

// Whether the character type in force has the code set UTF-8.
bool CharacterTypeIsUtf8();
