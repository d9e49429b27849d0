/*
 * Implements the error catalogue. A built-in table holds 73 texts, and compile-time checks confirm
 * that they are numbered 1 to 73. A reader turns the UTF-16LE message file into a multimap of
 * entries, and lookups try those entries before the built-in table. LoadErrorMessagesFrom decodes
 * the whole file, splits it into line pieces, ignores everything before the section line, and
 * splits each later line into number, level and message with NextToken and ReadDecimal.
 * ProcessErrors builds one catalogue per process on its first call, and GlobalGetErrorString reads
 * through it. WriteErrorStringFile works the other way and writes the built-in table as a file
 * that the reader accepts.
 */
#include "errors/Catalogue.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

// The texts are 8-bit strings; the char16_t paths widen them with AnsiToWide.
struct BuiltInText {
  int number;
  const char* text;
};

// The built-in table. Keep in step with the numbers of errors/ErrorNumbers.h.
constexpr BuiltInText kBuiltInTexts[] = {
    {kErrGeneral,
     "General error (Module:%MODULE, Method:%METHOD)"},
    {kErrGeneralBlock,
     "General block Error (Module:%MODULE, Method:%METHOD)"},
    {kErrNoDetails,
     "No details available (Module:%MODULE, Method:%METHOD)"},
    {kErrTableNotExist,
     "Table does not exist (Module:%MODULE, Method:%METHOD)"},
    {kErrFindexNotExist,
     "Findex %S does not exist (Path: %S) (Module:%MODULE, Method:%METHOD)"},
    {kErrColumnNotExist,
     "Column does not exist : %S (Module:%MODULE, Method:%METHOD)"},
    {kErrUserNotExist,
     "User does not exist (Module:%MODULE, Method:%METHOD)"},
    {kErrFileNotExist,
     "File does not exist (Module:%MODULE, Method:%METHOD)"},
    {kErrTableNotSorted,
     "Table not sorted (Module:%MODULE, Method:%METHOD)"},
    {kErrFindexTypesDiffer,
     "FIndex types do not match (Module:%MODULE, Method:%METHOD)"},
    {kErrOutOfMemory,
     "Fatal error (out of memory, try to close one or more applications (Module:%MODULE, Method:%METHOD)"},
    {kErrDebugInformation,
     "Debug information (Module:%MODULE, Method:%METHOD)"},
    {kErrUnexpectedEnd,
     "Unexpected end of command or missing keyword (Module:%MODULE, Method:%METHOD)"},
    {kErrNumberExpected,
     "Number expected or invalid number (Module:%MODULE, Method:%METHOD)"},
    {kErrCommandNotRecognised,
     "Command not recognised (Module:%MODULE, Method:%METHOD)"},
    {kErrExpectedEnd,
     "Expected end of command (Module:%MODULE, Method:%METHOD)"},
    {kErrSelectSyntax,
     "Syntax error in select or where part (Module:%MODULE, Method:%METHOD)"},
    {kErrExpectedOn,
     "Expected keyword <ON> (Module:%MODULE, Method:%METHOD)"},
    {kErrExpectedTo,
     "Expected keyword <TO> (Module:%MODULE, Method:%METHOD)"},
    {kErrWordFrom,
     "Twordfrom (Module:%MODULE, Method:%METHOD)"},
    {kErrWarning,
     "Twarning (Module:%MODULE, Method:%METHOD)"},
    {kErrExpectedJoin,
     "Expected keyword <JOIN> (Module:%MODULE, Method:%METHOD)"},
    {kErrLockingApplication,
     "Fatal error while locking application (Module:%MODULE, Method:%METHOD)"},
    {kErrOpeningTable,
     "Error opening table, table or column(s) does not exist : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrSortAlias,
     "Could not get the sort alias : %S (Module:%MODULE, Method:%METHOD)"},
    {kErrUnrecognizedColumnType,
     "Some columns in this findex have an unregonized type (Allowed types are Text, Varchar, char, Number (Module:%MODULE, Method:%METHOD)"},
    {kErrOpeningTempFiles,
     "Fatal error while opening temporary files (Module:%MODULE, Method:%METHOD)"},
    {kErrCreatingFindex,
     "Fatal error while creating new findex (Module:%MODULE, Method:%METHOD)"},
    {kErrFindexTooLarge,
     "Fatal error, findex too large to fit in block size (Module:%MODULE, Method:%METHOD)"},
    {kErrCreatingSortAlias,
     "Fatal error while creating sort alias : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrConnect,
     "Fatal error, could not connect to database : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrSortAliasBulkCopy,
     "Fatal error while creating sort alias. Did you forget to set the 'select into/bulk copy' option in SQL server ? : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrSortAliasColumn,
     "Fatal error while creating sort alias. Could not add sort number column, it may already exist or an identity/autonumber column already exist : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrSortAliasTable,
     "Fatal error while creating sort alias. Could not create destination table : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrCreatingIndex,
     "Fatal error while creating index (Module:%MODULE, Method:%METHOD)"},
    {kErrCreatingIndexSql,
     "Fatal error while creating index, could not execute standard sql : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrDestinationIsSource,
     "The destination table cannot be the source table : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrDatabaseNotSupported,
     "Database not supportet (Module:%MODULE, Method:%METHOD)"},
    {kErrSameColumnTwice,
     "Same column name not allowed twice (Module:%MODULE, Method:%METHOD)"},
    {kErrNotConnected,
     "You are not connected to a data source (Module:%MODULE, Method:%METHOD)"},
    {kErrGroupNotExist,
     "The group does not exist (Module:%MODULE, Method:%METHOD)"},
    {kErrLockTimeout,
     "Time out while waiting for write access to index (Module:%MODULE, Method:%METHOD)"},
    {kErrRenameTimeout,
     "Time out while waiting for access to rename index (Module:%MODULE, Method:%METHOD)"},
    {kErrOnlyPrimaryIndexes,
     "You can only delete primary indexes. If you want to delete this index, you must do so directly in the file system (Module:%MODULE, Method:%METHOD)"},
    {kErrDropFindex,
     "Could not drop findex (Module:%MODULE, Method:%METHOD)"},
    {kErrIdNotNumber,
     "ID must be a valid number (Module:%MODULE, Method:%METHOD)"},
    {kErrTableHasNoRows,
     "Table has no rows (Module:%MODULE, Method:%METHOD)"},
    {kErrSortKeyDatabase,
     "Cannot create sort key. Only Access, SQL Server and Oracle databses are supported (Module:%MODULE, Method:%METHOD)"},
    {kErrTooManyGroupNames,
     "Too many group names (Module:%MODULE, Method:%METHOD)"},
    {kErrDeleting,
     "Error Deleting (Module:%MODULE, Method:%METHOD)"},
    {kErrInserting,
     "Error Inserting : Could not execute the SQL : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrSyntax,
     "Syntax error (Module:%MODULE, Method:%METHOD)"},
    {kErrIndex,
     "Index Error (Module:%MODULE, Method:%METHOD)"},
    {kErrEmptySearch,
     "Empty Search (Module:%MODULE, Method:%METHOD)"},
    {kErrSearchEof,
     "Search EOF (Module:%MODULE, Method:%METHOD)"},
    {kErrNoMatch,
     "No Match (Module:%MODULE, Method:%METHOD)"},
    {kErrNoPhrases,
     "Index %S does not support phrases (Module:%MODULE, Method:%METHOD)"},
    {kErrNoEqualSort,
     "No equal sort (Module:%MODULE, Method:%METHOD)"},
    {kErrNoAscDesc,
     "No Asc Desc (Module:%MODULE, Method:%METHOD)"},
    {kErrNotOrderedByWeight,
     "Index is not ordered by weight (Module:%MODULE, Method:%METHOD)"},
    {kErrNoOrderColumn,
     "No such order column %S (Module:%MODULE, Method:%METHOD)"},
    {kErrSynchronization,
     "Error communicating with synchronization transaction/destination server (Module:%MODULE, Method:%METHOD)"},
    {kErrNoWeight,
     "Cannot assign weight to columns, because the index does not support weight (Module:%MODULE, Method:%METHOD)"},
    {kErrDatabase,
     "General database error : %s (Module:%MODULE, Method:%METHOD)"},
    {kErrItem,
     "General item error (Module:%MODULE, Method:%METHOD)"},
    {kErrBFile,
     "General b-file error (Module:%MODULE, Method:%METHOD)"},
    {kErrMFile,
     "General m-file error (Module:%MODULE, Method:%METHOD)"},
    {kErrReadingOrderInfo,
     "Error reading order info (Module:%MODULE, Method:%METHOD)"},
    {kErrWritingOrderInfo,
     "Error writing order info (Module:%MODULE, Method:%METHOD)"},
    {kErrRules,
     "General rules error (Module:%MODULE, Method:%METHOD)"},
    {kErrRow,
     "General row error (Module:%MODULE, Method:%METHOD)"},
    {kErrOrderNotExist,
     "Order %S does not exist (Path: %S) (Module:%MODULE, Method:%METHOD)"},
    {kErrLimit,
     "%S would exceed %S, the limit of the setting %S (Module:%MODULE, Method:%METHOD)"},
};

