// CCodeSample is the code sample control without its widgets: it holds the
// control's properties, loads its syntax file with the two fallbacks, reads
// sample pages, builds the code view (the page's script coloured as an HTML
// table) and the running view (the page itself), and replaces the
// placeholders of its two paths. The widget (Wendlis.h) lends it a view
// through ICodeSampleView and only copies pages, captions and messages to
// its controls.
//
// Paths are local file names (8-bit, as the file system takes them). Pages
// and the syntax file are read as Windows-1252 text; a page's lines that
// end in a line feed alone are read as ending in CR LF, the line end of the
// script colouring.
//
// Placeholders, replaced at every occurrence (exact letter case) when a
// path is set: "[NORVEX_HOME]" by the product's home folder (HomeFolder.h),
// "[APPLICATION]" by application_folder (the control's own folder, given
// without a closing "/"); a "\" right after either becomes "/".
//
// Failures: setting a path throws std::runtime_error when "[NORVEX_HOME]"
// cannot be resolved, and building the code view throws CSyntaxFileError
// when the syntax file lacks a section or an entry; the widget catches both
// at its edge. A page that cannot be read is an empty page. One thread (the
// host's).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codesample/SyntaxFile.h"

// What the control shows; implemented by the widget (and by test fakes).
class ICodeSampleView {
 public:
  virtual ~ICodeSampleView() = default;
  // Shows a whole page; page_path is the file it came from ("" for none),
  // against which its relative links resolve.
  virtual void ShowPage(const std::u16string& html, const std::string& page_path) = 0;
  // The caption of the Run button: the view that it leads to.
  virtual void SetRunCaption(std::u16string_view caption) = 0;
  virtual void SetNavigationVisible(bool visible) = 0;
  // A message box with the critical icon and the control's title (UTF-8).
  virtual void ShowCritical(const std::string& message) = 0;
};

// The host's persisted properties: the value stored under a name, nullopt
// when none is stored. It may throw when a value cannot be read.
using CodeSamplePropertyBag = std::function<std::optional<std::string>(std::string_view name)>;

inline constexpr std::u16string_view kCaptionRun = u"Run";
inline constexpr std::u16string_view kCaptionViewCode = u"View Code";
inline constexpr std::string_view kMessageSyntaxFallback =
    "Error loading syntax file... Using default syntax.";
inline constexpr std::string_view kMessageNoDefaultSyntax = "Default syntax file does not exist";
inline constexpr std::string_view kDefaultSyntaxFileName = "vbscript.syn";

// The script block of a page: the text between the "<!--" that follows the
// first "<script" and the next "-->", with every tab made a blank; "" when
// any of the three is missing. Exact comparisons, letter case included.
std::u16string GetVBScript(std::u16string_view pstrText);

class CCodeSample {
 public:
  // Loads the default syntax file (messages go to the view); shows nothing.
  CCodeSample(ICodeSampleView& view, std::string application_folder);
  CCodeSample(const CCodeSample&) = delete;
  CCodeSample& operator=(const CCodeSample&) = delete;

  bool GetNavigationVisible() const { return mbolNavigationVisible; }
  void SetNavigationVisible(bool value);
  const std::string& GetHTMLFilePath() const { return mstrHTMLFilePath; }
  // Stores the path and, when the syntax file has sections, shows the code
  // view of the page.
  void SetHTMLFilePath(std::string_view value);
  // The syntax file in use; a control still on the default answers (and
  // from then on holds) the default file's path.
  std::string GetSyntaxFilePath();
  // Stores the path and loads that syntax file; the page shown stays as it
  // is until the next page is built.
  void SetSyntaxFilePath(std::string_view value);
  // A page that runs pstrText as its script, with the syntax file's
  // background colour.
  std::u16string GenerateHTMLWithScript(std::u16string_view pstrText) const;

  // The Run button: switches between the code view and the running view.
  void Run();
  // Reads "HTMLFilePath", "NavigationVisible" and "SyntaxFilePath" in this
  // order, each on its own: a value that cannot be read or converted is
  // skipped, a failure while applying one is shown and the next is still
  // read. A syntax file given there then rebuilds the code view, so the
  // first view is coloured by it.
  void ReadProperties(const CodeSamplePropertyBag& bag);

  bool ShowsCode() const { return mbolShowCode; }
  const std::string& ApplicationFolder() const { return application_folder_; }
  std::string DefaultSyntaxFile() const;
  std::string ReplacePlaceholders(std::string_view path) const;

 private:
  bool LoadSyntaxFile();
  void ShowCodeView();
  std::u16string BuildPage(bool code_view);

  ICodeSampleView& view_;
  std::string application_folder_;
  bool mbolShowCode = true;
  std::unique_ptr<CSyntaxFile> mobjSyntax;
  std::u16string mstrPage;
  std::string mstrHTMLFilePath;
  std::string mstrSyntaxFilePath;
  bool mbolNavigationVisible = false;
};
