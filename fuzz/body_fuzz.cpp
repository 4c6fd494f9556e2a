// Feeds every input to read_json_body as a request body, under a content type picked by the
// first byte. Whatever it accepts must be an object no deeper than MAX_BODY_DEPTH that
// serialises and reads back to itself; whatever it refuses must come with an empty object. A
// failed check aborts, so libFuzzer keeps the input.

#include "app/json_io.h"
#include "text/json.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::array<std::string_view, 8> CONTENT_TYPES = {
    "application/json",
    "application/json; charset=utf-8",
    " Application/JSON ;x=1",
    "application/problem+json",
    "text/plain",
    "",
    "+json",
    "application/x-www-form-urlencoded",
};

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "check failed: %s:\n%.*s\n", what,
               static_cast<int>(std::min<std::size_t>(body.size(), 4000)), body.data());
  std::abort();
}

// Deepest nesting of lists and objects, counted without recursion so that the check itself
// cannot exhaust the stack.
std::size_t depth_of(const text::Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const text::Json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) {
      continue;
    }
    deepest = std::max(deepest, depth + 1);
    for (const auto& element : *value) {
      pending.emplace_back(&element, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view content_type = CONTENT_TYPES[data[0] % CONTENT_TYPES.size()];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const app::RequestBody result = app::read_json_body(content_type, body);

  if (!result.object.is_object()) {
    fail("the result is not an object", body);
  }
  if (result.error) {
    if (!result.object.empty()) {
      fail("a refused body left members behind", body);
    }
    return 0;
  }
  if (depth_of(result.object) > app::MAX_BODY_DEPTH) {
    fail("a body nested deeper than the limit was accepted", body);
  }
  // The object must survive a round trip through the reply writer unchanged.
  const std::string dumped = text::dump_json(result.object);
  const text::Json again = text::Json::parse(dumped, nullptr, false);
  if (again.is_discarded() || again != result.object) {
    fail("the accepted object does not read back", body);
  }
  // Only bodies declared as JSON are parsed.
  if (!app::read_json_body("text/plain", body).object.empty()) {
    fail("an undeclared body was parsed", body);
  }
  return 0;
}
