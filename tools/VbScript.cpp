#include "tools/VbScript.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "builder/Idb.h"
#include "builder/SaCmd.h"
#include "core/connection/ConnectionRules.h"
#include "core/connection/ShownLine.h"
#include "core/StringFuncU.h"
#include "core/data/ItemConnection.h"
#include "platform/CodePage.h"
#include "platform/ComStatus.h"

namespace {

// ---- Literals and the command server's methods ----

// One quoted text of a text expression: [begin, end) where it stands
// (its quotes included) and what it reads as.
struct CQuoted {
  size_t begin = 0;
  size_t end = 0;
  std::u16string text;
};

struct CLiteral {
  enum Kind { kText, kInteger, kBoolean } kind = kText;
  std::u16string text;
  int64_t integer = 0;
  bool boolean = false;
  std::vector<CQuoted> pieces;  // kText read from a script: its quoted texts
};

enum class CParamKind { kText, kBoolean };

// What a text argument carries that logs and answers mask.
enum class CSecret {
  kNone,
  kPassword,    // a password: masked whole
  kConnection,  // a connection string (or its display name): its password pairs
  kStatements,  // a statement list: the passwords its statements carry
};

struct CParam {
  CParamKind kind;
  std::optional<CLiteral> fallback;  // the default; none: required
  CSecret secret = CSecret::kNone;
};

CLiteral Text(std::u16string value) { return {CLiteral::kText, std::move(value), 0, false, {}}; }
CLiteral Flag(bool value) { return {CLiteral::kBoolean, u"", 0, value, {}}; }

const CParam kText{CParamKind::kText, std::nullopt};
const CParam kEmptyText{CParamKind::kText, Text(u"")};
const CParam kBoolean{CParamKind::kBoolean, std::nullopt};
const CParam kStatements{CParamKind::kText, std::nullopt, CSecret::kStatements};
const CParam kPassword{CParamKind::kText, Text(u""), CSecret::kPassword};
const CParam kConnection{CParamKind::kText, std::nullopt, CSecret::kConnection};
const CParam kConnectionName{CParamKind::kText, Text(u""), CSecret::kConnection};
CParam BooleanParam(bool value) { return {CParamKind::kBoolean, Flag(value)}; }

using CArgs = std::vector<CLiteral>;

VARIANT_BOOL B(const CLiteral& value) { return value.boolean ? VARIANT_TRUE : VARIANT_FALSE; }

struct CMethod {
  const char16_t* name;
  std::vector<CParam> params;
  // The parameter whose False starts work in the background; -1 for none.
  int blocking;
  HRESULT (*call)(Idb&, const CArgs&);
};

const std::vector<CMethod>& Methods() {
  static const std::vector<CMethod> methods = {
      {u"Execute",
       {kStatements, BooleanParam(true)},
       1,
       [](Idb& o, const CArgs& a) { return o.Execute(a[0].text, B(a[1])); }},
      {u"ConnectToDatabase",
       {kText, kEmptyText, kPassword},
       -1,
       [](Idb& o, const CArgs& a) { return o.ConnectToDatabase(a[0].text, a[1].text, a[2].text); }},
      {u"SetGroup", {kText}, -1, [](Idb& o, const CArgs& a) { return o.SetGroup(a[0].text); }},
      {u"SetDataPath",
       {kText},
       -1,
       [](Idb& o, const CArgs& a) { return o.SetDataPath(a[0].text); }},
      {u"ConnectToServer",
       {kText},
       -1,
       [](Idb& o, const CArgs& a) { return o.ConnectToServer(a[0].text); }},
      {u"DisconnectFromServer",
       {},
       -1,
       [](Idb& o, const CArgs&) { return o.DisconnectFromServer(); }},
      {u"SetProcessRights", {}, -1, [](Idb& o, const CArgs&) { return o.SetProcessRights(); }},
      {u"DropFindex", {kText}, -1, [](Idb& o, const CArgs& a) { return o.DropFindex(a[0].text); }},
      {u"DropOrder", {kText}, -1, [](Idb& o, const CArgs& a) { return o.DropOrder(a[0].text); }},
      {u"RemoveFunction",
       {kText},
       -1,
       [](Idb& o, const CArgs& a) { return o.RemoveFunction(a[0].text); }},
      {u"RemoveAllFunctions", {}, -1, [](Idb& o, const CArgs&) { return o.RemoveAllFunctions(); }},
      {u"CreateFindex",
       {kText, kText, kText, kText, BooleanParam(false), BooleanParam(true), BooleanParam(false),
        kEmptyText, BooleanParam(true), BooleanParam(false), BooleanParam(true)},
       10,
       [](Idb& o, const CArgs& a) {
         return o.CreateFindex(a[0].text, a[1].text, a[2].text, a[3].text, B(a[4]), B(a[5]),
                               B(a[6]), a[7].text, B(a[8]), B(a[9]), B(a[10]));
       }},
      {u"CreateOrder",
       {kText, kText, kText, kText, BooleanParam(false), BooleanParam(true)},
       5,
       [](Idb& o, const CArgs& a) {
         return o.CreateOrder(a[0].text, a[1].text, a[2].text, a[3].text, B(a[4]), B(a[5]));
       }},
      {u"SetDBConnectionString",
       {kConnection, kConnectionName},
       -1,
       [](Idb& o, const CArgs& a) { return o.SetDBConnectionString(a[0].text, a[1].text); }},
      // Written for a remote console: the item's saved connection, read
      // here rather than held in the script.
      {u"UseSavedConnection",
       {kBoolean, kText, kText},
       -1,
       [](Idb& o, const CArgs& a) {
         auto* item = dynamic_cast<IItemConnection*>(&o);
         if (item == nullptr) return static_cast<HRESULT>(E_NOTIMPL);
         return item->UseSavedConnection(B(a[0]), a[1].text, a[2].text);
       }},
  };
  return methods;
}

const char* const kProgIds[] = {kSarnicProgId, kSarnicVersionedProgId};

// ---- Reading a line ----

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(const std::u16string& text) {
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool IsNameChar(char16_t c, bool first) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' ||
         (!first && c >= u'0' && c <= u'9');
}

// Reads a name at at; empty when none stands there.
std::u16string ReadName(const std::u16string& text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && IsNameChar(text[at], at == start)) ++at;
  return text.substr(start, at - start);
}

