// The keyed collection under every collection class of the object model:
// items in insertion order, reached by 1-based position or by text key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "objectmodel/nvxError.h"
#include "platform/CodePage.h"

// What Item and Remove take: a 1-based position or a text key.
using nvxIndexKey = std::variant<int32_t, std::u16string>;

// KeyedCollection<T>: items shared with their callers, each under a text
// key. Keys compare without regard to letter case (the 1252 casing table);
// Exists compares the key as it was added, exactly. Positions are 32-bit.
// Failures throw nvxException: a key already present 457
// (kErrDuplicateKey), a missing key or a position out of range 5
// (kErrInvalidArgument). The owning class maps them where it must. One
// thread.
template <class T>
class KeyedCollection {
 public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }

  // Adds item at the end under key and hands it back.
  std::shared_ptr<T> Add(std::shared_ptr<T> item, const std::u16string& key) {
    if (Contains(key)) RaiseRuntimeError(kErrDuplicateKey, key);
    positions_.emplace(WideUpper(key), items_.size());
    items_.push_back({key, item});
    return item;
  }

  // True when key is present in any letter case.
  bool Contains(const std::u16string& key) const { return positions_.count(WideUpper(key)) != 0; }

  // True when an item was added under exactly this key; the first match
  // from position 1 ends the walk.
  bool Exists(const std::u16string& key) const {
    for (const Entry& entry : items_) {
      if (entry.key == key) return true;
    }
    return false;
  }

  const std::shared_ptr<T>& Item(const nvxIndexKey& key) const { return items_[IndexOf(key)].item; }

  void Remove(const nvxIndexKey& key) {
    const size_t at = IndexOf(key);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    positions_.clear();
    for (size_t i = 0; i < items_.size(); ++i) positions_.emplace(WideUpper(items_[i].key), i);
  }

  void Clear() {
    items_.clear();
    positions_.clear();
  }

  // The items in order (the enumerator).
  std::vector<std::shared_ptr<T>> NewEnum() const {
    std::vector<std::shared_ptr<T>> all;
    all.reserve(items_.size());
    for (const Entry& entry : items_) all.push_back(entry.item);
    return all;
  }

 private:
  struct Entry {
    std::u16string key;
    std::shared_ptr<T> item;
  };

  size_t IndexOf(const nvxIndexKey& key) const {
    if (const auto* position = std::get_if<int32_t>(&key)) {
      if (*position < 1 || *position > Count()) {
        RaiseRuntimeError(kErrInvalidArgument,
                          u"position " + AnsiToWide(std::to_string(*position)));
      }
      return static_cast<size_t>(*position - 1);
    }
    const std::u16string& text = std::get<std::u16string>(key);
    const auto found = positions_.find(WideUpper(text));
    if (found == positions_.end()) RaiseRuntimeError(kErrInvalidArgument, text);
    return found->second;
  }

  std::vector<Entry> items_;
  std::unordered_map<std::u16string, size_t> positions_;
};

// Calls lookup; any failure becomes the object model's error number.
template <class Lookup>
auto MapLookupFailure(nvxErrorNumbers number, Lookup lookup) -> decltype(lookup()) {
  try {
    return lookup();
  } catch (const nvxException&) {
    nvxError::ThreadError().RaiseError(number);
  }
}
