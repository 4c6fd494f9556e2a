// GET /api/model and GET /api/usage/<session_id>.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"

#include <httplib.h>

namespace app {

void register_model_routes(RouteTable& server, Service& service) {
  server.Get("/api/model", [&service](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, service.discovery.report());
  });
  server.Get(R"(/api/usage/([^/]*))",
             [&service](const httplib::Request& req, httplib::Response& res) {
               const Session* session = service.sessions.find(req.matches[1].str());
               if (session == nullptr) {
                 send_error(res, 404, UNKNOWN_SESSION);
                 return;
               }
               send_json(res, 200, session->usage.counts());
             });
}

}  // namespace app
