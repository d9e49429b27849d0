/*
 * Tests the free helpers of the console shell: formatting of column lists, words and field values,
 * the NameLess ordering, statement templates that refuse unsafe names, time texts, task creator
 * splitting, tree and row keys with their popup menus, and password masking. Most tests run over a
 * const table of cases, each with a PrintTo so gtest names the case by its name field. CTestField
 * plays a row field and records the length FieldText asked to read, so the tests can check how
 * that length was derived.
 */
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/TreeKeys.h"

#include <gtest/gtest.h>

#include <QLocale>

using namespace console;

namespace {

// Converts to std::string so failed comparisons print readable text.
std::string Utf8(const QString& text) { return text.toStdString(); }

struct TextCase {
  const char* name;
  const char* input;
  const char* expected;
};
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

// Each entry keeps only the text before its first '#', empty entries are dropped and the rest are
// joined with ", "; for example "A#1#x,B" gives "A, B".
const TextCase kColumnListCases[] = {
    {"WeightsDropped", "TITLE#1,BODY#2,", "TITLE, BODY"},
    {"EmptyEntriesSkipped", "A,,B", "A, B"},
    {"Empty", "", ""},
    {"NoWeight", "NAME", "NAME"},
    {"SeveralHashes", "A#1#x,B", "A, B"},
};

class FormatColumnListTest : public testing::TestWithParam<TextCase> {};
TEST_P(FormatColumnListTest, KeepsTheColumnNames) {
  EXPECT_EQ(Utf8(FormatColumnList(GetParam().input)), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Lists, FormatColumnListTest, testing::ValuesIn(kColumnListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs of commas or blanks collapse to one separator and outer blanks go; each word is upper-cased
// on its first letter and lower-cased after it. A slash does not separate words, so "N/A" gives
// "N/a".
const TextCase kProperCaseCases[] = {
    {"Words", "local host", "Local Host"},
    {"Upper", "PUBLIC", "Public"},
    {"CommasAndBlanks", "a,,b  c", "A,b C"},
    {"OneLetter", "x", "X"},
    {"Empty", "", ""},
    {"OnlyBlanks", "   ", ""},
    {"LeadingTrailing", "  build  server ", "Build Server"},
    {"Slash", "N/A", "N/a"},
};

class ProperCaseTest : public testing::TestWithParam<TextCase> {};
TEST_P(ProperCaseTest, CapitalisesEachWord) {
  EXPECT_EQ(Utf8(ProperCase(GetParam().input)), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Texts, ProperCaseTest, testing::ValuesIn(kProperCaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first entry that matches regardless of case wins, so "ARCHIVE" gives 1, not 2; no match
// falls back to 0, and an empty list gives -1.
TEST(SelectListEntryTest, MatchesIgnoringCaseElseFirstElseNone) {
  const QStringList entries{"PUBLIC", "Archive", "archive"};
  EXPECT_EQ(SelectListEntry(entries, "ARCHIVE"), 1);
  EXPECT_EQ(SelectListEntry(entries, "public"), 0);
  EXPECT_EQ(SelectListEntry(entries, "missing"), 0);
  EXPECT_EQ(SelectListEntry({}, "missing"), -1);
}

// Each list is in the order NameLess gives; sorting its reverse gives it back.
TEST(NameLessTest, OrdersLettersIgnoringCaseAndNumbersByValue) {
  // Digit runs compare by value: "A7" and "a007b" tie on 7, so the shorter name comes first, and
  // "A08" follows because 8 is greater. After "X", a digit comes before '_', which comes before a
  // letter, and "2024A" sorts before "10000".
  const std::vector<QStringList> lists = {
      {"alpha", "BETA", "gamma"},
      {"NEWS_1", "news_2", "NEWS_10", "NEWS_SQL"},
      {"A7", "a007b", "A08", "A9", "A10"},
      {"X", "X1", "X_1", "XA"},
      {"2024", "2024A", "10000"},
      // Accents sort beside their base letters, before the next letter.
      {"Apfel2", "Äpfel2", "apfel10", "äpfel10", "Birne", "Zebra10"},
      {"Ecole", "École", "ecoles", "Eder", "Öl", "Ost", "Zürich"},
      {"Ärger", "Ast", "Öffnung", "Ozean", "Übel", "Uhr"},
  };
  for (const QStringList& list : lists) {
    // Sorting the reversed list makes the sort do real work, and the check that no name is less
    // than itself holds NameLess to the strict ordering std::stable_sort needs.
    QStringList sorted(list.rbegin(), list.rend());
    std::stable_sort(sorted.begin(), sorted.end(), NameLess);
    EXPECT_EQ(sorted, list) << list.join(' ').toStdString();
    for (const QString& name : list) EXPECT_FALSE(NameLess(name, name));
  }
}

// Templates: a name that could end the statement or start another is refused.
struct TemplateCase {
  const char* name;
  QString (*fill)(const QString&);
  const char* item;
  const char* expected;  // nullptr: refused
};
void PrintTo(const TemplateCase& c, std::ostream* out) { *out << c.name; }

// Names are inserted once, so "%1" in a name stays literal; a semicolon, a line break, a double
// quote or a blank in a name makes the template refuse it.
const TemplateCase kTemplateCases[] = {
    {"Update", UpdateIndexStatement, "PRODUCTS_IDX", "UPDATE FINDEX PRODUCTS_IDX"},
    {"Rebuild", RebuildIndexStatement, "P", "UPDATE FINDEX P REBUILD"},
    {"UpdateOrder", UpdateOrderStatement, "DATES", "UPDATE ORDER DATES"},
    {"RebuildOrder", RebuildOrderStatement, "DATES", "UPDATE ORDER DATES REBUILD"},
    {"PercentInName", UpdateIndexStatement, "A%1", "UPDATE FINDEX A%1"},
    {"Semicolon", UpdateIndexStatement, "A;DROP FINDEX B", nullptr},
    {"CarriageReturn", RebuildIndexStatement, "A\rB", nullptr},
    {"LineFeed", UpdateOrderStatement, "A\nB", nullptr},
    {"DoubleQuote", RebuildOrderStatement, "A\"B", nullptr},
    {"Blank", UpdateIndexStatement, "A REBUILD", nullptr},
};

class TemplateTest : public testing::TestWithParam<TemplateCase> {};
TEST_P(TemplateTest, FillsOrRefuses) {
  const TemplateCase& c = GetParam();
  if (c.expected) {
    EXPECT_EQ(Utf8(c.fill(c.item)), c.expected);
  } else {
    // A refused name throws CConsoleError rather than returning any text.
    EXPECT_THROW(c.fill(c.item), CConsoleError);
  }
}
INSTANTIATE_TEST_SUITE_P(Templates, TemplateTest, testing::ValuesIn(kTemplateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuickSearchStatementTest, FillsEachPlaceholderOnce) {
  EXPECT_EQ(Utf8(QuickSearchStatement("PRODUCTS", "PRODUCTS_IDX", "'red car'")),
            "SELECT * FROM PRODUCTS WHERE [PRODUCTS_IDX='red car']");
  // A "%2" or "%3" inside the source is text, not a placeholder.
  EXPECT_EQ(Utf8(QuickSearchStatement("(SELECT '%2%3' AS A FROM T) as SelectTable", "IDX", "'*'")),
            "SELECT * FROM (SELECT '%2%3' AS A FROM T) as SelectTable WHERE [IDX='*']");
  // A bracket in the index name would close the search condition early, so the whole statement is
  // refused.
  EXPECT_THROW(QuickSearchStatement("T", "IDX]; DROP", "'x'"), CConsoleError);
}

// FieldText over a field of the row page.
class CTestField : public IField {
 public:
  // An empty value stands for a null field; GetChunk records the requested length and returns at
  // most that many characters.
  CTestField(int type, qint64 size, std::optional<QString> value)
      : type_(type), size_(size), value_(std::move(value)) {}
  QString Name() override { return "F"; }
  int Type() override { return type_; }
  qint64 ActualSize() override { return size_; }
  bool IsNull() override { return !value_; }
  QString Value() override { return *value_; }
  // Throwing on a null value makes a case fail if FieldText reads a chunk of a null field instead
  // of showing "[Null]".
  QString GetChunk(qint64 count) override {
    if (!value_) throw std::runtime_error("null long value");
    chunk_asked = count;
    return value_->left(count);
  }
  qint64 chunk_asked = -1;

 private:
  int type_;
  qint64 size_;
  std::optional<QString> value_;
};

struct FieldCase {
  const char* name;
  int type;
  qint64 size;
  std::optional<QString> value;
  qint64 max_length;
  const char* expected;
  qint64 chunk;  // the chunk read asked for; -1 for none
};
void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

const QString k80 = QString(80, u'x');
const QString kWide = QStringLiteral("abcdefghij");

// Long fields are read with one chunk, of max_length characters or of the actual size when
// max_length is 0; wide text sizes are in bytes, so size 10 asks for 5 characters. Short fields
// are shown whole when max_length is 0 or the field is a whole number, else cut to max_length. A
// null field shows "[Null]" with no read.
const FieldCase kFieldCases[] = {
    {"WholeNumberKeepsAllDigits", 3, 4, QString("1234567"), 50, "1234567", -1},
    {"TextCutToMaximum", 200, 80, k80, 50, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", -1},
    {"TextNoLimit", 200, 80, QString("abc"), 0, "abc", -1},
    {"NullValue", 3, 0, std::nullopt, 50, "[Null]", -1},
    {"LongTextChunkOfMaximum", kFieldLongText, 80, QString("abcdef"), 4, "abcd", 4},
    {"LongTextChunkOfActualSize", kFieldLongText, 3, QString("abcdef"), 50, "abc", 3},
    {"LongBinaryNoLimit", kFieldLongBinary, 5, QString("12345"), 0, "12345", 5},
    {"WideTextDoublesMaximum", kFieldLongWideText, 20, kWide, 4, "abcd", 4},
    {"WideTextHalfOfActualSize", kFieldLongWideText, 10, kWide, 0, "abcde", 5},
    {"WideTextOddSizeRoundsToEven", kFieldLongWideText, 7, kWide, 0, "abcd", 4},
    {"WideTextOddSizeRoundsUpToEven", kFieldLongWideText, 5, kWide, 0, "ab", 2},
    {"NullLongField", kFieldLongWideText, 0, std::nullopt, 0, "[Null]", -1},
};

class FieldTextTest : public testing::TestWithParam<FieldCase> {};
TEST_P(FieldTextTest, ShowsTheField) {
  const FieldCase& c = GetParam();
  CTestField field(c.type, c.size, c.value);
  EXPECT_EQ(Utf8(FieldText(field, c.max_length)), c.expected);
  EXPECT_EQ(field.chunk_asked, c.chunk);
}
INSTANTIATE_TEST_SUITE_P(Fields, FieldTextTest, testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuildTimeTextTest, ReadsTheEnginesStampAndShowsItInTheLocale) {
  // A full stamp and a date-only stamp (taken as midnight) are both shown in the system locale's
  // short format; any other text, or an impossible month, gives an empty string.
  const QDateTime stamp(QDate(2026, 12, 14), QTime(20, 41, 7));
  EXPECT_EQ(BuildTimeText("2026-12-14 20:41:07"),
            QLocale::system().toString(stamp, QLocale::ShortFormat));
  EXPECT_EQ(BuildTimeText("2026-12-14"),
            QLocale::system().toString(QDateTime(QDate(2026, 12, 14), QTime(0, 0)),
                                       QLocale::ShortFormat));
  for (const char* unreadable : {"", "yesterday", "2026-13-01 00:00:00", "14/12/2026"}) {
    EXPECT_EQ(Utf8(BuildTimeText(unreadable)), "") << unreadable;
  }
}

TEST(RunTimeTextTest, LastRunBefore2000IsNever) {
  // One second before the boundary and an invalid QDateTime both show "Never", while the boundary
  // moment itself is formatted.
  const QDateTime first(QDate(2000, 1, 1), QTime(0, 0));
  EXPECT_EQ(Utf8(LastRunTimeText(first.addSecs(-1))), "Never");
  EXPECT_EQ(Utf8(LastRunTimeText(QDateTime())), "Never");
  EXPECT_EQ(LastRunTimeText(first), QLocale::system().toString(first, QLocale::ShortFormat));
}

struct CreatorCase {
  const char* name;
  const char* creator;
  const char* source;
  const char* type;
  const char* item;
};
void PrintTo(const CreatorCase& c, std::ostream* out) { *out << c.name; }

// The mark is read as source;type;item. Type and item are read only when the source is exactly
// "Norvex", so "norvex" keeps its source but not the rest. A missing third part gives an "Unknown"
// item, and a mark with no semicolon, or an empty one, gives "Unknown" for all three.
const CreatorCase kCreatorCases[] = {
    {"Rebuild", "Norvex;Rebuild;Products", "Norvex", "Rebuild", "Products"},
    {"Custom", "Norvex;Custom;N/A", "Norvex", "Custom", "N/A"},
    {"NoSemicolon", "Norvex", "Unknown", "Unknown", "Unknown"},
    {"TwoParts", "Norvex;Update", "Norvex", "Update", "Unknown"},
    {"OtherCase", "norvex;Rebuild;X", "norvex", "Unknown", "Unknown"},
    {"OtherProgram", "Other;Rebuild;X", "Other", "Unknown", "Unknown"},
    {"Empty", "", "Unknown", "Unknown", "Unknown"},
};

class TaskCreatorTest : public testing::TestWithParam<CreatorCase> {};
TEST_P(TaskCreatorTest, SplitsTheMark) {
  const CreatorCase& c = GetParam();
  const CTaskCreator parts = SplitTaskCreator(c.creator);
  EXPECT_EQ(Utf8(parts.source), c.source);
  EXPECT_EQ(Utf8(parts.task_type), c.type);
  EXPECT_EQ(Utf8(parts.item_name), c.item);
}
INSTANTIATE_TEST_SUITE_P(Creators, TaskCreatorTest, testing::ValuesIn(kCreatorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys name nodes and rows; the item data beside them carries the names.
struct NodeKeyCase {
  const char* name;
  CNodeData node;
  const char* key;
  const char* popup;
};
void PrintTo(const NodeKeyCase& c, std::ostream* out) { *out << c.name; }

// The alias goes into the key unchanged, while the group is upper-cased and folders add a fixed
// suffix. An alias holding "#GROUP#" gives a key that cannot be split back, which is why the names
// travel in the item data.
const NodeKeyCase kNodeKeyCases[] = {
    {"Root", {NodeKind::Root, "", ""}, "#NORVEX#", "mnuNorvex"},
    {"Server", {NodeKind::Server, "Local Host", ""}, "#SERVER#Local Host", "mnuServers"},
    {"Tasks", {NodeKind::TaskFolder, "Local Host", ""}, "#SERVER#Local Host#TASKS#",
     "mnuTaskGroup"},
    {"Group", {NodeKind::Group, "Local Host", "Public"}, "#SERVER#Local Host#GROUP#PUBLIC",
     "mnuGroups"},
    {"Indexes", {NodeKind::IndexFolder, "Local Host", "Public"},
     "#SERVER#Local Host#GROUP#PUBLIC#INDEXES#", "mnuIndexGroup"},
    {"Orders", {NodeKind::OrderFolder, "Local Host", "Public"},
     "#SERVER#Local Host#GROUP#PUBLIC#ORDERS#", "mnuOrderGroup"},
    {"HashInAlias", {NodeKind::IndexFolder, "a#GROUP#b", "g"}, "#SERVER#a#GROUP#b#GROUP#G#INDEXES#",
     "mnuIndexGroup"},
};

class NodeKeyTest : public testing::TestWithParam<NodeKeyCase> {};
TEST_P(NodeKeyTest, BuildsKeyAndPopup) {
  const NodeKeyCase& c = GetParam();
  EXPECT_EQ(Utf8(NodeKey(c.node)), c.key);
  EXPECT_EQ(Utf8(NodePopupMenu(c.node.kind)), c.popup);
}
INSTANTIATE_TEST_SUITE_P(Nodes, NodeKeyTest, testing::ValuesIn(kNodeKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeDataTest, NamesTravelUnparsedThroughItemData) {
  // The round trip through QVariant must keep '#' and mixed case, since these names are read back
  // from the item data instead of from the key.
  const CNodeData node{NodeKind::Group, "a#GROUP#b", "Mixed#Case"};
  const CNodeData back = QVariant::fromValue(node).value<CNodeData>();
  EXPECT_EQ(Utf8(back.alias), "a#GROUP#b");
  EXPECT_EQ(Utf8(back.group), "Mixed#Case");
}

TEST(RowKeyTest, KindMarkersAndNames) {
  // Index and order names are upper-cased with '#' kept, while task names keep their case and have
  // blanks turned into '_'.
  EXPECT_EQ(Utf8(RowKey({RowKind::Index, "Products"})), "#INDEX#PRODUCTS");
  EXPECT_EQ(Utf8(RowKey({RowKind::Order, "by#name"})), "#ORDER#BY#NAME");
  EXPECT_EQ(Utf8(RowKey({RowKind::Task, "Products Update"})), "#TASK#Products_Update");
  EXPECT_EQ(Utf8(RowPopupMenu(RowKind::Index)), "mnuIndexes");
  EXPECT_EQ(Utf8(RowPopupMenu(RowKind::Order)), "mnuOrders");
  EXPECT_EQ(Utf8(RowPopupMenu(RowKind::Task)), "mnuTasks");
}

// Each text is masked by the reader of its form, and only its passwords.
TEST(MaskPasswordsTest, ReadersHidePasswordsOnly) {
  // Each form has its own reader: the PWD value of a connection string, the final word of a
  // CONNECT line, and the third quoted argument of ConnectToDatabase. The next script line, which
  // only mentions a password, is left as it was.
  EXPECT_EQ(MaskConnection("DSN=x;UID=u;PWD=secret;"), "DSN=x;UID=u;PWD=***;");
  EXPECT_EQ(ShownLines("CONNECT x files secret"), "CONNECT x files ***");
  EXPECT_EQ(MaskScript("  o.ConnectToDatabase \"x\", \"u\", \"secret\"\r\nthe password is wrong"),
            "  o.ConnectToDatabase \"x\", \"u\", \"***\"\r\nthe password is wrong");
}

}  // namespace
