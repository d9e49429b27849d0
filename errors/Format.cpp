#include "errors/Format.h"

#include <string>

#include "platform/CodePage.h"

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Collects the result up to the limit and notes whether anything was left
// out, so that a huge argument costs no more than the limit.
class LimitedText {
 public:
  explicit LimitedText(size_t max_units) : max_units_(max_units) {}

  bool Full() const { return cut_; }

  void Append(std::u16string_view piece) {
    if (cut_) return;
    const size_t room = max_units_ - text_.size();  // invariant: size <= max_units_
    if (piece.size() <= room) {
      text_.append(piece);
      return;
    }
    text_.append(piece.substr(0, room));
    cut_ = true;
    // A surrogate pair that the cut would split goes whole.
    if (!text_.empty() && IsHighSurrogate(text_.back())) text_.pop_back();
  }

  void Append(char16_t unit) { Append(std::u16string_view(&unit, 1)); }

  std::u16string Take() && { return std::move(text_); }

 private:
  size_t max_units_;
  bool cut_ = false;
  std::u16string text_;
};

// The kind of argument that a directive letter takes, or false for a
// letter that is no directive.
bool DirectiveKind(char16_t letter, FormatStyle style, CErrorArg::Kind& kind) {
  const bool error_style = style == FormatStyle::kError;
  switch (letter) {
    case u's':
      kind = error_style ? CErrorArg::Kind::kWide : CErrorArg::Kind::kNarrow;
      return true;
    case u'S':
      kind = error_style ? CErrorArg::Kind::kNarrow : CErrorArg::Kind::kWide;
      return true;
    case u'i':
    case u'd':
      kind = CErrorArg::Kind::kInt;
      return true;
    default:
      return false;
  }
}

void AppendArgument(LimitedText& out, const CErrorArg& arg) {
  switch (arg.kind()) {
    case CErrorArg::Kind::kWide:
      out.Append(arg.wide());
      break;
    case CErrorArg::Kind::kNarrow:
      // Widened piecewise: a long 8-bit argument is converted only as far
      // as the result has room.
      for (char c : arg.narrow()) {
        if (out.Full()) break;
        out.Append(AnsiToWideChar(static_cast<unsigned char>(c)));
      }
      break;
    case CErrorArg::Kind::kInt:
      for (char c : std::to_string(arg.integer())) out.Append(static_cast<char16_t>(c));
      break;
  }
}

}  // namespace

std::u16string FormatTyped(std::u16string_view format, std::span<const CErrorArg> args,
                           size_t max_units, FormatStyle style) {
  LimitedText out(max_units);
  size_t next_arg = 0;
  size_t pos = 0;
  while (pos < format.size() && !out.Full()) {
    const size_t percent = format.find(u'%', pos);
    if (percent == std::u16string_view::npos) {
      out.Append(format.substr(pos));
      break;
    }
    out.Append(format.substr(pos, percent - pos));
    if (percent + 1 >= format.size()) {  // a "%" at the very end
      out.Append(u'%');
      break;
    }
    const char16_t letter = format[percent + 1];
    CErrorArg::Kind kind;
    if (letter == u'%') {
      out.Append(u'%');
      pos = percent + 2;
    } else if (DirectiveKind(letter, style, kind)) {
      if (next_arg < args.size() && args[next_arg].kind() == kind) {
        AppendArgument(out, args[next_arg]);
      } else {
        out.Append(format.substr(percent, 2));  // no argument, or one of another kind
      }
      if (next_arg < args.size()) ++next_arg;
      pos = percent + 2;
    } else {
      out.Append(u'%');  // "%1", "%MODULE" and the like stay as written
      pos = percent + 1;
    }
  }
  return std::move(out).Take();
}

std::string FormatTypedAnsi(std::string_view format, std::span<const CErrorArg> args,
                            size_t max_bytes, FormatStyle style) {
  // WideToAnsi turns every unit, or surrogate pair, into one byte, so a
  // result of at most max_bytes units has at most max_bytes bytes.
  return WideToAnsi(FormatTyped(AnsiToWide(format), args, max_bytes, style));
}