void SkipBlanks(const std::u16string& text, size_t& at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
}

bool Same(const std::u16string& a, std::u16string_view b) { return WideUpper(a) == WideUpper(b); }

// The word at the start of text, in any case, followed by a blank or the end.
bool StartsWithWord(const std::u16string& text, std::u16string_view word) {
  return text.size() >= word.size() && Same(text.substr(0, word.size()), word) &&
         (text.size() == word.size() || IsBlank(text[word.size()]));
}

// A quoted text at at (at stands on the opening quote); false when it is
// never closed.
bool ReadQuoted(const std::u16string& text, size_t& at, std::u16string& value) {
  value.clear();
  for (++at; at < text.size(); ++at) {
    if (text[at] != u'"') {
      value += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == u'"') {
      value += u'"';
      ++at;
    } else {
      ++at;
      return true;
    }
  }
  return false;
}

// The line-break constants that join the texts of a text expression.
struct CTextConstant {
  const char16_t* name;
  const char16_t* text;
};
constexpr CTextConstant kTextConstants[] = {{u"vbCrLf", u"\r\n"},  {u"vbCr", u"\r"},
                                            {u"vbLf", u"\n"},       {u"Chr(13)", u"\r"},
                                            {u"Chr(10)", u"\n"}};

// A text expression at at (at stands on its first double quote): quoted
// texts and line-break constants (vbCrLf, vbCr, vbLf, Chr(13), Chr(10), in
// any letter case, blanks allowed inside Chr( )) joined by "&", as the
// scripts the system writes join the lines of a text; two quoted texts are
// not joined directly (the expression ends before such an "&"). False
// with why.
bool ReadTextExpression(const std::u16string& text, size_t& at, std::u16string& value,
                        std::vector<CQuoted>& pieces, std::u16string& why) {
  pieces.clear();
  CQuoted first{at, at, u""};
  if (!ReadQuoted(text, at, value)) {
    why = u"a text is not closed with a double quote";
    return false;
  }
  first.end = at;
  first.text = value;
  pieces.push_back(std::move(first));
  bool after_text = true;
  for (;;) {
    size_t next = at;
    SkipBlanks(text, next);
    if (next == text.size() || text[next] != u'&') return true;
    ++next;
    SkipBlanks(text, next);
    const bool quoted = next < text.size() && text[next] == u'"';
    if (quoted && after_text) return true;
    at = next;
    after_text = quoted;
    if (quoted) {
      CQuoted piece{at, at, u""};
      if (!ReadQuoted(text, at, piece.text)) {
        why = u"a text is not closed with a double quote";
        return false;
      }
      piece.end = at;
      value += piece.text;
      pieces.push_back(std::move(piece));
      continue;
    }
    // The word up to the next blank, "&" or ",", blanks inside "( )" dropped.
    std::u16string word;
    bool in_parentheses = false;
    for (; at < text.size(); ++at) {
      const char16_t c = text[at];
      if (c == u'(') in_parentheses = true;
      if (c == u')') in_parentheses = false;
      if (IsBlank(c) && in_parentheses) continue;
      if (IsBlank(c) || c == u'&' || c == u',') break;
      word += c;
    }
    const auto constant =
        std::find_if(std::begin(kTextConstants), std::end(kTextConstants),
                     [&](const CTextConstant& known) { return Same(word, known.name); });
    if (constant == std::end(kTextConstants)) {
      why = u"\"" + word +
            u"\" cannot be joined to a text (a text in double quotes, vbCrLf, vbCr, vbLf, "
            u"Chr(13) or Chr(10))";
      return false;
    }
    value += constant->text;
  }
}

