// CSyntaxFile reads a syntax file: the keyword lists, colours, comment
// character and indentation words of one script language, in an INI-style
// text of Windows-1252 (format: doc/syntax_format.md). It keeps the
// sections and their entries in file order; a section is found by its name
// or its 1-based position, an entry of a section likewise. Names compare
// without regard to letter case, as INI names do.
//
// Load never fails: a file that cannot be read leaves the object with no
// sections, which the caller sees as Count() == 0. Asking for a section or
// an entry that the file lacks throws CSyntaxFileError naming it. The
// object owns its text; one thread at a time.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class CSyntaxFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CSyntaxEntry {
 public:
  CSyntaxEntry(std::u16string name, std::u16string value)
      : name_(std::move(name)), value_(std::move(value)) {}
  const std::u16string& Name() const { return name_; }
  const std::u16string& Value() const { return value_; }

 private:
  std::u16string name_;
  std::u16string value_;
};

// An ordered list of named items (sections of a file, entries of a
// section) with lookup by name or 1-based position. Errors name the item's
// kind ("section", "entry") and where the list is (" in section \"Colors\"").
template <class T>
class CSyntaxList {
 public:
  CSyntaxList(std::string kind, std::string where) : kind_(std::move(kind)), where_(std::move(where)) {}
  size_t Count() const { return items_.size(); }
  const T& Item(size_t position) const;
  const T& Item(std::u16string_view name) const;
  // Null when there is no item of that name.
  const T* Find(std::u16string_view name) const;
  typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T>::const_iterator end() const { return items_.end(); }
  std::vector<T>& Items() { return items_; }

 private:
  std::string kind_;
  std::string where_;
  std::vector<T> items_;
};

class CSyntaxSection {
 public:
  explicit CSyntaxSection(std::u16string name);
  const std::u16string& Name() const { return name_; }
  const CSyntaxList<CSyntaxEntry>& Entries() const { return entries_; }
  CSyntaxList<CSyntaxEntry>& Entries() { return entries_; }

 private:
  std::u16string name_;
  CSyntaxList<CSyntaxEntry> entries_;
};

class CSyntaxFile {
 public:
  CSyntaxFile() : sections_("section", "") {}
  // Replaces the sections by those of the file at path.
  void Load(const std::string& path);
  // Why the last Load found no section, naming the file ("<path>: <the
  // reason it cannot be read>", or "<path> holds no section"); empty after
  // a Load that found sections.
  const std::string& LoadProblem() const { return problem_; }
  // The same from text already read (Windows-1252).
  void Parse(std::string_view text);
  const CSyntaxList<CSyntaxSection>& Sections() const { return sections_; }

  // Shorthand: the value of one entry of one section.
  const std::u16string& Value(std::u16string_view section, std::u16string_view entry) const {
    return sections_.Item(section).Entries().Item(entry).Value();
  }

 private:
  CSyntaxList<CSyntaxSection> sections_;
  std::string problem_;
};
