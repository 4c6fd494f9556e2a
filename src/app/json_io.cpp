/*
 * Reads request bodies under two rules and writes JSON replies with the shared headers. The
 * lenient rule maps unusable bodies to an empty object, and the strict rule refuses them. Both
 * readers check the Content-Type, then the nesting depth, and then parse without exceptions.
 */
#include "app/json_io.h"

#include "text/ascii.h"

#include <httplib.h>

namespace app {

namespace {

bool declares_json(std::string_view content_type) {
  // Only the media type before any parameters counts, with blanks dropped and letters lowered:
  // "Application/JSON; charset=utf-8" gives "application/json", and "application/problem+json"
  // passes by its suffix.
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  std::string lower;
  for (const char c : media) {
    if (c != ' ' && c != '\t') {
      lower += text::ascii_lower(c);
    }
  }
  return lower == "application/json" ||
         (lower.ends_with("+json") && lower.find('/') != std::string::npos);
}

bool is_empty_value(const text::Json& value) {
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_number() && value == 0) ||
         (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_array() && value.empty());
}

}  // namespace

RequestBody read_json_body(std::string_view content_type, std::string_view body) {
  RequestBody result;
  if (!declares_json(content_type) || body.empty()) {
    return result;
  }
  // Depth is checked on the raw text before parsing, so an over-deep body is refused without the
  // parser descending into it.
  if (text::nesting_depth(body, MAX_BODY_DEPTH) > MAX_BODY_DEPTH) {
    result.error = "request body is nested too deeply";
    return result;
  }
  text::Json parsed = text::Json::parse(body, nullptr, false);
  // Unlike read_json_object, a body that fails to parse is not an error here: it yields the
  // default empty object.
  if (parsed.is_discarded() || is_empty_value(parsed)) {
    return result;
  }
  if (!parsed.is_object()) {
    result.error = "request body must be a JSON object";
    return result;
  }
  result.object = std::move(parsed);
  return result;
}

RequestBody read_json_object(std::string_view content_type, std::string_view body) {
  RequestBody result;
  if (!declares_json(content_type)) {
    result.error = "request body must be JSON (Content-Type: application/json)";
    return result;
  }
  if (text::nesting_depth(body, MAX_BODY_DEPTH) > MAX_BODY_DEPTH) {
    result.error = "request body is nested too deeply";
    return result;
  }
  text::Json parsed = text::Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    result.error = "request body is not valid JSON";
  } else if (!parsed.is_object()) {
    result.error = "request body must be a JSON object";
  } else {
    result.object = std::move(parsed);
  }
  return result;
}

bool is_truthy(const text::Json* value) {
  if (value == nullptr) {
    return false;
  }
  // An empty object is false here even though is_empty_value lets it through, so is_truthy treats
  // {} like the other empty values.
  return !is_empty_value(*value) && !(value->is_object() && value->empty());
}

const text::Json* member(const text::Json& object, std::string_view name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(name);
  // The pointer refers into `object` and stays valid only while that object is neither changed nor
  // destroyed.
  return found == object.end() ? nullptr : &*found;
}

void set_json_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

void send_json(httplib::Response& res, int status, const text::Json& body) {
  res.status = status;
  set_json_headers(res);
  res.set_content(text::dump_json(body), "application/json");
}

void send_error(httplib::Response& res, int status, std::string_view message) {
  send_json(res, status, text::Json{{"error", message}});
}

void add_code_languages(text::Json& record, const text::Json& languages) {
  if (languages.is_array() && !languages.empty()) {
    record["code_languages"] = languages;
  }
}

}  // namespace app