// Where an argument stands in the text it was read from: [begin, end).
struct CSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The literal arguments of args (the text after the method's name, its
// parentheses removed) and where each stands in args: false with why and,
// in *failed, the index of the argument that could not be read.
bool ReadArguments(const std::u16string& args, std::vector<std::optional<CLiteral>>& values,
                   std::vector<CSpan>& spans, std::u16string& why, size_t* failed) {
  values.clear();
  spans.clear();
  size_t at = 0;
  SkipBlanks(args, at);
  if (at == args.size()) return true;
  while (true) {
    SkipBlanks(args, at);
    *failed = values.size();
    const size_t begin = at;
    std::optional<CLiteral> value;
    if (at < args.size() && args[at] == u'"') {
      CLiteral literal;
      if (!ReadTextExpression(args, at, literal.text, literal.pieces, why)) return false;
      value = literal;
    } else if (at < args.size() && args[at] != u',') {
      const size_t start = at;
      while (at < args.size() && args[at] != u',' && !IsBlank(args[at])) ++at;
      const std::u16string word = args.substr(start, at - start);
      if (Same(word, u"True") || Same(word, u"False")) {
        value = Flag(Same(word, u"True"));
      } else {
        size_t digits = word[0] == u'-' || word[0] == u'+' ? 1 : 0;
        if (digits == word.size() || word.size() - digits > 9 ||
            !std::all_of(word.begin() + static_cast<std::ptrdiff_t>(digits), word.end(),
                         [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
          why = u"\"" + word +
                u"\" is not a literal (a text in double quotes, a whole number, "
                u"True or False)";
          return false;
        }
        CLiteral literal;
        literal.kind = CLiteral::kInteger;
        literal.integer = std::stoll(WideToAnsi(word));
        value = literal;
      }
    }
    values.push_back(value);
    spans.push_back({begin, at});
    SkipBlanks(args, at);
    if (at == args.size()) return true;
    if (args[at] != u',') {
      why = u"arguments must be separated by commas";
      return false;
    }
    ++at;
  }
}

// The argument as the parameter takes it; false with why.
bool Convert(const CLiteral& value, const CParam& param, CLiteral& converted) {
  if (param.kind == CParamKind::kText) {
    if (value.kind == CLiteral::kText) {
      converted = value;
    } else if (value.kind == CLiteral::kInteger) {
      converted = Text(AnsiToWide(std::to_string(value.integer)));
    } else {
      return false;
    }
    return true;
  }
  if (value.kind == CLiteral::kBoolean) {
    converted = value;
  } else if (value.kind == CLiteral::kInteger) {
    converted = Flag(value.integer != 0);
  } else {
    return false;
  }
  return true;
}

std::u16string Number(int n) { return AnsiToWide(std::to_string(n)); }

const CMethod* FindMethod(const std::u16string& name) {
  const auto& methods = Methods();
  const auto method = std::find_if(methods.begin(), methods.end(),
                                   [&](const CMethod& m) { return Same(name, m.name); });
  return method == methods.end() ? nullptr : &*method;
}

// The argument as logs and answers show it, written as it stands in args
// at span: its secret masked. A statement list is masked quoted text by
// quoted text (the line breaks between them end statements), as is a
// connection string of one quoted text; a connection string broken over
// lines is written anew whole.
std::u16string MaskedArgument(CSecret secret, const std::u16string& args, CSpan span,
                              const CLiteral& value) {
  std::u16string written = args.substr(span.begin, span.end - span.begin);
  if (secret == CSecret::kPassword) {
    // A number is a password too; only the empty text is none.
    const bool none = value.kind == CLiteral::kText && value.text.empty();
    return none ? written : u"\"" + WidenAnsi(std::string(kPasswordMask)) + u"\"";
  }
  if (secret == CSecret::kNone || value.kind != CLiteral::kText) return written;
  const auto mask = [&](const std::u16string& text) {
    return secret == CSecret::kConnection ? MaskConnectionString(text) : ShownLine(text);
  };
  if (secret == CSecret::kConnection && value.pieces.size() != 1) {
    const std::u16string masked = mask(value.text);
    return masked == value.text ? written : ScriptText(masked);
  }
  std::u16string out;
  size_t copied = span.begin;
  for (const CQuoted& piece : value.pieces) {
    const std::u16string masked = mask(piece.text);
    if (masked == piece.text) continue;
    out.append(args, copied, piece.begin - copied);
    out += ScriptText(masked);
    copied = piece.end;
  }
  out.append(args, copied, span.end - copied);
  return out;
}

}  // namespace

struct CVbScript::Statement {
  enum Kind { kCreate, kRelease, kCall } kind = kCall;
  int line = 0;
  std::u16string text;
  std::u16string variable;  // upper-cased
  std::string progid;       // kCreate
  const CMethod* method = nullptr;
  CArgs args;
};

CVbScript::CVbScript() = default;
CVbScript::~CVbScript() = default;
CVbScript::CVbScript(CVbScript&&) noexcept = default;
CVbScript& CVbScript::operator=(CVbScript&&) noexcept = default;

bool CVbScript::Parse(const std::u16string& text, CVbScript& script, CVbScriptStep& refused) {
  script.statements_.clear();
  // Lines end at CR LF, LF or CR.
  std::vector<std::u16string> lines;
  std::u16string current;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == u'\r' || text[at] == u'\n') {
      lines.push_back(current);
      current.clear();
      if (text[at] == u'\r' && at + 1 < text.size() && text[at + 1] == u'\n') ++at;
    } else {
      current += text[at];
    }
  }
  if (!current.empty()) lines.push_back(current);

  enum { kBefore, kInMain, kAfter } place = kBefore;
  std::vector<std::u16string> objects;  // variables set to an object, upper-cased
  auto refuse = [&](int line, const std::u16string& line_text, const std::u16string& why) {
    refused = {line, line_text, false, why, u""};
    return false;
  };
  for (size_t index = 0; index < lines.size(); ++index) {
    const int number = static_cast<int>(index) + 1;
    const std::u16string line = Trim(lines[index]);
    if (line.empty() || line[0] == u'\'' || Same(line, u"Rem") || StartsWithWord(line, u"Rem")) {
      continue;
    }
    if (StartsWithWord(line, u"Dim")) {
      size_t at = 3;
      while (true) {
        SkipBlanks(line, at);
        if (ReadName(line, at).empty()) return refuse(number, line, u"Dim takes variable names");
        SkipBlanks(line, at);
        if (at == line.size()) break;
        if (line[at] != u',') return refuse(number, line, u"Dim takes variable names");
        ++at;
      }
      continue;
    }
    if (Same(line, u"Sub Main") || Same(line, u"Sub Main()")) {
      if (place != kBefore) return refuse(number, line, u"only one Sub Main may stand here");
      place = kInMain;
      continue;
    }
    if (Same(line, u"End Sub")) {
      if (place != kInMain) return refuse(number, line, u"End Sub without Sub Main");
      place = kAfter;
      continue;
    }
    if (place != kInMain) {
      return refuse(number, line, u"statements may only stand between Sub Main and End Sub");
    }
    Statement statement;
    statement.line = number;
    statement.text = line;
    size_t at = 0;
    if (StartsWithWord(line, u"Set")) {
      at = 3;
      SkipBlanks(line, at);
      const std::u16string variable = WideUpper(ReadName(line, at));
      SkipBlanks(line, at);
      if (variable.empty() || at == line.size() || line[at] != u'=') {
        return refuse(number, line, u"expected Set name = CreateObject(\"...\") or Nothing");
      }
      ++at;
      SkipBlanks(line, at);
      const std::u16string right = line.substr(at);
      statement.variable = variable;
      if (Same(right, u"Nothing")) {
        statement.kind = Statement::kRelease;
        objects.erase(std::remove(objects.begin(), objects.end(), variable), objects.end());
      } else {
        size_t inner = 0;
        const std::u16string function = ReadName(right, inner);
        SkipBlanks(right, inner);
        std::u16string progid;
        bool quoted =
            Same(function, u"CreateObject") && inner < right.size() && right[inner] == u'(';
        if (quoted) {
          ++inner;
          SkipBlanks(right, inner);
          quoted = inner < right.size() && right[inner] == u'"' && ReadQuoted(right, inner, progid);
          SkipBlanks(right, inner);
          quoted = quoted && inner + 1 == right.size() && right[inner] == u')';
        }
        if (!quoted) {
          return refuse(number, line, u"expected Set name = CreateObject(\"...\") or Nothing");
        }
        const auto known =
            std::find_if(std::begin(kProgIds), std::end(kProgIds),
                         [&](const char* id) { return Same(progid, AnsiToWide(id)); });
        if (known == std::end(kProgIds)) {
          return refuse(number, line, u"\"" + progid + u"\" is not the command server (Sarnic.db)");
        }
        statement.kind = Statement::kCreate;
        statement.progid = *known;
        if (std::find(objects.begin(), objects.end(), variable) == objects.end()) {
          objects.push_back(variable);
        }
      }
      script.statements_.push_back(std::move(statement));
      continue;
    }
    // x.Method args or x.Method(args)
    const std::u16string variable = WideUpper(ReadName(line, at));
    if (variable.empty() || at == line.size() || line[at] != u'.') {
      return refuse(number, line, u"not a statement this runner knows");
    }
    ++at;
    const std::u16string name = ReadName(line, at);
    const CMethod* method = FindMethod(name);
    if (method == nullptr) {
      return refuse(number, line, u"\"" + name + u"\" is not a method of the command server");
    }
    if (std::find(objects.begin(), objects.end(), variable) == objects.end()) {
      return refuse(number, line, u"\"" + variable + u"\" is not set to an object");
    }
    std::u16string args = line.substr(at);
    const std::u16string trimmed = Trim(args);
    if (!trimmed.empty() && trimmed.front() == u'(' && trimmed.back() == u')') {
      args = trimmed.substr(1, trimmed.size() - 2);
    } else if (!args.empty() && !IsBlank(args[0])) {
      return refuse(number, line, u"not a statement this runner knows");
    }
    std::vector<std::optional<CLiteral>> values;
    std::vector<CSpan> spans;
    std::u16string why;
    size_t failed = 0;
    if (!ReadArguments(args, values, spans, why, &failed)) {
      // A word that stands where a secret goes is not repeated.
      if (failed < method->params.size() && method->params[failed].secret != CSecret::kNone) {
        why = std::u16string(method->name) + u": argument " + Number(static_cast<int>(failed) + 1) +
              u" is not a literal (a text in double quotes, a whole number, True or False)";
      }
      return refuse(number, line, why);
    }
    if (values.size() > method->params.size()) {
      return refuse(number, line,
                    std::u16string(method->name) + u" takes at most " +
                        Number(static_cast<int>(method->params.size())) + u" arguments");
    }
    for (size_t i = 0; i < method->params.size(); ++i) {
      const CParam& param = method->params[i];
      const bool given = i < values.size() && values[i].has_value();
      if (!given && !param.fallback) {
        return refuse(number, line,
                      std::u16string(method->name) + u": argument " +
                          Number(static_cast<int>(i) + 1) + u" is required");
      }
      CLiteral value = given ? *values[i] : *param.fallback;
      CLiteral converted;
      if (!Convert(value, param, converted)) {
        return refuse(
            number, line,
            std::u16string(method->name) + u": argument " + Number(static_cast<int>(i) + 1) +
                (param.kind == CParamKind::kText ? u" must be a text" : u" must be True or False"));
      }
      statement.args.push_back(converted);
    }
    statement.kind = Statement::kCall;
    statement.variable = variable;
    statement.method = method;
    script.statements_.push_back(std::move(statement));
  }
  if (place == kBefore) {
    return refuse(static_cast<int>(lines.size()), u"", u"the script has no Sub Main");
  }
  if (place == kInMain) {
    return refuse(static_cast<int>(lines.size()), u"", u"Sub Main is not closed with End Sub");
  }
  return true;
}

