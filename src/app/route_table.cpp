/*
 * Wraps every handler so that the admission check runs first, then hands it to httplib; the
 * fallback is wrapped too, so unmatched requests pass admission before their 404.
 */
#include "app/route_table.h"

#include "app/json_io.h"

#include <httplib.h>

namespace app {

RouteTable::RouteTable(httplib::Server& server, Admit admit)
    : m_server(server), m_admit(std::move(admit)) {}

RouteTable::Handler RouteTable::admitted(Handler handler) const {
  // Captures a copy of the admission check, so the handler does not depend on this RouteTable
  // outliving it.
  return [admit = m_admit, handler = std::move(handler)](const httplib::Request& req,
                                                         httplib::Response& res) {
    if (admit(req, res)) {
      handler(req, res);
    }
  };
}

RouteTable& RouteTable::Get(const std::string& pattern, Handler handler) {
  m_server.Get(pattern, admitted(std::move(handler)));
  return *this;
}

RouteTable& RouteTable::Post(const std::string& pattern, Handler handler) {
  m_server.Post(pattern, admitted(std::move(handler)));
  return *this;
}

void RouteTable::add_fallback() {
  const Handler not_found = admitted(
      [](const httplib::Request&, httplib::Response& res) { send_error(res, 404, "Not found"); });
  // Matches any path; added last, it is tried only after every earlier route missed.
  const std::string any = ".*";
  m_server.Get(any, not_found);
  m_server.Post(any, not_found);
  m_server.Put(any, not_found);
  m_server.Patch(any, not_found);
  m_server.Delete(any, not_found);
  m_server.Options(any, not_found);
}

}  // namespace app
