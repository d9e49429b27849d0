/*
 * Reads the texts of a request, throwing CRequestTextException when one holds a NUL so the whole
 * request is refused; SkipToEnd drops the remaining items up to the end mark.
 */
#include "tools/RequestText.h"

namespace {

template <class Text>
Text CheckedText(Text text, const char* method) {
  if (text.find(typename Text::value_type(0)) != Text::npos) {
    throw CRequestTextException(
        "Request refused: a text of it holds a NUL, where a statement, a search statement or a "
        "name would end and hide what follows; nothing of the request is run",
        method, nullptr);
  }
  return text;
}

}  // namespace

std::string ReadStr(CStream& in) { return CheckedText(in.GetText(), "ReadStr"); }

std::u16string ReadWStr(CStream& in) { return CheckedText(in.GetWideText(), "ReadWStr"); }

void SkipToEnd(CECComClient& peer) {
  for (;;) {
    int16_t tag = 0;
    // Each item opens with a two-byte tag, read into tag before ClearData drops that item.
    peer.Get(reinterpret_cast<char*>(&tag), 2);
    if (tag == kTagEOM) return;
    peer.ClearData(tag);
  }
}
