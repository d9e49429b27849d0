// The date texts of the search engine's date terms.
#include <optional>

#include "core/Value.h"

namespace {

// Walks a date text field by field; a field ends at one of the delimiters
// or at the end of the text. No field is left once the text is used up.
class DateFields {
 public:
  explicit DateFields(std::u16string_view text) : text_(text) {}

  std::optional<std::u16string> Next(std::u16string_view delimiters) {
    while (pos_ < text_.size() && text_[pos_] == u' ') ++pos_;
    // Blanks before a field are skipped, and a text with only blanks left gives no field.
    if (pos_ >= text_.size()) return std::nullopt;
    size_t end = pos_;
    while (end < text_.size() && delimiters.find(text_[end]) == std::u16string_view::npos) ++end;
    std::u16string field(text_.substr(pos_, end - pos_));
    // Exactly one delimiter is used up, so two delimiters in a row give an empty field, which
    // LeadingNumber reads as 0.
    pos_ = end < text_.size() ? end + 1 : end;
    return field;
  }

 private:
  std::u16string_view text_;
  size_t pos_ = 0;
};

// The leading-digit conversion: digits from the start, 0 without any.
int LeadingNumber(std::u16string_view field, int* digits = nullptr) {
  int value = 0;
  int count = 0;
  for (char16_t c : field) {
    // At most nine digits are read, which keeps the value below 10^9 and inside an int: "07x"
    // gives 7 with 2 digits.
    if (c < u'0' || c > u'9' || count >= 9) break;
    value = value * 10 + (c - u'0');
    ++count;
  }
  if (digits != nullptr) *digits = count;
  return value;
}

bool IsMarker(const std::u16string& field, std::u16string_view marker) {
  if (field.size() != marker.size()) return false;
  for (size_t pos = 0; pos < field.size(); ++pos) {
    char16_t c = field[pos];
    // Only ASCII letters are upper-cased, so the marker must be given in upper case: "pm" and "Pm"
    // both match "PM".
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != marker[pos]) return false;
  }
  return true;
}

}  // namespace

int CValue::SetDateText(std::u16string_view text, int forRange) {
  type = kValueTimestamp;
  tval = CTimestamp{};
  // A nonzero forRange starts the time at 25, 61 and 61 rather than 0, and any field the text
  // lacks keeps that value.
  tval.hour = forRange ? 25 : 0;
  tval.minute = forRange ? 61 : 0;
  tval.second = forRange ? 61 : 0;
  DateFields fields(text);
  // A dash anywhere in the text selects year-month-day; any other text is read as month/day/year.
  if (text.find(u'-') != std::u16string_view::npos) {
    // The year is signed and is set on its own, so parts[0] is null.
    uint16_t* parts[] = {nullptr, &tval.month, &tval.day, &tval.hour, &tval.minute, &tval.second};
    const std::u16string_view ends[] = {u"- ", u"- ", u"- ", u": ", u": ", u" "};
    for (int part = 0; part < 6; ++part) {
      const std::optional<std::u16string> field = fields.Next(ends[part]);
      if (!field) break;
      if (part == 0) {
        tval.year = static_cast<int16_t>(LeadingNumber(*field));
      } else {
        *parts[part] = static_cast<uint16_t>(LeadingNumber(*field));
      }
    }
    return 0;
  }
  uint16_t* parts[] = {&tval.month, &tval.day, nullptr, &tval.hour, &tval.minute, &tval.second};
  const std::u16string_view ends[] = {u"/ ", u"/ ", u" ", u": ", u": ", u"/ "};
  for (int part = 0; part < 6; ++part) {
    const std::optional<std::u16string> field = fields.Next(ends[part]);
    if (!field) return 0;
    // An hour below 12 moves to the afternoon and reading stops; otherwise the field the marker
    // stands in becomes 0 and reading goes on.
    if (part >= 3 && IsMarker(*field, u"PM")) {
      if (tval.hour < 12) {
        tval.hour = static_cast<uint16_t>(tval.hour + 12);
        return 0;
      }
      *parts[part] = 0;
      continue;
    }
    if (part >= 3 && IsMarker(*field, u"AM")) {
      if (tval.hour == 12) tval.hour = 0;  // 12 AM is midnight
      return 0;
    }
    int digits = 0;
    const int value = LeadingNumber(*field, &digits);
    if (part == 2) {
      int year = value;
      // Only a two-digit year is widened: 51 to 99 become 1951 to 1999, and 0 to 50 become 2000 to
      // 2050.
      if (digits == 2) year += value >= 51 ? 1900 : 2000;
      tval.year = static_cast<int16_t>(year);
    } else {
      *parts[part] = static_cast<uint16_t>(value);
    }
  }
  const std::optional<std::u16string> marker = fields.Next(u" ");
  if (marker && IsMarker(*marker, u"PM") && tval.hour < 12) {
    tval.hour = static_cast<uint16_t>(tval.hour + 12);
  } else if (marker && IsMarker(*marker, u"AM") && tval.hour == 12) {
    tval.hour = 0;
  }
  return 0;
}

int CValue::SetEndOfPeriod(int precision) {
  tval.second = 59;
  // Precision 1 sets the time to 23:59:59, precision 2 sets minutes and seconds to 59, and any
  // other value sets only the seconds.
  if (precision == 1 || precision == 2) tval.minute = 59;
  if (precision == 1) tval.hour = 23;
  return 0;
}
