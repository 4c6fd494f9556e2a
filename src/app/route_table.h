#pragma once

// The route table of the HTTP front: every route runs behind the front's admission checks.

#include <functional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace app {

// The routes of the HTTP front: every handler added here runs only after `admit` has passed the
// request, which happens once httplib has read the request's whole body. The methods are named
// after httplib's own so that routes read the same.
class RouteTable {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Returns true to run the route; false after writing its own refusal into the response.
  using Admit = std::function<bool(const httplib::Request&, httplib::Response&)>;

  RouteTable(httplib::Server& server, Admit admit);

  // Adds a handler for GET (and HEAD) or POST requests whose path matches the regular
  // expression `pattern`. Patterns are tried in the order added.
  RouteTable& Get(const std::string& pattern, Handler handler);
  RouteTable& Post(const std::string& pattern, Handler handler);
  // Answers every request no route matched, whatever its method, with 404 {"error": "Not
  // found"}; add last.
  void add_fallback();

 private:
  Handler admitted(Handler handler) const;

  httplib::Server& m_server;
  Admit m_admit;
};

}  // namespace app
