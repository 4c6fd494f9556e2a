#pragma once

// How every request to the model server is sent: the chat exchanges, the token counts and the
// look at what the server holds each open one connection of their own through bounded_client,
// with their own time limits.

#include <chrono>
#include <string>
#include <string_view>

// The .cpp files that open connections include <httplib.h> themselves: it stays out of every
// file that includes this header.
namespace httplib {
class Client;
struct Response;
}  // namespace httplib

namespace model {

// A base URL such as "http://127.0.0.1:1234/v1/" taken apart.
struct BaseUrl {
  std::string origin;  // scheme://host[:port], e.g. "http://127.0.0.1:1234"
  std::string path;    // the rest without trailing '/', e.g. "/v1"; empty for none
};

// Splits `base_url` at the first '/' after the scheme's "://". Never throws but std::bad_alloc;
// safe from any thread.
BaseUrl split_base_url(const std::string& base_url);

// True when the server's root routes (llama.cpp's /props and /tokenize, LM Studio's
// /api/v0/models, Ollama's /api/ps) belong to the server the base URL names: its path is "/v1"
// or empty. Under any other path (a proxy's "/tenant-a/v1") the root is someone else's.
bool root_routes_apply(const BaseUrl& base);

// True when the API key may go to `path`: a path at or below the base URL's, or any path of a
// server whose root routes are its own (see root_routes_apply). Under a proxy's path the key
// stays below that path.
bool sends_key_to(std::string_view path, const BaseUrl& base);

// The Authorization header's value for `api_key`: "Bearer " and the key, or PLACEHOLDER_API_KEY
// when the key is empty. Every request that carries the key carries this.
std::string bearer_authorization(std::string_view api_key);

// The time limits of one connection.
struct ConnectionLimits {
  // The longest wait for the connection to open.
  std::chrono::milliseconds connect;
  // The longest wait for the next byte of the reply, and for each write of the request.
  std::chrono::milliseconds read_write;
};

// A client for one request to `origin` within `limits`: no keep-alive (each request opens its
// own connection, so requests on different threads never wait for each other), the head and
// body sent without waiting for an acknowledgement in between, and replies never decompressed
// (httplib would inflate them without bound; callers refuse them, see is_encoded). Safe from
// any thread; the client itself serves one thread, though its stop() may be called from
// another.
httplib::Client bounded_client(const std::string& origin, const ConnectionLimits& limits);

// True when the reply's head declares a Content-Encoding other than identity: a compressed
// reply, which is refused rather than inflated.
bool is_encoded(const httplib::Response& head);

}  // namespace model