namespace {

// Where the method name of a line of the form "x.Method ..." stands:
// [begin, end); nullopt for a line of another form.
struct CNameSpan {
  size_t begin = 0;
  size_t end = 0;
};

std::optional<CNameSpan> MethodName(const std::u16string& line) {
  size_t at = 0;
  SkipBlanks(line, at);
  if (ReadName(line, at).empty() || at == line.size() || line[at] != u'.') return std::nullopt;
  CNameSpan name{++at, 0};
  ReadName(line, at);
  name.end = at;
  return name;
}

// A method call with the passwords its arguments carry masked, read as
// Parse reads its arguments (MaskLine then passes it over pairs).
std::u16string MaskCallArguments(const std::u16string& line, CNameSpan name) {
  const CMethod* method = FindMethod(line.substr(name.begin, name.end - name.begin));
  if (method == nullptr ||
      std::none_of(method->params.begin(), method->params.end(),
                   [](const CParam& param) { return param.secret != CSecret::kNone; })) {
    return line;
  }
  size_t args_at = name.end;
  size_t args_end = line.size();
  while (args_end > args_at && IsBlank(line[args_end - 1])) --args_end;
  size_t open = args_at;
  SkipBlanks(line, open);
  if (open < args_end && line[open] == u'(' && line[args_end - 1] == u')') {
    args_at = open + 1;
    --args_end;
  }
  const std::u16string args = line.substr(args_at, args_end - args_at);
  std::vector<std::optional<CLiteral>> values;
  std::vector<CSpan> spans;
  std::u16string why;
  size_t failed = 0;
  if (!ReadArguments(args, values, spans, why, &failed)) {
    // Arguments this reader cannot tell apart: none of them is shown.
    return line.substr(0, name.end) + u" " + WidenAnsi(std::string(kPasswordMask));
  }
  std::u16string masked = args;
  for (size_t index = values.size(); index-- > 0;) {
    if (index >= method->params.size() || !values[index]) continue;
    const CSpan span = spans[index];
    masked.replace(span.begin, span.end - span.begin,
                   MaskedArgument(method->params[index].secret, args, span, *values[index]));
  }
  return line.substr(0, args_at) + masked + line.substr(args_end);
}

}  // namespace

