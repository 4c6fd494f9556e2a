/*
 * Takes the configured base URL apart and checks the paths the key may go to, builds the
 * Authorization value, and sets up each httplib client so that it has time limits, makes one
 * request per connection and never inflates a reply.
 */
#include "model/model_connection.h"

#include "model/model_settings.h"
#include "text/ascii.h"

#include <httplib.h>

namespace model {

BaseUrl split_base_url(const std::string& base_url) {
  const std::size_t scheme_end = base_url.find("://");
  const std::size_t path_start =
      base_url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  BaseUrl parts{base_url.substr(0, path_start),
                path_start == std::string::npos ? "" : base_url.substr(path_start)};
  while (!parts.path.empty() && parts.path.back() == '/') {
    parts.path.pop_back();
  }
  return parts;
}

bool root_routes_apply(const BaseUrl& base) {
  return base.path.empty() || base.path == "/v1";
}

bool sends_key_to(std::string_view path, const BaseUrl& base) {
  if (root_routes_apply(base)) {
    return true;
  }
  // The prefix must end where a path segment ends. With the base "/tenant-a", the path
  // "/tenant-ab/x" fails because the character at 9 is 'b', not '/'.
  return path.substr(0, base.path.size()) == base.path &&
         (path.size() == base.path.size() || path[base.path.size()] == '/');
}

std::string bearer_authorization(std::string_view api_key) {
  return "Bearer " + std::string(api_key.empty() ? std::string_view(PLACEHOLDER_API_KEY) : api_key);
}

httplib::Client bounded_client(const std::string& origin, const ConnectionLimits& limits) {
  httplib::Client http(origin);
  http.set_connection_timeout(limits.connect);
  http.set_read_timeout(limits.read_write);
  http.set_write_timeout(limits.read_write);
  http.set_keep_alive(false);
  // The head and the body go out in separate writes: without this the body waits for an ACK.
  http.set_tcp_nodelay(true);
  http.set_decompress(false);
  return http;
}

bool is_encoded(const httplib::Response& head) {
  const std::string encoding = head.get_header_value("Content-Encoding");
  // An empty header means no encoding, and the case is ignored, so "IDENTITY" also counts as
  // identity.
  return !encoding.empty() && text::ascii_lower(encoding) != "identity";
}

}  // namespace model
