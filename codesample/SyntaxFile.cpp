/*
 * Parses syntax files of INI form. "[name]" lines open or resume a section, "name=value" lines add
 * entries to the current section, and blank lines and lines starting with ";" are skipped. The
 * shared lists compare names regardless of case and throw CSyntaxFileError naming the list's kind
 * and place when a lookup fails. Load parses first and reopens the file only to explain why no
 * section came out.
 */
#include "codesample/SyntaxFile.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "codesample/CodeSampleInternal.h"
#include "platform/CodePage.h"

namespace {

std::u16string_view TrimBlanks(std::u16string_view text) {
  const size_t first = text.find_first_not_of(u" \t");
  if (first == std::u16string_view::npos) return {};
  const size_t last = text.find_last_not_of(u" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

template <class T>
const T* CSyntaxList<T>::Find(std::u16string_view name) const {
  for (const T& item : items_) {
    if (SameNameAnyCase(item.Name(), name)) return &item;
  }
  return nullptr;
}

template <class T>
const T& CSyntaxList<T>::Item(std::u16string_view name) const {
  // Find returns the first match, so of two entries with the same name the first one wins.
  if (const T* item = Find(name)) return *item;
  throw CSyntaxFileError("The syntax file has no " + kind_ + " \"" + WideToUtf8(name) + "\"" +
                         where_);
}

template <class T>
const T& CSyntaxList<T>::Item(size_t position) const {
  // Positions start at 1: with three items, Item(3) is items_[2], while Item(0) and Item(4) throw.
  if (position < 1 || position > items_.size()) {
    throw CSyntaxFileError("The syntax file has no " + kind_ + " at position " +
                           std::to_string(position) + where_);
  }
  return items_[position - 1];
}

// The template members are defined in this file, so the two lists in use are instantiated here.
template class CSyntaxList<CSyntaxEntry>;
template class CSyntaxList<CSyntaxSection>;

CSyntaxSection::CSyntaxSection(std::u16string name)
    : name_(std::move(name)), entries_("entry", " in section \"" + WideToUtf8(name_) + "\"") {}

bool SameNameAnyCase(std::u16string_view a, std::u16string_view b) {
  // Names of different lengths fail without uppercasing; equal lengths are compared through the
  // code page's casing.
  return a.size() == b.size() && WideUpper(a) == WideUpper(b);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // With badbit set, a read error throws; it is caught and yields "", and any partly read bytes
  // are dropped.
  in.exceptions(std::ios::badbit);
  try {
    if (in) return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios::failure&) {
  }
  return "";
}

void CSyntaxFile::Load(const std::string& path) {
  Parse(ReadWholeFile(path));
  problem_.clear();
  if (sections_.Count() > 0) return;
  // The reason that opening or reading the file gives, else its content.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  const int opened = errno;
  std::error_code ignored;
  const int error = !in ? (opened != 0 ? opened : EIO)
                    : std::filesystem::is_directory(path, ignored) ? EISDIR
                                                                   : 0;
  problem_ = error != 0 ? path + ": " + std::generic_category().message(error)
                        : path + " holds no section";
}

void CSyntaxFile::Parse(std::string_view text) {
  std::vector<CSyntaxSection>& sections = sections_.Items();
  sections.clear();
  const std::u16string wide = AnsiToWide(text);
  std::u16string_view rest = wide;
  // Entries before the first section belong to none and are ignored.
  CSyntaxSection* current = nullptr;
  while (!rest.empty()) {
    const size_t end = rest.find(u'\n');
    std::u16string_view line = rest.substr(0, end);
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    // With the CR removed, files with CR LF and files with LF alone parse the same way.
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == u';') continue;
    if (line.size() >= 2 && line.front() == u'[' && line.back() == u']') {
      // A section named again continues the first one of that name.
      const std::u16string_view name = TrimBlanks(line.substr(1, line.size() - 2));
      current = nullptr;
      for (CSyntaxSection& section : sections) {
        if (SameNameAnyCase(section.Name(), name)) current = &section;
      }
      // current is pointed at the new element right after emplace_back, so a vector that grows
      // never leaves it pointing at a moved section.
      if (current == nullptr) current = &sections.emplace_back(std::u16string(name));
      continue;
    }
    if (current == nullptr) continue;
    const size_t equals = line.find(u'=');
    const std::u16string_view name = TrimBlanks(line.substr(0, equals));
    if (name.empty()) continue;
    // A line without "=" gives an empty value, so "Rem" becomes entry "Rem" with "", while "=x"
    // has no name and is skipped above.
    const std::u16string_view value = equals == std::u16string_view::npos
                                          ? std::u16string_view()
                                          : TrimBlanks(line.substr(equals + 1));
    CSyntaxEntry entry{std::u16string(name), std::u16string(value)};
    current->Entries().Items().push_back(std::move(entry));
  }
}
