// A program of one's own that links the object model (Halmora) and keeps
// PostgreSQL sessions of its own through the driver manager, built by the
// install tests against the installed library, run under connection
// pooling.
//
// The program and the library connect one after the other, each
// disconnecting before the other connects, in the order the mode names
// ("program-first", "library-first"). The library is given LIBRARY_STRING;
// the program connects with PROGRAM_STRING, the string that the library
// writes for it. Each marks its session (a setting of its own,
// nvx_test.mark) and the program also changes its session's client
// encoding and search path, as a program may:
//  - the program's second session is its first one back from the pool
//    (pooling is on, and strings of its own share it);
//  - the library reads the text of PACKAGES (ordered by ID) whole, on a
//    session that carries no mark but its own: its second session is its
//    first one back, never one of the program's;
//  - the program's session never carries the library's mark.
//
// Usage: own_postgres program-first|library-first LIBRARY_STRING
// PROGRAM_STRING FIRST_NAME. FIRST_NAME is the first NAME of PACKAGES in
// UTF-8. Exit status 0 with "ok" on standard output; otherwise 1 and what
// failed on standard error.
#include <cstdio>
#include <exception>
#include <string>
#include <variant>

#include "objectmodel/nvxConnection.h"
#include "tools/tests/support/OwnOdbcConnection.h"

namespace {

constexpr char kMark[] = "SELECT coalesce(current_setting('nvx_test.mark', true), '')";

int Failed(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

std::u16string Widened(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// UTF-16 to UTF-8, for messages and comparisons (no surrogates expected).
std::string Narrowed(const std::u16string& wide) {
  std::string text;
  for (const char16_t c : wide) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// The first column of the first row of sql run through the library's
// connection, in UTF-8 ("" for no row or no text).
std::string LibraryValue(ado::Connection& database, const std::string& sql) {
  const auto rows = database.Execute(Widened(sql));
  if (rows->get_EOF()) return "";
  const auto* text = std::get_if<std::u16string>(&rows->Fields(0));
  return text != nullptr ? Narrowed(*text) : "";
}

// Two sessions of the library, one after the other, each ended before the
// next: the first must carry no mark, the second the library's own one
// (its first session back from the pool); both read first_name. "" when
// so, else what differed.
std::string LibrarySessions(const std::string& library_string, const std::string& first_name) {
  for (const char* expected_mark : {"", "library"}) {
    try {
      auto connection = nvxConnection::Create();
      connection->SetConnectionString(Widened(library_string));
      auto database = connection->ADOConnection();
      const std::string name = LibraryValue(*database, "SELECT NAME FROM PACKAGES ORDER BY ID");
      if (name != first_name) return "the library read " + name + " where " + first_name + " is";
      const std::string mark = LibraryValue(*database, kMark);
      if (mark != expected_mark) {
        return "the library's session carries the mark '" + mark + "' where '" + expected_mark +
               "' was expected";
      }
      LibraryValue(*database, "SELECT set_config('nvx_test.mark', 'library', false)");
    } catch (const std::exception& failure) {
      return std::string("through the library: ") + failure.what();
    }
  }
  return "";
}

// One session of the program made with program_string: it must carry
// expected_mark; then it is marked and given a client encoding and a
// search path of the program's own. "" when so, else what failed. The
// session ends before this returns.
std::string ProgramSession(const std::string& program_string, const std::string& expected_mark) {
  OwnOdbcConnection own;
  std::string failure = own.Connect(program_string);
  std::string mark;
  if (failure.empty()) failure = own.Run(kMark, &mark);
  if (failure.empty() && mark != expected_mark) {
    failure = "the program's session carries the mark '" + mark + "' where '" + expected_mark +
              "' was expected";
  }
  for (const char* sql : {"SELECT set_config('nvx_test.mark', 'program', false)",
                          "SET client_encoding TO 'LATIN1'", "SET search_path TO pg_catalog"}) {
    if (failure.empty()) failure = own.Run(sql);
  }
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 5 ? argv[1] : "";
  if (mode != "program-first" && mode != "library-first") {
    return Failed(
        "usage: own_postgres program-first|library-first LIBRARY_STRING PROGRAM_STRING "
        "FIRST_NAME");
  }
  const std::string library_string = argv[2];
  const std::string program_string = argv[3];
  const std::string first_name = argv[4];
  std::string failure;
  if (mode == "program-first") {
    failure = ProgramSession(program_string, "");
    if (failure.empty()) failure = ProgramSession(program_string, "program");
    if (failure.empty()) failure = LibrarySessions(library_string, first_name);
  } else {
    failure = LibrarySessions(library_string, first_name);
    if (failure.empty()) failure = ProgramSession(program_string, "");
    if (failure.empty()) failure = ProgramSession(program_string, "program");
  }
  if (!failure.empty()) return Failed(failure);
  std::printf("ok\n");
  return 0;
}
