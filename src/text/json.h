#pragma once

// The one JSON type of the program: member order is kept, so records received from the model
// server and the declarations we send pass through unchanged.

#include <nlohmann/json.hpp>

#include <string>

namespace text {

using Json = nlohmann::ordered_json;

// Serialises compactly. Invalid UTF-8 inside texts is replaced by U+FFFD instead of throwing,
// so text from outside can never turn a reply into an exception. Safe from any thread.
std::string dump_json(const Json& value);

// Appends the compact serialisation of `value` to `out`; same rules as dump_json.
void append_json(std::string& out, const Json& value);

}  // namespace text
