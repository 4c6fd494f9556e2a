// GET /api/model.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"

#include <httplib.h>

namespace app {

void register_model_route(RouteTable& server, const Service& service) {
  server.Get("/api/model", [&service](const httplib::Request&, httplib::Response& res) {
    send_json(
        res, 200,
        text::Json{{"base_url", service.client.base_url()}, {"model", tool_execution::MODEL}});
  });
}

}  // namespace app
