// Typed numbers read strictly: the window's chunk count, and the plain decimals of the
// command line and of a page.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mosaicer {

// Leading blanks, an optional sign, then decimal digits or one to eight hexadecimal digits
// after "$", "x" or "0x"; nothing after, not even a zero byte. Decimal values must fit a 32-bit
// signed integer; eight hexadecimal digits wrap into it ("$FFFFFFFF" is -1). On failure value
// is left as it was.
bool StrToIntStrict(std::string_view text, std::int32_t& value);

// A plain decimal number that fills the whole text and fits T: digits only (a "-" first for a
// signed T), nothing before or after.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace mosaicer