// A new entry must raise this count and carry the next number, because the order check below
// requires entry n to have number n.
static_assert(std::size(kBuiltInTexts) == 73, "the built-in table holds texts 1 to 73");

// This runs at compile time; because it holds, BuiltInText can index by number - 1 without
// searching.
constexpr bool BuiltInNumbersRunInOrder() {
  for (size_t index = 0; index < std::size(kBuiltInTexts); ++index) {
    if (kBuiltInTexts[index].number != static_cast<int>(index) + 1) return false;
  }
  return true;
}
static_assert(BuiltInNumbersRunInOrder(), "entry n of the built-in table has number n");

// The built-in text of a number; empty for a number without one.
std::string_view BuiltInText(int number) {
  // Numbers 0, negative numbers and 74 give an empty view; 73 gives index 72.
  if (number < 1 || number > static_cast<int>(std::size(kBuiltInTexts))) return {};
  // The view points into a string literal, so it stays valid for the whole program.
  return kBuiltInTexts[number - 1].text;
}

// Both marks are matched as prefixes, so "[ERROR MESSAGES] extra" also opens the section.
constexpr std::u16string_view kSectionLine = u"[ERROR MESSAGES]";
constexpr std::u16string_view kEndLine = u"[END]";
// With this cut, a written line is at most 11 digits plus ",100," plus 1999 characters plus CR LF,
// which is 2017 units. That is below kMaxMessageLine, so the line reads back as one piece.
constexpr int kWriteTextLimit = 1999;  // characters of one text in a written file

