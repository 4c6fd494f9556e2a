// GET /api/model, POST /api/model and GET /api/usage/<session_id>.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"

#include <httplib.h>

#include <algorithm>
#include <string>

namespace app {

namespace {

// The most served ids an error names.
constexpr std::size_t LISTED_IDS = 8;

// "a, b, c" of the first LISTED_IDS ids of `served`, and how many more.
std::string listed_ids(const text::Json& served) {
  std::string listed;
  std::size_t count = 0;
  for (const text::Json& id : served) {
    if (count++ < LISTED_IDS && id.is_string()) {
      listed += (listed.empty() ? "" : ", ") + id.get<std::string>();
    }
  }
  if (count > LISTED_IDS) {
    listed += " and " + std::to_string(count - LISTED_IDS) + " more";
  }
  return listed;
}

// POST /api/model {"model": "<id>"}: one of the served models (any name when the server lists
// none, or an empty list) asked for by every later request; answers the new GET /api/model state.
void answer_choice(Service& service, const httplib::Request& req, httplib::Response& res) {
  const RequestBody body = read_json_object(req.get_header_value("Content-Type"), req.body);
  if (body.error) {
    send_error(res, 400, *body.error);
    return;
  }
  const text::Json* model = member(body.object, "model");
  if (model == nullptr || !model->is_string() ||
      !model::is_model_name(model->get_ref<const std::string&>())) {
    send_error(res, 400, "model must be a model's name: a text without control characters");
    return;
  }
  const std::string& chosen = model->get_ref<const std::string&>();
  const text::Json report = service.discovery.report();
  const auto served = report.find("served_models");
  if (served != report.end() && served->is_array() && !served->empty() &&
      std::find(served->begin(), served->end(), *model) == served->end()) {
    send_error(
        res, 400,
        "The model server does not serve " + chosen + ". It serves: " + listed_ids(*served) + ".");
    return;
  }
  service.model->choose(chosen);
  send_json(res, 200, service.discovery.report());
}

}  // namespace

void register_model_routes(RouteTable& server, Service& service) {
  server.Get("/api/model", [&service](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, service.discovery.report());
  });
  server.Post("/api/model", [&service](const httplib::Request& req, httplib::Response& res) {
    answer_choice(service, req, res);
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
