#include "app/admission.h"

#include "app/json_io.h"
#include "text/ascii.h"

#include <httplib.h>

#include <charconv>

namespace app {

namespace {

// A Host header that names this server on loopback: 127.0.0.1, localhost or [::1], with our
// port or none. Anything else may be a DNS-rebinding page reaching us through the browser.
bool is_loopback_host(const std::string& host_header, int port) {
  const std::string host = text::ascii_lower(host_header);
  const std::string port_text = std::to_string(port);
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!host.starts_with(name)) {
      continue;
    }
    const std::string_view rest = std::string_view(host).substr(name.size());
    if (rest.empty() || (rest.starts_with(':') && rest.substr(1) == port_text)) {
      return true;
    }
  }
  return false;
}

bool is_own_origin(const std::string& origin, int port) {
  const std::string value = text::ascii_lower(origin);
  const std::string port_text = std::to_string(port);
  for (const std::string_view own : {"http://127.0.0.1:", "http://localhost:"}) {
    if (value.starts_with(own) && std::string_view(value).substr(own.size()) == port_text) {
      return true;
    }
  }
  return false;
}

// A browser's word that a request comes from a page of another site. The program's origin is a
// loopback address, so a page of the same site is another program's page (another port of
// 127.0.0.1). Scripts and tools send no Sec-Fetch-Site; the page's own requests say
// "same-origin", and a navigation typed or bookmarked says "none".
bool is_other_site(const std::string& sec_fetch_site) {
  const std::string site = text::ascii_lower(sec_fetch_site);
  return site == "cross-site" || site == "same-site";
}

struct HeaderFault {
  int status = 0;
  const char* message = "";
};

// Headers httplib cannot be trusted with. It keeps every header line it is sent; it hands values
// out as C strings, which end at a NUL byte ("127.0.0.1\0.evil.example" would pass for a
// loopback Host); and it reads Content-Length with strtoull, which takes "-5" or an overflowing
// number for a huge length and then waits for that body.
HeaderFault check_headers(const httplib::Headers& headers) {
  if (headers.size() > MAX_HEADER_COUNT) {
    return {431, "too many request headers"};
  }
  for (const auto& [name, value] : headers) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return {400, "request headers must not contain NUL bytes"};
    }
  }
  if (headers.count("Content-Length") > 1) {
    return {400, "a request must have at most one Content-Length"};
  }
  if (const auto length = headers.find("Content-Length"); length != headers.end()) {
    const std::string& text = length->second;
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return {400, "Content-Length must be a whole number of bytes"};
    }
  }
  return {};
}

// The declared Content-Length, which check_headers has found to be one whole number.
std::uint64_t declared_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t bytes = 0;
  std::from_chars(text.data(), text.data() + text.size(), bytes);
  return bytes;
}

}  // namespace

Clock::duration body_time_allowed(const ConnectionLimits& limits, std::uint64_t length) {
  const auto allowance = limits.body_time_per_64kib * static_cast<Clock::rep>(length / 1024U) /
                         static_cast<Clock::rep>(64);
  return limits.body_timeout + allowance;
}

bool names_header(std::string_view head, std::string_view name) {
  for (std::size_t start = head.find('\n'); start != std::string_view::npos;
       start = head.find('\n', start)) {
    ++start;
    const std::string_view line = head.substr(start, head.find('\n', start) - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::ascii_lower(line.substr(0, colon)) == name) {
      return true;
    }
  }
  return false;
}

bool check_framing(httplib::Request& request, httplib::Response& res, RequestFrame* frame) {
  if (const HeaderFault fault = check_headers(request.headers); fault.status != 0) {
    send_error(res, fault.status, fault.message);
    return false;
  }
  if (request.has_header("Transfer-Encoding")) {
    send_error(res, 411, "chunked request bodies are not accepted: send a Content-Length");
    return false;
  }
  if (request.has_header("Content-Encoding")) {
    if (frame == nullptr) {
      send_error(res, 415, "compressed request bodies are not accepted");
      return false;
    }
    // httplib would inflate a gzip, deflate or brotli body with no bound on its size: the body
    // is read as sent and refused by the route checks.
    frame->encoded = text::ascii_lower(request.get_header_value("Content-Encoding")) != "identity";
    request.headers.erase("Content-Encoding");
  }
  if (!request.has_header("Content-Length")) {
    // A request without Content-Length or Transfer-Encoding has an empty body, but httplib
    // 0.11.4 would read until the client closes and then answer 400.
    request.set_header("Content-Length", "0");
  }
  if (frame != nullptr) {
    frame->body_length = declared_length(request);
  }
  // Several ranges would be answered with a multipart reply; one range or the whole file is
  // all the page and any download tool needs.
  if (request.ranges.size() > 1) {
    request.ranges.clear();
  }
  return true;
}

bool admit_request(const httplib::Request& req, httplib::Response& res, int port,
                   RequestFrame* frame) {
  if (!is_loopback_host(req.get_header_value("Host"), port)) {
    send_error(res, 403, "requests must name this computer's own address (Host header refused)");
    return false;
  }
  const bool origin_sent = req.has_header("Origin") || (frame != nullptr && frame->origin_sent);
  if ((req.method == "POST" && origin_sent &&
       !is_own_origin(req.get_header_value("Origin"), port)) ||
      (req.path.starts_with("/api/") && is_other_site(req.get_header_value("Sec-Fetch-Site")))) {
    send_error(res, 403, "requests from other sites are not accepted");
    return false;
  }
  if (frame == nullptr || frame->encoded) {
    send_error(res, 415, "compressed request bodies are not accepted");
    return false;
  }
  frame->admitted = true;
  return true;
}

std::string default_error_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "Not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body is too large (the limit is 16 MiB)";
    case 414:
      return "request line is too long";
    case 408:
      return "the request's headers did not arrive in time";
    case 431:
      return "request headers are too large";
    default:
      return "request refused (status " + std::to_string(status) + ")";
  }
}

}  // namespace app