// The UTF-16LE units of a file's bytes after the first two (the byte-order
// mark, not looked at); an odd last byte is no unit.
std::u16string DecodeUtf16Le(const std::string& bytes) {
  std::u16string units;
  // Fewer than two bytes means there is not even a byte-order mark, so the result is empty.
  if (bytes.size() < 2) return units;
  units.reserve((bytes.size() - 2) / 2);
  // For the bytes FF FE 41 00 42 00 this yields "AB"; with a seventh byte, that byte is dropped.
  for (size_t pos = 2; pos + 1 < bytes.size(); pos += 2) {
    const auto low = static_cast<unsigned char>(bytes[pos]);
    const auto high = static_cast<unsigned char>(bytes[pos + 1]);
    units.push_back(static_cast<char16_t>(low | (high << 8)));
  }
  return units;
}

// The next line piece from pos: up to and including the next line feed, at
// most kMaxMessageLine units. A NUL ends the piece's text, as it would a
// C string, though the reading goes on after it.
std::u16string_view NextLinePiece(std::u16string_view units, size_t& pos) {
  const size_t start = pos;
  // A line longer than kMaxMessageLine comes back as several pieces, and each piece is then parsed
  // as a line of its own. For example, a 3000-unit line gives a piece of 2047 units, then a piece
  // of 953 units.
  const size_t limit = std::min(units.size(), start + kMaxMessageLine);
  while (pos < limit) {
    // The post-increment keeps the line feed in the piece and leaves pos just after it. The
    // carriage return also stays and is cut later by the message token's cutters.
    if (units[pos++] == u'\n') break;
  }
  std::u16string_view piece = units.substr(start, pos - start);
  const size_t nul = piece.find(u'\0');
  // The units after the NUL are dropped, but pos has already moved past them.
  if (nul != std::u16string_view::npos) piece = piece.substr(0, nul);
  return piece;
}

