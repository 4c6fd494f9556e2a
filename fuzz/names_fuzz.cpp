// Feeds every input to the note tool's folder, file name, title and tag cleaning, and checks what
// comes back: well-formed UTF-8, trimmed, no character that ends a line, no path separator (and
// no dot in a folder name), a file name that ends in ".md", and cleaning that changes nothing the
// second time. A failed check aborts, so libFuzzer keeps the input.

#include "text/json.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "tool/note_path.h"
#include "tool/note_tool.h"
#include "tool/tags.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "check failed: %s\ninput: %.*s\noutput: %.*s\n", what,
               static_cast<int>(std::min<std::size_t>(input.size(), 2000)), input.data(),
               static_cast<int>(std::min<std::size_t>(output.size(), 2000)), output.data());
  std::abort();
}

void check_clean(std::string_view input, std::string_view cleaned, std::string_view forbidden) {
  if (!text::is_valid_utf8(cleaned)) {
    fail("malformed UTF-8", input, cleaned);
  }
  if (cleaned.find_first_of(forbidden) != std::string_view::npos) {
    fail("forbidden character", input, cleaned);
  }
  if (text::trim_whitespace(cleaned) != cleaned) {
    fail("not trimmed", input, cleaned);
  }
  // One line of the front matter.
  if (text::replace_line_breaks(cleaned) != cleaned) {
    fail("line break kept", input, cleaned);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace std::string_view_literals;

  const std::string folder = tool::clean_folder_name(input);
  check_clean(input, folder, "/.\\\0\"'"sv);
  if (tool::clean_folder_name(folder) != folder) {
    fail("folder cleaning not stable", input, folder);
  }

  const std::string file = tool::clean_file_name(input);
  check_clean(input, file, "/\\\0\"'"sv);
  if (!file.ends_with(".md") || tool::clean_file_name(file) != file) {
    fail("file name cleaning", input, file);
  }
  const std::string title = tool::note_title(file);
  if (!text::is_valid_utf8(title)) {
    fail("title", input, title);
  }

  const std::string cased = text::title_case(input);
  if (text::is_valid_utf8(input) && !text::is_valid_utf8(cased)) {
    fail("title-casing broke UTF-8", input, cased);
  }

  for (const std::string& tag : tool::clean_tags(text::Json(std::string(input)))) {
    check_clean(input, tag, "\"\0,[]"sv);
    if (tag.empty()) {
      fail("empty tag", input, tag);
    }
  }
  return 0;
}
