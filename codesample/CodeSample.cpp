/*
 * Implements the widget-free code sample control. Property setters rewrite path placeholders and
 * then either reload the syntax file or rebuild the page. Every page shown is built by BuildPage,
 * which rereads the sample file and either returns it unchanged or wraps its coloured script in an
 * HTML table. The syntax object is replaced on each load, and a setter only shows the code view
 * while that object has at least one section. mbolShowCode records which view is on screen, and
 * Run flips it.
 */
#include "codesample/CodeSample.h"

#include <exception>
#include <stdexcept>

#include "codesample/CodeSampleInternal.h"
#include "codesample/HomeFolder.h"
#include "codesample/ScriptColor.h"
#include "platform/CodePage.h"

namespace {

constexpr std::u16string_view kDoctype = u"<!doctype html public \"-//W3C//DTD HTML 4.0 //EN\"> ";
constexpr std::u16string_view kHead = u"<html><head><title>Title here!</title></head>";
constexpr std::string_view kHomePlaceholder = "[NORVEX_HOME]";
constexpr std::string_view kApplicationPlaceholder = "[APPLICATION]";

// Replaces every placeholder (and the "\" right after one) by folder;
// folder_with_slash is what "placeholder\" becomes.
void ReplaceAll(std::string& text, std::string_view placeholder, const std::string& folder,
                const std::string& folder_with_slash) {
  std::string replaced;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(placeholder, start);
    // When no more placeholders are found, npos copies the rest of the text; otherwise it copies
    // the text up to the placeholder. Example: "[APPLICATION]\x.syn" with folder "app" becomes
    // "app/x.syn", and the backslash is consumed.
    replaced.append(text, start, at == std::string::npos ? std::string::npos : at - start);
    if (at == std::string::npos) break;
    start = at + placeholder.size();
    // The size check covers a placeholder at the very end of the text, where no character follows.
    if (start < text.size() && text[start] == '\\') {
      replaced += folder_with_slash;
      ++start;
    } else {
      replaced += folder;
    }
  }
  text = std::move(replaced);
}

// The page as Windows-1252 text with CR LF line ends; "" when unreadable.
std::u16string ReadPage(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  std::u16string page;
  page.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size(); ++pos) {
    // A LF without a CR before it gets one, so "a\nb" becomes "a\r\nb" and "a\r\nb" stays as it
    // is; the colouring splits lines only at CR LF.
    if (bytes[pos] == '\n' && (pos == 0 || bytes[pos - 1] != '\r')) page += u'\r';
    page += AnsiToWideChar(static_cast<unsigned char>(bytes[pos]));
  }
  return page;
}

bool ToBoolean(const std::string& text) {
  const std::string upper = AnsiUpper(text);
  // The text is compared after uppercasing, so "true" and "True" also count, and empty text reads
  // as false.
  if (upper == "TRUE" || upper == "-1" || upper == "1") return true;
  if (upper == "FALSE" || upper == "0" || upper.empty()) return false;
  // ReadProperties catches this and skips the property.
  throw std::invalid_argument("Not a Boolean value: " + text);
}

}  // namespace

std::u16string GetVBScript(std::u16string_view pstrText) {
  const size_t script = pstrText.find(u"<script");
  if (script == std::u16string_view::npos) return u"";
  const size_t open = pstrText.find(u"<!--", script);
  if (open == std::u16string_view::npos) return u"";
  // Skips the four characters of "<!--"; "<script><!--x-->" yields "x".
  const size_t code = open + 4;
  const size_t close = pstrText.find(u"-->", code);
  if (close == std::u16string_view::npos) return u"";
  std::u16string text(pstrText.substr(code, close - code));
  for (char16_t& c : text) {
    if (c == u'\t') c = u' ';
  }
  return text;
}

CCodeSample::CCodeSample(ICodeSampleView& view, std::string application_folder)
    : view_(view), application_folder_(std::move(application_folder)) {
  // mstrSyntaxFilePath is still empty here, so the default syntax file is loaded.
  LoadSyntaxFile();
}

std::string CCodeSample::DefaultSyntaxFile() const {
  return application_folder_ + "/" + std::string(kDefaultSyntaxFileName);
}

std::string CCodeSample::ReplacePlaceholders(std::string_view path) const {
  std::string text(path);
  // The home folder is looked up only when the placeholder is present, so other paths never create
  // the system object or meet its errors.
  if (text.find(kHomePlaceholder) != std::string::npos) {
    const std::string home = NorvexHomeFolder();
    // Home already ends in "/", so both forms are the same, and "[NORVEX_HOME]\" simply loses its
    // backslash.
    ReplaceAll(text, kHomePlaceholder, home, home);
  }
  // The application folder has no closing "/", so the form followed by a backslash gets one
  // appended.
  ReplaceAll(text, kApplicationPlaceholder, application_folder_, application_folder_ + "/");
  return text;
}