// The next token: runs of the cutting characters at its front are skipped,
// and it ends before the next cutting character. Returns nothing when no
// character is left.
std::optional<std::u16string_view> NextToken(std::u16string_view& rest,
                                             std::u16string_view cutters) {
  // For ",,12,3" with cutter ",", the two leading commas are skipped, the token is "12", and rest
  // becomes "3".
  const size_t start = rest.find_first_not_of(cutters);
  if (start == std::u16string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  rest.remove_prefix(start);
  const size_t end = rest.find_first_of(cutters);
  const std::u16string_view token = rest.substr(0, end);
  // Only the one cutter after the token is consumed; the next call skips any others. Empty fields
  // therefore vanish: "5,,7,msg" gives number 5, level 7 and message "msg".
  rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
  return token;
}

// Space plus the characters from tab to carriage return (9 to 13), the blanks of isspace in the C
// locale.
bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// A decimal integer as atoi reads it: leading blanks, an optional sign,
// digits; anything else ends it, and no digits give 0. Saturates at the
// ends of the int32 range.
int32_t ReadDecimal(std::u16string_view token) {
  size_t pos = 0;
  while (pos < token.size() && IsBlank(token[pos])) ++pos;
  bool negative = false;
  if (pos < token.size() && (token[pos] == u'+' || token[pos] == u'-')) {
    negative = token[pos] == u'-';
    ++pos;
  }
  int64_t value = 0;
  for (; pos < token.size() && token[pos] >= u'0' && token[pos] <= u'9'; ++pos) {
    // The cap at INT32_MAX + 1 keeps long digit runs from overflowing int64_t and lets
    // "-2147483648" reach INT32_MIN exactly; "2147483648" is then clamped to INT32_MAX.
    value = std::min<int64_t>(value * 10 + (token[pos] - u'0'),
                              int64_t{std::numeric_limits<int32_t>::max()} + 1);
  }
  if (negative) value = -value;
  value = std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(value);
}

// Requires size >= 1; a size of 1 writes only the terminator.
void CopyTerminated(std::u16string_view text, char16_t* buffer, int size) {
  const size_t count = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::copy_n(text.data(), count, buffer);
  buffer[count] = u'\0';
}

// Writes the low byte first, which is the same order that DecodeUtf16Le reads.
void AppendUtf16Le(std::string& out, std::u16string_view text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
}

}  // namespace

CErrors::CErrors() = default;

CErrors::~CErrors() = default;

void CErrors::InsertError(CError error) {
  // The key is copied out before error is moved into the map, so the key never refers into a
  // moved-from object.
  const int32_t number = error.number;
  // A multimap inserts after the entries of an equal key already there.
  entries_.emplace(number, std::move(error));
}

void CErrors::LoadErrorMessages() {
  const std::string path = MessageFilePath();
  // An empty path means the full name was too long, and the file is not read.
  if (!path.empty()) LoadErrorMessagesFrom(path);
}

void CErrors::LoadErrorMessagesFrom(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that is missing or cannot be opened leaves the catalogue as it was.
  if (!file) return;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  const std::u16string units = DecodeUtf16Le(bytes);

  bool section_seen = false;
  size_t pos = 0;
  while (pos < units.size()) {
    const std::u16string_view line = NextLinePiece(units, pos);
    // "[END]" lines are skipped before the section line as well as after it.
    if (line.substr(0, kEndLine.size()) == kEndLine) continue;
    if (!section_seen) {
      // The section line itself is used up by the continue; until it appears, each line is
      // compared again.
      section_seen = line.substr(0, kSectionLine.size()) == kSectionLine;
      continue;
    }
    std::u16string_view rest = line;
    // For "12,200,Bad value, try again\r\n" the tokens are "12", "200" and "Bad value, try again";
    // the message stops at the carriage return.
    const auto number_token = NextToken(rest, u",");
    const auto level_token = NextToken(rest, u",");
    const auto message = NextToken(rest, u"\r\n");
    const int32_t number = number_token ? ReadDecimal(*number_token) : 0;
    const int32_t level = level_token ? ReadDecimal(*level_token) : 0;
    // A blank line after the section line also ends the reading, because it has no number token.
    // Text such as "abc" in the number or level reads as 0 and ends it too. Negative numbers and
    // levels are accepted.
    if (number == 0 || level == 0 || !message) return;  // a malformed line ends the reading
    // When a number appears twice, the later entry goes after the earlier one, so FindError
    // returns the first line's entry.
    InsertError(CError(std::u16string(*message), number, level));
  }
}

