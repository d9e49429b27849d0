/*
 * Tests CException, its CError entries and the module exception classes that the macros generate.
 * Exceptions are built in three forms (a catalogue number, a literal message, or a wrap of an
 * inner exception), and each test checks the resulting entry list of text, number and level. Each
 * test also checks the texts that GetErrorString and GetErrorCodes choose for a given level.
 * Catalogue texts come from the process-wide message file that the test environment in
 * MessageFiles.cpp loads before any test runs, so numbers such as 42 and 500 depend on that file.
 * Helpers copy entries into plain values so that whole lists compare and print in one assertion.
 */
#include "errors/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "errors/ErrorNumbers.h"
#include "errors/tests/support/MessageFiles.h"

namespace {

// These macros give the classes used further down: CSaCmdException from the first, and
// CSaStartPointException with CSaStartPointUnknownException from the second.
NVX_EXCEPTION_CLASS(SaCmd);
NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(SaStartPoint);

// Expected entry text for number 13 raised by SaCmd in TranslateW. Entries hold it bare, while
// GetErrorString adds CR LF after it.
constexpr std::u16string_view kUnexpectedEnd13 =
    u"Unexpected end of command or missing keyword (Module:SaCmd, Method:TranslateW)";

// Printable UTF-16 in failure messages.
std::string Narrow(std::u16string_view text) {
  std::string out;
  // Any unit at or above 0x80 becomes '?', so gtest failure output stays plain ASCII. This is used
  // only for printing, never for comparing.
  for (char16_t unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

// Plain copy of one CError. The defaulted == lets whole entry lists be compared with EXPECT_EQ,
// and operator<< below prints them when a check fails.
struct Entry {
  std::u16string text;
  int32_t number;
  int32_t level;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << "{\"" << Narrow(entry.text) << "\", " << entry.number << ", " << entry.level
             << "}";
}

// Copies GetErrors() in order, so a check covers both the content and the order of the entries. It
// works for any type with GetErrors, including CUnknownException.
template <class Exception>
std::vector<Entry> Entries(const Exception& exception) {
  std::vector<Entry> entries;
  for (const CError& error : exception.GetErrors()) {
    entries.push_back({error.text, error.number, error.level});
  }
  return entries;
}

// The false flag leaves the exception without entries. The empty SetErrorArgs call then formats
// and adds its single level-100 entry.
CException Numbered13() {
  CException exception(kErrUnexpectedEnd, u"SaCmd", u"TranslateW", nullptr, false);
  exception.SetErrorArgs({});
  return exception;
}

TEST(ExceptionTest, NumberedFormWithoutArgumentsTakesTheCatalogueText) {
  CException exception = Numbered13();
  EXPECT_EQ(Entries(exception),
            (std::vector<Entry>{{std::u16string(kUnexpectedEnd13), kErrUnexpectedEnd, 100}}));
  EXPECT_EQ(exception.GetNumber(), kErrUnexpectedEnd);
  // GetErrorString ends every entry with CR LF, and GetErrorCodes writes each number followed by
  // '#'.
  EXPECT_EQ(std::u16string(exception.GetErrorString(100)), std::u16string(kUnexpectedEnd13) + u"\r\n");
  EXPECT_EQ(std::u16string(exception.GetErrorCodes(100)), u"13#");
}

TEST(ExceptionTest, WrapAddsATrailEntryAboveTheMessage) {
  const CException inner = Numbered13();
  // The wrap form puts a level-200 trail entry with number 1 first and the inner entries after it,
  // so GetNumber reports 1 and not 13.
  CException wrapped(u"SaStartPoint", u"ExecuteW", &inner);
  EXPECT_EQ(Entries(wrapped),
            (std::vector<Entry>{
                {u"General Error (Module:SaStartPoint,Method:ExecuteW)", 1, 200},
                {std::u16string(kUnexpectedEnd13), kErrUnexpectedEnd, 100}}));
  EXPECT_EQ(wrapped.GetNumber(), 1);
  // Level 100 gives only the message, while level 200 also gives the trail entry, in list order.
  EXPECT_EQ(std::u16string(wrapped.GetErrorString(100)), std::u16string(kUnexpectedEnd13) + u"\r\n");
  EXPECT_EQ(std::u16string(wrapped.GetErrorString(200)),
            u"General Error (Module:SaStartPoint,Method:ExecuteW)\r\n" +
                std::u16string(kUnexpectedEnd13) + u"\r\n");
  // ErrorCodeExists looks at the number of every entry and answers 1 or 0.
  EXPECT_EQ(wrapped.ErrorCodeExists(kErrUnexpectedEnd), 1);
  EXPECT_EQ(wrapped.ErrorCodeExists(kErrLockTimeout), 0);
  EXPECT_EQ(std::u16string(wrapped.GetErrorCodes(200)), u"1#13#");
  EXPECT_EQ(std::u16string(wrapped.GetErrorCodes(100)), u"13#");
}

TEST(ExceptionTest, OnlyTrailEntriesFallBackToLevel200) {
  const CException empty(kErrUnexpectedEnd, u"SaCmd", u"TranslateW", nullptr, false);
  CException wrapped(u"SaCmd", u"Execute", &empty);
  const std::u16string trail = u"General Error (Module:SaCmd,Method:Execute)\r\n";
  // The only entry has level 200. Asking for 100 finds no entry at or below it, so the text falls
  // back to the level-200 entries, and asking for 250 includes that entry directly.
  EXPECT_EQ(std::u16string(wrapped.GetErrorString(100)), trail);
  EXPECT_EQ(std::u16string(wrapped.GetErrorString(250)), trail);
  EXPECT_EQ(std::u16string(wrapped.GetErrorCodes(100)), u"1#");
  EXPECT_EQ(std::u16string(wrapped.GetErrorCodes(250)), u"1#");
}

TEST(ExceptionTest, ExceptionWithoutEntriesGivesEmptyTexts) {
  CException empty(kErrUnexpectedEnd, u"SaCmd", u"TranslateW", nullptr, false);
  // Nothing called SetErrorArgs, so there is no entry: every text query gives an empty string, not
  // a lone CR LF.
  EXPECT_EQ(empty.GetErrors().size(), 0u);
  EXPECT_EQ(std::u16string(empty.GetErrorString(100)), u"");
  EXPECT_EQ(std::u16string(empty.GetErrorString(200)), u"");
  EXPECT_EQ(std::u16string(empty.GetErrorCodes(100)), u"");
  EXPECT_EQ(empty.ErrorCodeExists(kErrUnexpectedEnd), 0);
}

TEST(ExceptionTest, WrapWithoutMethodNamesOnlyTheModule) {
  // A null method drops the ",Method:" part, and a null inner exception adds nothing after the
  // trail entry.
  CException wrapped(u"Value", nullptr, nullptr);
  EXPECT_EQ(Entries(wrapped), (std::vector<Entry>{{u"General Error (Module:Value)", 1, 200}}));
}

TEST(ExceptionTest, MessageFormAppendsModuleAndMethod) {
  // In the message form the text is used as given, with number 1 and level 100. Its suffix has no
  // space after the comma, unlike catalogue texts. The true flag adds the entry at once.
  CException exception(u"Unknown command", u"SaCmd", u"TranslateW", nullptr, true);
  EXPECT_EQ(Entries(exception),
            (std::vector<Entry>{{u"Unknown command (Module:SaCmd,Method:TranslateW)", 1, 100}}));
  EXPECT_EQ(exception.GetNumber(), 1);
}

TEST(ExceptionTest, MessageFormWithoutArgumentsIsIncompleteUntilSetErrorArgs) {
  CException exception(u"Unknown command", u"SaCmd", u"TranslateW", nullptr, false);
  EXPECT_EQ(exception.GetErrors().size(), 0u);
  exception.SetErrorArgs({});
  EXPECT_EQ(exception.GetErrors().size(), 1u);
}

// One catalogue number, its typed arguments and the complete entry text expected.
struct ArgumentCase {
  const char* name;
  int number;
  std::vector<CErrorArg> args;
  std::u16string expected;
};

// These catalogue texts take narrow text through %S. A wide argument therefore leaves the
// directive literal, a missing second argument leaves the second %S, and narrow bytes are widened
// through the code page.
const ArgumentCase kArgumentCases[] = {
    {"NarrowColumn", kErrColumnNotExist, {CErrorArg("NAME")},
     u"Column does not exist : NAME (Module:SaCmd, Method:Open)"},
    {"WideTable", kErrOpeningTable, {CErrorArg(u"Orders")},
     u"Error opening table, table or column(s) does not exist : Orders "
     u"(Module:SaCmd, Method:Open)"},
    {"TwoNarrow", kErrFindexNotExist, {CErrorArg("NEWS"), CErrorArg("/data/PUBLIC/Indexes/")},
     u"Findex NEWS does not exist (Path: /data/PUBLIC/Indexes/) (Module:SaCmd, Method:Open)"},
    {"WrongKindStaysLiteral", kErrColumnNotExist, {CErrorArg(u"NAME")},
     u"Column does not exist : %S (Module:SaCmd, Method:Open)"},
    {"MissingArgumentStaysLiteral", kErrOrderNotExist, {CErrorArg("BYDATE")},
     u"Order BYDATE does not exist (Path: %S) (Module:SaCmd, Method:Open)"},
    {"NarrowIsWindows1252", kErrColumnNotExist, {CErrorArg("Gr\xF6\xDF" "e")},
     u"Column does not exist : Größe (Module:SaCmd, Method:Open)"},
};

class ExceptionArgumentTest : public testing::TestWithParam<ArgumentCase> {};

TEST_P(ExceptionArgumentTest, NumberedFormFormatsTypedArguments) {
  const ArgumentCase& c = GetParam();
  // true marks the argument list as complete, so the constructor formats the text and adds the
  // entry.
  CException exception(c.number, u"SaCmd", u"Open", nullptr, true, c.args);
  EXPECT_EQ(Entries(exception), (std::vector<Entry>{{c.expected, c.number, 100}}));
}

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Arguments, ExceptionArgumentTest, testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExceptionTest, NumberWithoutTextGivesAnEmptyEntry) {
  // Number 999 has no catalogue text. The entry keeps the number but gets an empty text, with no
  // module suffix, and GetErrorString still ends it with CR LF.
  CException exception(999, u"SaCmd", u"Open", nullptr, true);
  EXPECT_EQ(Entries(exception), (std::vector<Entry>{{u"", 999, 100}}));
  EXPECT_EQ(std::u16string(exception.GetErrorString(100)), u"\r\n");
}

TEST(ExceptionTest, LevelFromTheMessageFileHidesTheMessageBelowIt) {
  // The process catalogue's message file gives number 42 the level 150.
  CException exception(kErrLockTimeout, u"LockManager", u"Lock", nullptr, true);
  const std::u16string message =
      u"Time out while waiting for write access to index (Module:LockManager, Method:Lock)";
  EXPECT_EQ(Entries(exception), (std::vector<Entry>{{message, kErrLockTimeout, 150}}));
  // A lone level-150 entry: asking for 100 finds nothing at or below 100, and the fallback to 200
  // shows it.
  EXPECT_EQ(std::u16string(exception.GetErrorString(100)), message + u"\r\n");
  EXPECT_EQ(std::u16string(exception.GetErrorString(150)), message + u"\r\n");

  CException wrapped(u"SaCmd", u"Execute", &exception);
  EXPECT_EQ(std::u16string(wrapped.GetErrorString(100)),
            u"General Error (Module:SaCmd,Method:Execute)\r\n" + message + u"\r\n");
  // The wrap puts trail 200 above message 150. Level 100 falls back to 200 and shows both, while
  // level 150 shows only the message.
  EXPECT_EQ(std::u16string(wrapped.GetErrorString(150)), message + u"\r\n");
}

TEST(ExceptionTest, MessageFileTextIsOnlyAFormat) {
  // Number 500 of the process catalogue's message file holds directives that
  // would read the stack in a C format: they stay as written.
  CException exception(500, u"SaCmd", u"Open", nullptr, true,
                       std::vector<CErrorArg>{CErrorArg(u"wide"), CErrorArg("narrow"),
                                              CErrorArg(7), CErrorArg(8)});
  // Only %s, %S, %i and %d take arguments, in order. Every other directive, and any bare or
  // numbered percent sign, is copied unchanged.
  EXPECT_EQ(Entries(exception),
            (std::vector<Entry>{{u"File text wide|narrow|7|8|%x|%n|%p|%|%1 "
                                 u"(Module:SaCmd, Method:Open)",
                                 500, 100}}));
  // Without arguments, even the directives that would take one stay literal.
  CException no_arguments(500, u"SaCmd", u"Open", nullptr, true);
  EXPECT_EQ(std::u16string(no_arguments.GetErrorString(100)),
            u"File text %s|%S|%i|%d|%x|%n|%p|%|%1 (Module:SaCmd, Method:Open)\r\n");
}

TEST(ExceptionTest, TrailRunsFromTheOutermostCaller) {
  const CException raised(kErrLockTimeout, u"LockManager", u"Lock", nullptr, true);
  const CException first(u"SaFIndex", u"Create", &raised);
  CException second(u"SaCmd", u"Execute", &first);
  const std::u16string message =
      u"Time out while waiting for write access to index (Module:LockManager, Method:Lock)";
  EXPECT_EQ(std::u16string(second.GetErrorString(200)),
            u"General Error (Module:SaCmd,Method:Execute)\r\n"
            u"General Error (Module:SaFIndex,Method:Create)\r\n" +
                message + u"\r\n");
  // Each wrap puts its trail entry ahead of the copied inner entries, so the codes run from the
  // outermost caller: 1, 1, then 42 from the raised exception.
  EXPECT_EQ(std::u16string(second.GetErrorCodes(200)), u"1#1#42#");
}

TEST(ExceptionTest, CauseEntriesFollowTheNewMessage) {
  const CException cause = Numbered13();
  CException outer(kErrOpeningTable, u"SaCmd", u"Open", &cause, true,
                   std::vector<CErrorArg>{CErrorArg(u"T")});
  // With a cause, the new entry (24) comes first and the entries copied from the cause follow.
  EXPECT_EQ(std::u16string(outer.GetErrorCodes(100)), u"24#13#");
}

TEST(ExceptionTest, CauseShownFirstKeepsTheNumber) {
  const CException cause = Numbered13();
  CException outer(kErrNotConnected, u"SaCmd", u"ExecuteW", &cause, true);
  // After ShowCauseFirst the cause entries come before the exception's own entry in both the texts
  // and the codes. GetNumber still reports the number given to the constructor (40).
  outer.ShowCauseFirst();
  EXPECT_EQ(std::u16string(outer.GetErrorCodes(100)), u"13#40#");
  EXPECT_EQ(outer.GetNumber(), kErrNotConnected);
  EXPECT_EQ(std::u16string(outer.GetErrorString(100)),
            std::u16string(kUnexpectedEnd13) +
                u"\r\nYou are not connected to a data source (Module:SaCmd, Method:ExecuteW)\r\n");
}

TEST(ExceptionTest, FormattedTextIsCutAtTheFormatBuffer) {
  const std::string long_name(5000, 'n');
  CException exception(kErrColumnNotExist, u"SaCmd", u"Open", nullptr, true,
                       std::vector<CErrorArg>{CErrorArg(long_name)});
  ASSERT_EQ(exception.GetErrors().size(), 1u);
  const std::u16string& text = exception.GetErrors()[0].text;
  // The entry text is capped at 2047 UTF-16 units. The 5000-unit argument pushes the module suffix
  // past the cut, so the text is prefix plus argument only.
  EXPECT_EQ(text.size(), 2047u);
  EXPECT_EQ(text.substr(0, 24), u"Column does not exist : ");

  const std::u16string long_message(3000, u'm');
  CException message_form(long_message, u"SaCmd", u"Open", nullptr, true);
  EXPECT_EQ(message_form.GetErrors()[0].text.size(), 2047u);
}

TEST(ExceptionTest, CopiesOwnTheirEntriesAndTexts) {
  CException original = Numbered13();
  const char16_t* original_text = original.GetErrorString(100);
  // The copy is taken before AddException, so later additions to the original must not reach it.
  CException copy = original;
  const CException extra(u"Value", nullptr, nullptr);
  original.AddException(&extra);
  EXPECT_EQ(original.GetErrors().size(), 2u);
  EXPECT_EQ(copy.GetErrors().size(), 1u);
  const char16_t* copy_text = copy.GetErrorString(200);
  // The copy's GetErrorString returns a buffer of its own, not the pointer held by the original.
  EXPECT_NE(copy_text, original_text);
  EXPECT_EQ(std::u16string(copy_text), std::u16string(kUnexpectedEnd13) + u"\r\n");
}

TEST(ExceptionTest, AddExceptionOfItselfDoublesTheEntries) {
  CException exception = Numbered13();
  // Adding the exception to itself appends one more copy of its current entries, and nullptr then
  // adds nothing.
  exception.AddException(&exception);
  EXPECT_EQ(std::u16string(exception.GetErrorCodes(100)), u"13#13#");
  exception.AddException(nullptr);
  EXPECT_EQ(exception.GetErrors().size(), 2u);
}

TEST(ExceptionTest, EverySetErrorArgsAppendsAgain) {
  CException exception = Numbered13();
  // Numbered13 already called SetErrorArgs once. A second call formats and appends another entry
  // instead of replacing the first.
  exception.SetErrorArgs({});
  EXPECT_EQ(exception.GetErrors().size(), 2u);
}

TEST(ExceptionTest, UnknownExceptionCarriesTheConstantText) {
  CUnknownException unknown(u"SaCmd", u"Execute", nullptr);
  // The entry is kUnknownExceptionText with the suffix that has no space after the comma, number 1
  // and level 100.
  EXPECT_EQ(Entries(unknown),
            (std::vector<Entry>{{std::u16string(kUnknownExceptionText) +
                                     u" (Module:SaCmd,Method:Execute)",
                                 1, 100}}));
}

// An unknown exception is no ordinary error: a handler of CException
// never takes it.
TEST(ExceptionTest, AnUnknownExceptionPassesHandlersOfOrdinaryErrors) {
  // Checks at compile time that CUnknownException does not derive from CException, so the inner
  // catch clause cannot match.
  static_assert(!std::is_convertible_v<CUnknownException*, CException*>);
  bool ordinary = false;
  bool unknown = false;
  try {
    try {
      throw CSaStartPointUnknownException("ExecuteW");
    } catch (const CException&) {
      ordinary = true;
    }
  } catch (const CUnknownException&) {
    unknown = true;
  }
  EXPECT_FALSE(ordinary);
  EXPECT_TRUE(unknown);
}

struct ReplaceParsCase {
  const char* name;
  std::u16string text;
  const char16_t* p1;
  const char16_t* p2;
  const char16_t* p3;
  std::u16string expected;
};

// Replacement runs %1, then %2, then %3, each on its first marker only and on the text as already
// changed. The first null value stops all later replacements, and an empty value removes the
// marker. In SearchesTheReplacedText, "%1 %2" with p1 "%2" becomes "%2 %2", and then "b %2".
const ReplaceParsCase kReplaceParsCases[] = {
    {"AllThree", u"%1-%2-%3", u"a", u"b", u"c", u"a-b-c"},
    {"AbsentP1ChangesNothing", u"%1-%2-%3", nullptr, u"b", u"c", u"%1-%2-%3"},
    {"AbsentP2StopsThere", u"%1-%2-%3", u"a", nullptr, u"c", u"a-%2-%3"},
    {"AbsentP3", u"%1-%2-%3", u"a", u"b", nullptr, u"a-b-%3"},
    {"OnlyTheFirstOfEach", u"%1%1 %3%3", u"x", u"y", u"z", u"x%1 z%3"},
    {"OnlyP3Marker", u"table %3", u"a", u"b", u"T", u"table T"},
    {"SearchesTheReplacedText", u"%1 %2", u"%2", u"b", u"c", u"b %2"},
    {"EmptyRemovesTheMarker", u"[%1]", u"", nullptr, nullptr, u"[]"},
    {"NoMarkers", u"plain", u"a", u"b", u"c", u"plain"},
};

class ReplaceParsTest : public testing::TestWithParam<ReplaceParsCase> {};

TEST_P(ReplaceParsTest, ReplacesFirstMarkers) {
  const ReplaceParsCase& c = GetParam();
  CError error(c.text, 1, 100);
  // ReplacePars edits text in place and returns 0 in every case listed.
  EXPECT_EQ(error.ReplacePars(c.p1, c.p2, c.p3), 0);
  EXPECT_EQ(error.text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Markers, ReplaceParsTest, testing::ValuesIn(kReplaceParsCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReplaceModuleCase {
  const char* name;
  std::u16string text;
  const char16_t* module;
  const char16_t* method;
  std::u16string expected;
};

// Only the first %MODULE and the first %METHOD are replaced. A null value leaves its marker, and
// an empty value removes it.
const ReplaceModuleCase kReplaceModuleCases[] = {
    {"Both", u"(Module:%MODULE, Method:%METHOD)", u"Block", u"Read",
     u"(Module:Block, Method:Read)"},
    {"TwoModuleMarkersOnlyFirst", u"%MODULE and %MODULE", u"Block", nullptr,
     u"Block and %MODULE"},
    {"AbsentChangesNothing", u"%MODULE %METHOD", nullptr, nullptr, u"%MODULE %METHOD"},
    {"EmptyRemovesTheMarker", u"[%MODULE][%METHOD]", u"", u"", u"[][]"},
    {"NoMarker", u"plain", u"Block", u"Read", u"plain"},
};

class ReplaceModuleTest : public testing::TestWithParam<ReplaceModuleCase> {};

TEST_P(ReplaceModuleTest, ReplacesFirstMarker) {
  const ReplaceModuleCase& c = GetParam();
  CError error(c.text, 1, 100);
  EXPECT_EQ(error.ReplaceModule(c.module), 0);
  // Module runs before method, so a method value could only affect text that is still left after
  // the module step.
  EXPECT_EQ(error.ReplaceMethod(c.method), 0);
  EXPECT_EQ(error.text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Markers, ReplaceModuleTest, testing::ValuesIn(kReplaceModuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExceptionTest, MarkersInsideArgumentsStayText) {
  // The markers are filled in before formatting: a marker that an argument
  // brings in stays as it is.
  CException exception(kErrOpeningTable, u"SaCmd", u"Open", nullptr, true,
                       std::vector<CErrorArg>{CErrorArg(u"%MODULE")});
  EXPECT_EQ(exception.GetErrors()[0].text,
            u"Error opening table, table or column(s) does not exist : %MODULE "
            u"(Module:SaCmd, Method:Open)");
}

TEST(ModuleExceptionTest, NumberedConstructorFormatsItsArguments) {
  // A module class with a narrow method name and trailing arguments, formatted into the catalogue
  // text. The module name comes from the class itself.
  const CSaCmdException exception(kErrColumnNotExist, "Open", nullptr, std::string("TITLE"));
  EXPECT_EQ(Entries(exception),
            (std::vector<Entry>{{u"Column does not exist : TITLE (Module:SaCmd, Method:Open)",
                                 kErrColumnNotExist, 100}}));
  EXPECT_EQ(exception.GetNumber(), kErrColumnNotExist);
}

TEST(ModuleExceptionTest, MessageConstructorFormatsItsArguments) {
  // In the message constructor the narrow text is itself a format, so %i takes 100.
  const CSaCmdException exception("Too many columns: %i", "AddColumn", nullptr, 100);
  EXPECT_EQ(Entries(exception),
            (std::vector<Entry>{{u"Too many columns: 100 (Module:SaCmd,Method:AddColumn)", 1, 100}}));
}

TEST(ModuleExceptionTest, WrapNamesTheUnitAndMethod) {
  const CSaCmdException inner(kErrUnexpectedEnd, "TranslateW", nullptr);
  // Wrap is a static factory that names the class's module. An empty method name drops the Method
  // part, as nullptr does for CException.
  CSaStartPointException wrapped = CSaStartPointException::Wrap("ExecuteW", &inner);
  EXPECT_EQ(std::u16string(wrapped.GetErrorString(200)),
            u"General Error (Module:SaStartPoint,Method:ExecuteW)\r\n" +
                std::u16string(kUnexpectedEnd13) + u"\r\n");
  CSaStartPointException without_method = CSaStartPointException::Wrap("", &inner);
  EXPECT_EQ(without_method.GetErrors()[0].text, u"General Error (Module:SaStartPoint)");
}

TEST(ModuleExceptionTest, CatchAndWrapKeepsTheTrail) {
  try {
    try {
      throw CSaCmdException(kErrUnexpectedEnd, "TranslateW", nullptr);
    } catch (const CSaStartPointException&) {
      FAIL() << "a SaCmd exception is no SaStartPoint exception";
    } catch (const CException& caught) {
      throw CSaStartPointException::Wrap("ExecuteW", &caught);
    }
  } catch (CException& outer) {
    EXPECT_EQ(std::u16string(outer.GetErrorCodes(200)), u"1#13#");
  }
}

TEST(ModuleExceptionTest, UnknownClassCarriesTheConstantText) {
  CSaStartPointUnknownException unknown("ExecuteW");
  // kClassName is the generated class name without its leading C.
  EXPECT_EQ(CSaStartPointUnknownException::kClassName, "SaStartPointUnknownException");
  EXPECT_EQ(std::u16string(unknown.GetErrorString(100)),
            std::u16string(kUnknownExceptionText) + u" (Module:SaStartPoint,Method:ExecuteW)\r\n");
}

TEST(ExceptionTest, WideningUsesTheCodePage) {
  EXPECT_EQ(WidenAscii("Open"), u"Open");
  // WidenAnsi converts bytes through the code page, so a byte above 0x7F can become a character
  // outside Latin-1, as the euro sign shows.
  EXPECT_EQ(WidenAnsi("\x80 caf\xE9"), u"€ café");
}

}  // namespace
