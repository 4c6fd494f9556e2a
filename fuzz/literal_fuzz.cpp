// Feeds every input to read_literal. Whatever reads must have a display form that reads back to
// the same value. A failed check aborts, so libFuzzer keeps the input.

#include "text/literal.h"
#include "text/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "check failed: %s:\n%.*s\n", what,
               static_cast<int>(std::min<std::size_t>(text.size(), 4000)), text.data());
  std::abort();
}

std::size_t depth_of(const text::Literal& value) {
  std::size_t deepest = 0;
  for (const auto& item : value.items) {
    deepest = std::max(deepest, depth_of(item));
  }
  const bool bracketed =
      value.kind == text::Literal::Kind::List || value.kind == text::Literal::Kind::Tuple;
  return bracketed ? deepest + 1 : 0;
}

// inf and nan have a display form but no literal one.
bool has_special_number(const text::Literal& value) {
  if (value.kind == text::Literal::Kind::Number) {
    return value.text.find_first_of("in") != std::string::npos;
  }
  return std::any_of(value.items.begin(), value.items.end(), has_special_number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const std::optional<text::Literal> value = text::read_literal(source);
  if (!value) {
    return 0;
  }
  const std::string display = text::display_form(*value);
  // Malformed bytes inside texts are kept as they are and a top-level tuple gains a pair of
  // parentheses; past that, every value must read back unchanged.
  if (!text::is_valid_utf8(display) || depth_of(*value) >= text::MAX_LITERAL_DEPTH ||
      has_special_number(*value)) {
    return 0;
  }
  const std::optional<text::Literal> again = text::read_literal(display);
  if (!again) {
    fail("display form does not read back", display);
  }
  if (!(*again == *value)) {
    fail("display form reads back to another value", display);
  }
  return 0;
}
