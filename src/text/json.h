#pragma once

// The one JSON type of the program: member order is kept, so records received from the model
// server and the declarations we send pass through unchanged.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

using Json = nlohmann::ordered_json;

// Serialises compactly. Invalid UTF-8 inside texts is replaced by U+FFFD instead of throwing,
// so text from outside can never turn a reply into an exception. Safe from any thread.
std::string dump_json(const Json& value);

// Deepest nesting of lists and objects in the JSON text `json`, counting brackets outside
// texts, in one pass without recursion; stops counting once past `limit`. Serialising or copying
// a parsed value recurses once per level, so texts deeper than a small limit must be refused
// before they are parsed. Safe from any thread.
std::size_t nesting_depth(std::string_view json, std::size_t limit);

// Appends `valid_utf8` escaped as the inside of a JSON text literal (no quotes around it),
// exactly as dump_json escapes a text; one pass that looks at eight bytes at a time and copies
// unescaped runs whole, many times faster than going through a Json value. The input must be
// valid UTF-8. Safe from any thread.
void append_json_escaped(std::string& out, std::string_view valid_utf8);

}  // namespace text