const CError* CErrors::FindError(int number) const {
  // On a multimap, lower_bound finds the first of the equal keys, which is the one inserted
  // earliest.
  const auto found = entries_.lower_bound(number);
  if (found == entries_.end() || found->first != number) return nullptr;
  return &found->second;
}

char16_t* CErrors::GetErrorString(int number, char16_t* buffer, int size,
                                  int32_t* level) const {
  // When nothing is copied, level is not written either.
  if (buffer == nullptr || size < 1) return buffer;
  if (const CError* entry = FindError(number)) {
    CopyTerminated(entry->text, buffer, size);
    if (level != nullptr) *level = entry->level;
  } else {
    // When the file has no entry, the built-in text is used; numbers outside 1 to 73 give an empty
    // string.
    GetResourceString(number, buffer, size);
    if (level != nullptr) *level = 100;
  }
  return buffer;
}

std::string CErrors::MessageFilePath() {
  // The value is used directly as a prefix: "/opt/x/" gives "/opt/x/nvxerrs.ini", and a missing
  // value gives "nvxerrs.ini" in the current folder.
  std::string path = RegistryRead("system").value_or("");
  path += kMessageFileName;
  // The limit counts the bytes of the name.
  if (path.size() > kMaxMessageFileName) return {};
  return path;
}

const CErrors& ProcessErrors() {
  // Built once, by the first caller, under the thread-safe initialization of
  // a local static; never destroyed, so that exceptions raised while other
  // static objects are destroyed at exit still find it.
  static const CErrors* const errors = [] {
    auto* loaded = new CErrors();
    loaded->LoadErrorMessages();
    return loaded;
  }();
  return *errors;
}

char16_t* GlobalGetErrorString(int number, char16_t* buffer, int size, int32_t* level) {
  return ProcessErrors().GetErrorString(number, buffer, size, level);
}

int GetResourceString(int number, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  const std::string_view text = BuiltInText(number);
  // With size 10, at most 9 characters are copied, then the NUL.
  const size_t count = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::copy_n(text.data(), count, buffer);
  buffer[count] = '\0';
  return 0;
}

int GetResourceString(int number, char16_t* buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  const std::string_view text = BuiltInText(number);
  // The text is cut to size - 1 bytes before it is widened, and CopyTerminated then cuts the
  // result to size - 1 units.
  CopyTerminated(AnsiToWide(text.substr(0, static_cast<size_t>(size) - 1)), buffer, size);
  return 0;
}

int WriteErrorStringFile(int first_number) {
  // The reader skips these two bytes without checking them.
  std::string bytes = "\xFF\xFE";
  AppendUtf16Le(bytes, kSectionLine);
  AppendUtf16Le(bytes, u"\r\n");
  // The loop writes a line for each number that has a text, then one line with an empty text, then
  // stops; the check against the int maximum keeps ++number from overflowing. For first_number 72
  // it writes 72, 73 and "74,100,". On reading back, that last line has no message and ends the
  // reading, and the entries before it stay.
  for (int number = first_number;; ++number) {
    const std::string_view text = BuiltInText(number).substr(0, kWriteTextLimit);
    // Every written line has level 100.
    const std::string line = std::to_string(number) + ",100," + std::string(text) + "\r\n";
    AppendUtf16Le(bytes, AnsiToWide(line));
    if (text.empty() || number == std::numeric_limits<int>::max()) break;
  }
  // The name is relative, so the file lands in the current folder; MessageFilePath looks there
  // only when the "system" value is missing or empty.
  std::FILE* file = std::fopen(kMessageFileName, "wb");
  if (file == nullptr) return -1;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose runs even when the write came up short, and a partial file stays on disk.
  const bool closed = std::fclose(file) == 0;
  return written && closed ? 0 : -1;
}
