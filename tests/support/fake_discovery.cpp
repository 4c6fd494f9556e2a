/*
 * Builds the JSON replies that each kind of model server gives on its discovery routes and serves
 * them from one FakeDiscovery guarded by a mutex. add_to registers a GET handler per route and a
 * POST that replaces the settings through discovery_from_json and set. Every GET goes through
 * answer, which counts the request, may hold it until stop, copies the settings under the lock and
 * builds the reply outside it. models_reply covers /v1/models and own_reply the kind's own routes.
 * A null reply from either becomes a 404.
 */
#include "support/fake_discovery.h"

namespace testing_support {

namespace {

using text::Json;

// Each kind's GET /v1/models entry for one id.
Json listed_model(const FakeDiscovery& fake, const std::string& id) {
  // Every kind shares this base entry. The branches below add only what that kind reports, and
  // vLLM's max_model_len follows context_window.
  Json entry{{"id", id}, {"object", "model"}, {"created", 1700000000}};
  if (fake.kind == "llama.cpp") {
    entry["owned_by"] = "llamacpp";
    entry["meta"] = {{"n_ctx_train", 131072}};
  } else if (fake.kind == "LM Studio") {
    entry["owned_by"] = "organization_owner";
  } else if (fake.kind == "Ollama") {
    entry["owned_by"] = "library";
  } else if (fake.kind == "vLLM") {
    entry["owned_by"] = "vllm";
    entry["max_model_len"] = fake.context_window;
  }
  return entry;
}

Json models_reply(const FakeDiscovery& fake) {
  Json reply{{"object", "list"}};
  Json data = Json::array();
  if (fake.kind == "llama.cpp") {
    // One model, under its alias or its file's path; the Ollama-style "models" list as well.
    const std::string& id = fake.alias.empty() ? fake.model_path : fake.alias;
    reply["models"] = Json::array({{{"name", id}, {"model", id}, {"type", "model"}}});
    data.push_back(listed_model(fake, id));
  } else {
    for (const std::string& id : fake.models) {
      data.push_back(listed_model(fake, id));
    }
  }
  reply["data"] = std::move(data);
  if (fake.padding_bytes > 0) {
    reply["padding"] = std::string(fake.padding_bytes, ' ');
  }
  return reply;
}

// The kind's own route, or null when the kind does not answer `route`.
Json own_reply(const FakeDiscovery& fake, const std::string& route) {
  // A model counts as loaded only when loaded is set and there is a first id. With an empty models
  // list, LM Studio and Ollama both report nothing loaded.
  const bool first_loaded = fake.loaded && !fake.models.empty();
  if (fake.kind == "llama.cpp" && route == "/props") {
    return Json{{"default_generation_settings",
                 {{"n_ctx", fake.context_window}, {"params", {{"n_predict", fake.n_predict}}}}},
                {"total_slots", 1},
                {"model_path", fake.model_path}};
  }
  if (fake.kind == "LM Studio" && route == "/api/v0/models") {
    Json data = Json::array();
    for (std::size_t i = 0; i < fake.models.size(); ++i) {
      // With context_window 8192, every entry reports a max_context_length of 32768, and only a
      // loaded first entry adds a loaded_context_length of 8192.
      Json entry{{"id", fake.models[i]},
                 {"object", "model"},
                 {"type", "llm"},
                 {"state", i == 0 && first_loaded ? "loaded" : "not-loaded"},
                 {"max_context_length", 4 * fake.context_window}};
      if (i == 0 && first_loaded) {
        entry["loaded_context_length"] = fake.context_window;
      }
      data.push_back(std::move(entry));
    }
    return Json{{"object", "list"}, {"data", std::move(data)}};
  }
  // When no model is loaded, /api/ps answers with an empty models array rather than a 404.
  if (fake.kind == "Ollama" && route == "/api/ps") {
    Json models = Json::array();
    if (first_loaded) {
      models.push_back({{"name", fake.models[0]},
                        {"model", fake.models[0]},
                        {"size", 3000000000LL},
                        {"context_length", fake.context_window}});
    }
    return Json{{"models", std::move(models)}};
  }
  return nullptr;
}

}  // namespace

// A missing key keeps the default. A key of the wrong type makes value throw Json::exception,
// which the POST handler turns into a 400.
FakeDiscovery discovery_from_json(const Json& json) {
  FakeDiscovery fake;
  fake.kind = json.value("kind", fake.kind);
  fake.models = json.value("models", fake.models);
  fake.context_window = json.value("context_window", fake.context_window);
  fake.loaded = json.value("loaded", fake.loaded);
  fake.hang = json.value("hang", fake.hang);
  fake.padding_bytes = json.value("padding_bytes", fake.padding_bytes);
  fake.model_path = json.value("model_path", fake.model_path);
  fake.alias = json.value("alias", fake.alias);
  fake.loading = json.value("loading", fake.loading);
  fake.n_predict = json.value("n_predict", fake.n_predict);
  return fake;
}

void FakeDiscoveryRoutes::add_to(httplib::Server& server) {
  // Each handler captures the route's literal pointer, which outlives the loop because string
  // literals have static storage.
  for (const char* route : {"/v1/models", "/props", "/api/v0/models", "/api/ps"}) {
    server.Get(route, [this, route](const httplib::Request&, httplib::Response& res) {
      answer(route, res);
    });
  }
  server.Post("/__fake/discovery", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, malformed JSON parses to a value that is not an object, so it gets the
    // same 400 as a non-object body.
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":"expected an object"})", "application/json");
      return;
    }
    // set replaces the whole FakeDiscovery, so members left out of the body go back to their
    // defaults instead of keeping earlier values.
    try {
      set(discovery_from_json(body));
    } catch (const Json::exception& error) {
      res.status = 400;
      res.set_content(text::dump_json(Json{{"error", error.what()}}), "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  });
}

void FakeDiscoveryRoutes::set(FakeDiscovery discovery) {
  const std::lock_guard lock(m_mutex);
  m_discovery = std::move(discovery);
}

std::size_t FakeDiscoveryRoutes::request_count() const {
  const std::lock_guard lock(m_mutex);
  return m_requests;
}

void FakeDiscoveryRoutes::stop() {
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  // m_stopping stays true after this, so the wait predicate of any later hanging request holds at
  // once.
  m_stopping_cv.notify_all();
}

void FakeDiscoveryRoutes::answer(const std::string& route, httplib::Response& res) {
  std::unique_lock lock(m_mutex);
  ++m_requests;
  // The wait releases the mutex while it blocks. After stop, the handler returns without setting a
  // status or content.
  if (m_discovery.hang) {
    m_stopping_cv.wait(lock, [this] { return m_stopping; });
    return;
  }
  // The copy lets the reply be built without the lock, so a concurrent set cannot change an answer
  // that is already under way.
  const FakeDiscovery fake = m_discovery;
  lock.unlock();
  // loading is checked before kind, so even "none" answers 503 while it is set.
  if (fake.loading) {
    res.status = 503;
    res.set_content(
        R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
        "application/json");
    return;
  }
  const Json reply = fake.kind == "none"     ? Json(nullptr)
                     : route == "/v1/models" ? models_reply(fake)
                                             : own_reply(fake, route);
  if (reply.is_null()) {
    res.status = 404;
    res.set_content(R"({"error":"Not found"})", "application/json");
    return;
  }
  res.set_content(text::dump_json(reply), "application/json");
}

}  // namespace testing_support