std::u16string CVbScript::MaskLine(const std::u16string& line) {
  // x.Method args or x.Method(args), blanks around it kept.
  const std::optional<CNameSpan> name = MethodName(line);
  return ShownLine(name ? MaskCallArguments(line, *name) : line);
}

namespace {

// A line of a script as it is shown: a comment ("'" or Rem, one after
// another too) as the line after its marks would be, every other line by
// the reader of its form.
std::u16string MaskedScriptLine(const std::u16string& line) {
  size_t at = 0;
  while (true) {
    SkipBlanks(line, at);
    if (at < line.size() && line[at] == u'\'') {
      ++at;
      continue;
    }
    const bool rem = line.size() - at >= 3 && WideUpper(line.substr(at, 3)) == u"REM" &&
                     (line.size() - at == 3 || IsBlank(line[at + 3]));
    if (!rem) break;
    at += 3;
  }
  const std::u16string body = line.substr(at);
  return line.substr(0, at) + (MethodName(body) ? CVbScript::MaskLine(body) : ShownLine(body));
}

}  // namespace

std::u16string MaskScriptText(const std::u16string& text) {
  const auto mask_line = [](const std::u16string& line) {
    size_t number = 0;
    while (number < line.size() && line[number] >= u'0' && line[number] <= u'9') ++number;
    const size_t prefix = number > 0 && line.compare(number, 2, u": ") == 0 ? number + 2 : 0;
    return line.substr(0, prefix) + MaskedScriptLine(line.substr(prefix));
  };
  std::u16string out;
  size_t begin = 0;
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != u'\r' && text[at] != u'\n') continue;
    out += mask_line(text.substr(begin, at - begin));
    if (at < text.size()) out += text[at];
    begin = at + 1;
  }
  return out;
}

