/*
 * Keeps a settings record's text-function list and its present flag in step, and applies a scope's
 * function to a text. The add and remove calls edit the list and raise or drop the flag.
 * CallFunctionW finds the scope's record and checks its first two parameter types; only the
 * ignore-text type then edits the text. CallFunction wraps it for 8-bit text through a UTF-16
 * round trip.
 */
#include "builder/TextFunctions.h"

#include "core/GlobalDefs.h"
#include "core/StringFuncU.h"
#include "platform/CodePage.h"

namespace {

// Only the first two parameters are checked; the third is never looked at here.
bool BothOfType(const CTextFunction& function, int16_t type) {
  return function.parameters[0].type == type && function.parameters[1].type == type;
}

}  // namespace

int CTextFunctions::AddFunction(CGlobalDefs& settings, std::string_view scope,
                                int32_t function_type, const Parameters& parameters) {
  CTextFunction function;
  function.scope = scope;
  function.function_type = function_type;
  function.parameters = parameters;
  settings.TextFunctions.Add(function);
  settings.TextFunctionsPresent = 1;
  return 0;
}

int CTextFunctions::RemoveFunction(CGlobalDefs& settings, std::string_view scope) {
  settings.TextFunctions.Remove(scope);
  if (settings.TextFunctions.GetCount() == 0) settings.TextFunctionsPresent = 0;
  return 0;
}

int CTextFunctions::RemoveAllFunctions(CGlobalDefs& settings) {
  settings.TextFunctions.RemoveAll();
  settings.TextFunctionsPresent = 0;
  return 0;
}

int CTextFunctions::CallFunctionW(const CGlobalDefs& settings, std::string_view scope,
                                  std::u16string& text) {
  CTextFunction function;
  // A scope with no record is not an error: Find returns 0, and the text stays as it was.
  if (settings.TextFunctions.Find(scope, function) == 0) return 0;
  switch (function.function_type) {
    case kSubText:
      // The sub-text and replace-text steps leave the text as it is.
      return BothOfType(function, kValueInt) ? 0 : 1;
    case kReplaceText:
      return BothOfType(function, kValueWStr) ? 0 : 1;
    case kIgnoreText: {
      if (!BothOfType(function, kValueWStr)) return 1;
      // The removal writes through the raw buffer, so the next line trims the string at the first
      // NUL it left; without that the removed tail would stay in the string.
      CStringFuncU::IgnoreTextW(text.data(), function.parameters[0].wval,
                                function.parameters[1].wval);
      text.resize(std::char_traits<char16_t>::length(text.c_str()));
      return 0;
    }
    default:
      return 0;
  }
}

int CTextFunctions::CallFunction(const CGlobalDefs& settings, std::string_view scope,
                                 std::string& text) {
  std::u16string wide = AnsiToWide(text);
  // The status of CallFunctionW is not passed on, so this returns 0 even on a type mismatch, and
  // text is rebuilt from the wide copy even when no function acted.
  CallFunctionW(settings, scope, wide);
  text = WideToAnsi(wide);
  return 0;
}