bool CCodeSample::LoadSyntaxFile() {
  // A fresh object on each load means sections from an earlier file can never remain.
  mobjSyntax = std::make_unique<CSyntaxFile>();
  // Each message names the file that could not serve and why.
  if (!mstrSyntaxFilePath.empty()) {
    mobjSyntax->Load(mstrSyntaxFilePath);
    if (mobjSyntax->Sections().Count() < 1) {
      view_.ShowCritical(std::string(kMessageSyntaxFallback) + "\n" + mobjSyntax->LoadProblem());
      // The stored path becomes the default's, so GetSyntaxFilePath then reports the file that was
      // actually tried.
      mstrSyntaxFilePath = DefaultSyntaxFile();
      mobjSyntax->Load(mstrSyntaxFilePath);
    }
  } else {
    mobjSyntax->Load(DefaultSyntaxFile());
  }
  // The result is false when neither load produced a section; the empty object stays in place, and
  // setters then skip the code view.
  if (mobjSyntax->Sections().Count() >= 1) return true;
  view_.ShowCritical(std::string(kMessageNoDefaultSyntax) + "\n" + mobjSyntax->LoadProblem());
  return false;
}

void CCodeSample::SetNavigationVisible(bool value) {
  mbolNavigationVisible = value;
  view_.SetNavigationVisible(value);
}

void CCodeSample::SetHTMLFilePath(std::string_view value) {
  mstrHTMLFilePath = ReplacePlaceholders(value);
  // Without sections the page is not shown at all, since colouring needs the syntax sections.
  if (mobjSyntax->Sections().Count() >= 1) ShowCodeView();
}

std::string CCodeSample::GetSyntaxFilePath() {
  // Filled lazily, so a control that never had a path set reports the default path from then on.
  if (mstrSyntaxFilePath.empty()) mstrSyntaxFilePath = DefaultSyntaxFile();
  return mstrSyntaxFilePath;
}

void CCodeSample::SetSyntaxFilePath(std::string_view value) {
  mstrSyntaxFilePath = ReplacePlaceholders(value);
  // Loading does not rebuild the page; ReadProperties shows the code view itself afterwards.
  LoadSyntaxFile();
}

std::u16string CCodeSample::GenerateHTMLWithScript(std::u16string_view pstrText) const {
  return std::u16string(kDoctype) + std::u16string(kHead) + u"<body bgcolor=\"" +
         mobjSyntax->Value(u"Colors", u"BackGround") +
         u"\"><script language=\"VBScript\" type=\"text/vbscript\"><!--" +
         std::u16string(pstrText) + u"--></script><noscript></noscript></body></html>";
}

void CCodeSample::ShowCodeView() {
  view_.SetRunCaption(kCaptionRun);
  mbolShowCode = true;
  view_.ShowPage(BuildPage(true), mstrHTMLFilePath);
}

void CCodeSample::Run() {
  // From the code view this goes to the running view with the caption "View Code", and back again
  // with "Run".
  const bool code_view = !mbolShowCode;
  view_.SetRunCaption(code_view ? kCaptionRun : kCaptionViewCode);
  mbolShowCode = code_view;
  view_.ShowPage(BuildPage(code_view), mstrHTMLFilePath);
}

std::u16string CCodeSample::BuildPage(bool code_view) {
  // The file is reread on every build, so changes on disk show up; mstrPage keeps the last raw
  // page read.
  mstrPage = ReadPage(mstrHTMLFilePath);
  if (!code_view) return mstrPage;
  // The background is asked of the syntax file before the colouring asks.
  std::u16string page = std::u16string(kDoctype) + std::u16string(kHead) + u"<body bgcolor=\"" +
                        mobjSyntax->Value(u"Colors", u"BackGround") +
                        u"\"><font size=\"-1\" face=\"Tahoma, Arial\"><table>\r\n\r\n";
  page += ColorizeCode(*mobjSyntax, GetVBScript(mstrPage));
  page += u"\r\n\r\n</table></font></body></html>";
  return page;
}

void CCodeSample::ReadProperties(const CodeSamplePropertyBag& bag) {
  // Reads one property; nullopt when it cannot be read or converted.
  auto read = [&bag](std::string_view name) -> std::optional<std::string> {
    try {
      // A property that is not stored reads as "". HTMLFilePath is then set to an empty path, and
      // NavigationVisible becomes false.
      return bag(name).value_or("");
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // Failures of a setter, such as the std::runtime_error of the home lookup, go to the view, and
  // the next property is still read.
  auto apply = [this](auto&& set) {
    try {
      set();
    } catch (const std::exception& error) {
      view_.ShowCritical(error.what());
    }
  };
  if (const auto page = read("HTMLFilePath")) apply([&] { SetHTMLFilePath(*page); });
  if (const auto navigation = read("NavigationVisible")) {
    try {
      // The conversion stays outside apply, so a value that is not a Boolean is skipped silently
      // rather than shown.
      const bool visible = ToBoolean(*navigation);
      apply([&] { SetNavigationVisible(visible); });
    } catch (const std::invalid_argument&) {
      // A value that is no Boolean is skipped like one that cannot be read.
    }
  }
  // A missing or empty syntax path is skipped, which keeps the default syntax file.
  if (const auto syntax = read("SyntaxFilePath"); syntax && !syntax->empty()) {
    apply([&] {
      SetSyntaxFilePath(*syntax);
      // The page set above was coloured with the earlier syntax file, and SetSyntaxFilePath does
      // not rebuild it.
      if (mobjSyntax->Sections().Count() >= 1) ShowCodeView();
    });
  }
}