bool CVbScript::Run(const std::function<void(const CVbScriptStep&)>& report,
                    const WaitForWork& wait) const {
  struct Variable {
    std::u16string name;
    std::shared_ptr<Idb> object;
  };
  std::vector<Variable> variables;
  auto find = [&](const std::u16string& name) -> std::shared_ptr<Idb>& {
    for (Variable& variable : variables) {
      if (variable.name == name) return variable.object;
    }
    variables.push_back({name, nullptr});
    return variables.back().object;
  };
  auto failure_text = [] {
    const auto record = TakeLastErrorRecord();
    return record ? record->description : std::u16string();
  };
  for (const Statement& statement : statements_) {
    CVbScriptStep step{statement.line, statement.text, true, u"", u""};
    std::shared_ptr<Idb>& object = find(statement.variable);
    switch (statement.kind) {
      case Statement::kCreate:
        object = CreateObject<Idb>(statement.progid.c_str());
        if (!object) {
          step.ok = false;
          step.failure = u"Cannot create the object " + AnsiToWide(statement.progid);
        }
        break;
      case Statement::kRelease:
        object.reset();
        break;
      case Statement::kCall: {
        if (!object) {
          step.ok = false;
          step.failure = u"Object variable not set";
          break;
        }
        if (Failed(statement.method->call(*object, statement.args))) {
          step.ok = false;
          step.failure = failure_text();
          break;
        }
        const int blocking = statement.method->blocking;
        if (blocking >= 0 && !statement.args[static_cast<size_t>(blocking)].boolean) {
          // Work started in the background: the script's next statement
          // waits for it, and its failure is this statement's.
          bool ended = false;
          while (Succeeded(wait(*object, std::chrono::seconds(1), &ended)) && !ended) {
          }
          int32_t error = 0;
          if (Failed(object->GetErrorNumber(&error))) {
            step.ok = false;
            step.failure = failure_text();
          } else if (error != 0) {
            step.ok = false;
            object->GetErrorMsg(&step.failure);
          } else if (Failed(object->GetErrorMsg(&step.warnings))) {
            step.warnings.clear();  // the call's outcome stands as it was told
            TakeLastErrorRecord();
          }
        }
        break;
      }
    }
    report(step);
    if (!step.ok) return false;
  }
  return true;
}

bool IsRuleFile(std::u16string_view path) {
  const auto name_at = [&](size_t end) {
    const size_t slash = path.substr(0, end).find_last_of(u"/\\");
    return slash == std::u16string_view::npos ? 0 : slash + 1;
  };
  const size_t name_begin = name_at(path.size());
  std::u16string name = WideUpper(path.substr(name_begin));
  if (name.ends_with(u".CHECK")) name.resize(name.size() - 6);
  if (name != u"SOUND.TXT" && name != u"LANG.TXT" && name != u"STOPS.TXT") return false;
  // A group's rule files stand in its Config folder.
  if (name_begin == 0) return false;
  const size_t folder_end = name_begin - 1;
  return WideUpper(path.substr(name_at(folder_end), folder_end - name_at(folder_end))) ==
         u"CONFIG";
}

std::u16string RuleCheckPath(std::u16string_view rule_path) {
  return std::u16string(rule_path) + u".check";
}
