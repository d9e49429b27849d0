// The "TextFunctions" unit: the text functions that a client registers on
// an engine object and that change the text of source columns before it is
// cut into words.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Collection.h"

class CGlobalDefs;

// CTextFunctions keeps the function list and the text-functions-present
// flag of a settings record (CGlobalDefs::TextFunctions and
// TextFunctionsPresent) and applies the first function of a scope to a
// text. Function types: 1 sub-text and 2 replace-text (both leave the text
// unchanged), 3 ignore-text (removes the spans from parameter 1 to the next
// parameter 2; an empty start or end text removes nothing); any other type
// is kept and never acts.
//
// Static members only; the records are owned by the settings' list, which
// guards adding, removing and finding with its own lock. The apply
// operations use a record while its list is used by one thread. Nothing of
// its own is raised; out-of-memory failures of values and the list pass.
class CTextFunctions {
 public:
  using Parameters = std::array<CValue, CTextFunction::kParameterCount>;

  static constexpr int32_t kSubText = 1;
  static constexpr int32_t kReplaceText = 2;
  static constexpr int32_t kIgnoreText = 3;

  // Appends a record with copies of the values (scope already upper-cased)
  // and sets the flag.
  static int AddFunction(CGlobalDefs& settings, std::string_view scope, int32_t function_type,
                         const Parameters& parameters);
  // Removes the first record whose scope equals scope byte for byte; the
  // flag drops to 0 when the list is then empty.
  static int RemoveFunction(CGlobalDefs& settings, std::string_view scope);
  static int RemoveAllFunctions(CGlobalDefs& settings);
  // Applies the first function of the scope to text in place: 0 when done
  // or when there is nothing to do, 1 when its parameter types do not fit.
  static int CallFunctionW(const CGlobalDefs& settings, std::string_view scope,
                           std::u16string& text);
  // The same on 8-bit text, through UTF-16 and the code page; returns 0.
  static int CallFunction(const CGlobalDefs& settings, std::string_view scope,
                          std::string& text);
};
