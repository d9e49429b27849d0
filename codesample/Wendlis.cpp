/*
 * Builds the code sample widget, a text browser above a navigation bar with Run and Print, and
 * connects it to a CCodeSample that decides what to show. The nested View receives the sample's
 * pages, captions and messages and writes them into the widgets. Public members hand their work to
 * the sample through Guarded, which turns an exception into a critical message from the prompter.
 * The view must exist before the sample, which is given it at construction; sample_ is declared
 * after view_, so it is destroyed first.
 */
#include "codesample/Wendlis.h"

#include <dlfcn.h>

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <exception>
#include <optional>

#include "codesample/CodeSample.h"

namespace {

constexpr char kTitle[] = "Wendlis";

// Design sizes of the navigation bar and its buttons, in twips.
constexpr int kButtonLeft = 120;
constexpr int kButtonTop = 60;
constexpr int kButtonWidth = 915;
// The gap is the step between button lefts minus one button width: 1140 - 120 - 915 = 105 twips.
constexpr int kButtonGap = 1140 - 120 - 915;

// 1440 twips make an inch, so at 96 dpi 915 twips give 915 * 96 / 1440 = 61 pixels; the integer
// division rounds down.
int TwipsToPixels(const QWidget* widget, int twips) { return twips * widget->logicalDpiX() / 1440; }

QString FromLocal(const std::string& path) { return QString::fromLocal8Bit(path); }
std::string ToLocal(const QString& path) { return path.toLocal8Bit().toStdString(); }

void ShowCriticalBox(QWidget* parent, const QString& message) {
  QMessageBox::critical(parent, kTitle, message);
}

bool ShowPrintDialog(QWidget* parent, QPrinter& printer) {
  QPrintDialog dialog(&printer, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace

// The control's side of CCodeSample: copies pages, captions and messages to
// the widgets.
class Wendlis::View : public ICodeSampleView {
 public:
  explicit View(Wendlis& control) : control_(control) {}

  void ShowPage(const std::u16string& html, const std::string& page_path) override {
    // The page's folder becomes the browser's search path so that its relative images and links
    // resolve; a page without a path clears the search paths.
    const QString folder = page_path.empty() ? QString() : QFileInfo(FromLocal(page_path)).absolutePath();
    control_.WebBrowser->setSearchPaths(folder.isEmpty() ? QStringList() : QStringList{folder});
    // Kept for ShownHtml before setHtml shows it.
    control_.shown_html_ = QString::fromStdU16String(html);
    control_.WebBrowser->setHtml(control_.shown_html_);
  }
  void SetRunCaption(std::u16string_view caption) override {
    control_.cmdRun->setText(QString::fromUtf16(caption.data(), static_cast<qsizetype>(caption.size())));
  }
  void SetNavigationVisible(bool visible) override { control_.picNavigation->setVisible(visible); }
  void ShowCritical(const std::string& message) override {
    control_.prompter_.critical(&control_, QString::fromStdString(message));
  }

 private:
  Wendlis& control_;
};

Wendlis::Wendlis(QWidget* parent, Prompter prompter) : QWidget(parent), prompter_(std::move(prompter)) {
  // Prompter functions the host left empty fall back to the real message box and print dialog, so
  // later calls never need to check them.
  if (!prompter_.critical) prompter_.critical = ShowCriticalBox;
  if (!prompter_.choose_printer) prompter_.choose_printer = ShowPrintDialog;

  picFrame = new QFrame(this);
  picFrame->setObjectName("picFrame");
  WebBrowser = new QTextBrowser(picFrame);
  WebBrowser->setObjectName("WebBrowser");
  WebBrowser->setFrameShape(QFrame::NoFrame);
  // Link clicks do not navigate, so the browser keeps showing the page set last.
  WebBrowser->setOpenLinks(false);
  auto* frame_layout = new QVBoxLayout(picFrame);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  frame_layout->addWidget(WebBrowser);

  picNavigation = new QWidget(this);
  picNavigation->setObjectName("picNavigation");
  cmdRun = new QPushButton(QString::fromUtf16(kCaptionRun.data(), kCaptionRun.size()), picNavigation);
  cmdRun->setObjectName("cmdRun");
  cmdPrint = new QPushButton("Print", picNavigation);
  cmdPrint->setObjectName("cmdPrint");
  auto* bar_layout = new QHBoxLayout(picNavigation);
  const int left = TwipsToPixels(this, kButtonLeft);
  const int top = TwipsToPixels(this, kButtonTop);
  bar_layout->setContentsMargins(left, top, left, top);
  bar_layout->setSpacing(TwipsToPixels(this, kButtonGap));
  for (QPushButton* button : {cmdRun, cmdPrint}) {
    button->setMinimumWidth(TwipsToPixels(this, kButtonWidth));
    bar_layout->addWidget(button);
  }
  bar_layout->addStretch(1);
  // The bar is hidden until the host shows it.
  picNavigation->setVisible(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(picFrame, 1);
  layout->addWidget(picNavigation);

  // Both buttons go through Guarded, so a failure in Run or Print becomes a message box rather
  // than an exception in Qt's event loop.
  connect(cmdRun, &QPushButton::clicked, this, [this] { Guarded([this] { sample_->Run(); }); });
  connect(cmdPrint, &QPushButton::clicked, this, [this] { Guarded([this] { Print(); }); });

  // Order matters: CCodeSample is handed the view by reference when it is constructed.
  view_ = std::make_unique<View>(*this);
  sample_ = std::make_unique<CCodeSample>(*view_, ToLocal(ApplicationFolder()));
}

// Defined here, where View and CCodeSample are complete types, as the deleter of unique_ptr needs.
Wendlis::~Wendlis() = default;

template <class F>
void Wendlis::Guarded(F&& action) {
  // A std::exception is shown with its what() text; anything else is shown with a fixed message.
  try {
    action();
  } catch (const std::exception& error) {
    prompter_.critical(this, QString::fromStdString(error.what()));
  } catch (...) {
    prompter_.critical(this, "Unexpected error");
  }
}

QString Wendlis::ApplicationFolder() {
  Dl_info info{};
  // dladdr on this function's own address names the shared object or program that holds it; if
  // that fails, the current directory serves instead.
  if (::dladdr(reinterpret_cast<const void*>(&Wendlis::ApplicationFolder), &info) == 0 ||
      info.dli_fname == nullptr) {
    return QDir::currentPath();
  }
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

bool Wendlis::NavigationVisible() const { return sample_->GetNavigationVisible(); }

void Wendlis::SetNavigationVisible(bool visible) {
  Guarded([&] { sample_->SetNavigationVisible(visible); });
}

QString Wendlis::HTMLFilePath() const { return FromLocal(sample_->GetHTMLFilePath()); }

void Wendlis::SetHTMLFilePath(const QString& path) {
  Guarded([&] { sample_->SetHTMLFilePath(ToLocal(path)); });
}

// Not const because Guarded is not; when the getter fails, the message is shown and an empty
// string is returned.
QString Wendlis::SyntaxFilePath() {
  QString path;
  Guarded([&] { path = FromLocal(sample_->GetSyntaxFilePath()); });
  return path;
}

void Wendlis::SetSyntaxFilePath(const QString& path) {
  Guarded([&] { sample_->SetSyntaxFilePath(ToLocal(path)); });
}

QString Wendlis::GenerateHTMLWithScript(const QString& script) {
  QString page;
  Guarded([&] { page = QString::fromStdU16String(sample_->GenerateHTMLWithScript(script.toStdU16String())); });
  return page;
}

QString Wendlis::GetVBScript(const QString& page) {
  // Not guarded: whatever the free function throws reaches the caller.
  return QString::fromStdU16String(::GetVBScript(page.toStdU16String()));
}

void Wendlis::ReadProperties(const QVariantMap& bag) {
  Guarded([&] {
    sample_->ReadProperties([&bag](std::string_view name) -> std::optional<std::string> {
      const auto found = bag.find(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
      if (found == bag.end()) return std::nullopt;
      // A value that cannot become text throws here; the exception passes into
      // CCodeSample::ReadProperties, and whatever escapes it is caught by Guarded.
      if (!found->canConvert<QString>()) throw std::invalid_argument("not a text");
      return ToLocal(found->toString());
    });
  });
}

void Wendlis::Print() {
  QPrinter printer;
  // With no printer at all, output is preset to a PDF in the home folder named after the page,
  // e.g. "/x/page.htm" gives "page.pdf", or "sample.pdf" when there is no page; the dialog can
  // still change it.
  if (QPrinterInfo::availablePrinters().isEmpty()) {
    const QString page = HTMLFilePath();
    const QString name = page.isEmpty() ? QString("sample") : QFileInfo(page).completeBaseName();
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QDir::home().filePath(name + ".pdf"));
  }
  if (!prompter_.choose_printer(this, printer)) return;
  // Prints the browser's document, that is, whichever view is shown at that moment.
  WebBrowser->document()->print(&printer);
}
