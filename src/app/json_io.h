#pragma once

// The body and reply rules shared by every JSON route.

#include "text/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

namespace app {

// Nesting deeper than this is refused before parsing: deep bodies must not exhaust the stack.
inline constexpr std::size_t MAX_BODY_DEPTH = 256;

// A request body read by the shared rule: `object` is always a JSON object; `error` is set when
// the request must be refused with 400.
struct RequestBody {
  text::Json object = text::Json::object();
  std::optional<std::string> error;
};

// Reads a request body. It is parsed only when `content_type` declares JSON; a missing body,
// another content type, a body that does not parse, and null, false, 0, "" or [] all count as
// {}. Any other non-object value gives the error "request body must be a JSON object"; nesting
// deeper than MAX_BODY_DEPTH gives "request body is nested too deeply". Never throws.
RequestBody read_json_body(std::string_view content_type, std::string_view body);

// Reads the body of a route that takes nothing but a JSON object (the routes that change a
// session or write a note): anything else is an error, never an empty object. The errors:
// "request body must be JSON (Content-Type: application/json)", "request body is not valid
// JSON", "request body must be a JSON object", "request body is nested too deeply". Never
// throws.
RequestBody read_json_object(std::string_view content_type, std::string_view body);

// True when `value` counts as true: absent (nullptr), null, false, 0, "", [] and {} are false.
bool is_truthy(const text::Json* value);

// The member `name` of `object`, or nullptr when absent (or when `object` is not an object).
const text::Json* member(const text::Json& object, std::string_view name);

// Sets a JSON reply with `status`, the JSON content type and the no-sniff / no-store headers.
void send_json(httplib::Response& res, int status, const text::Json& body);

// Sets the reply {"error": message} with `status`.
void send_error(httplib::Response& res, int status, std::string_view message);

// Adds `languages` (render::RenderedReply::code_languages) to a rendered reply's `record` as
// its member "code_languages", when the list has entries: a reply without code blocks is sent
// as it always was.
void add_code_languages(text::Json& record, const text::Json& languages);

// Sets the headers every JSON reply carries (content type not included).
void set_json_headers(httplib::Response& res);

}  // namespace app
