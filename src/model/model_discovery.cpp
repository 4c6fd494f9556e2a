#include "model/model_discovery.h"

#include "model/model_connection.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace model {

namespace {

using Clock = std::chrono::steady_clock;
using text::Json;

// A window is a positive number of tokens that fits the page's numbers; anything else is none.
Json window_value(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) {
    return nullptr;
  }
  const auto tokens = value->get<std::int64_t>();
  return tokens > 0 && tokens <= std::numeric_limits<std::int32_t>::max() ? Json(tokens)
                                                                          : Json(nullptr);
}

const Json* member_of(const Json& object, const char* name) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool text_equals(const Json* value, const std::string& expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The entries of a list member (`data` or `models`) that are objects; empty when there is none.
std::vector<const Json*> entries_of(const Json& body, const char* list) {
  std::vector<const Json*> out;
  const Json* items = member_of(body, list);
  if (items != nullptr && items->is_array()) {
    for (const Json& item : *items) {
      if (item.is_object()) {
        out.push_back(&item);
      }
    }
  }
  return out;
}

// The first entry whose `key` is the model's name.
const Json* entry_named(const std::vector<const Json*>& entries, const char* key,
                        const std::string& model) {
  for (const Json* entry : entries) {
    if (text_equals(member_of(*entry, key), model)) {
      return entry;
    }
  }
  return nullptr;
}

Json unknown_look(const std::string& base_url, const std::string& model, bool reachable) {
  return Json{{"base_url", base_url},     {"model", model},          {"reachable", reachable},
              {"served_models", nullptr}, {"model_served", nullptr}, {"context_window", nullptr},
              {"server", nullptr}};
}

// What <base>/models lists: the ids, and whether the model is among them. Nothing when the
// server lists no models.
void read_listing(const Json& body, const std::vector<const Json*>& listing,
                  const std::string& model, Json& look) {
  if (member_of(body, "data") == nullptr || !member_of(body, "data")->is_array()) {
    return;
  }
  Json ids = Json::array();
  for (const Json* entry : listing) {
    const Json* id = member_of(*entry, "id");
    if (id != nullptr && id->is_string()) {
      ids.push_back(*id);
    }
  }
  look["model_served"] = entry_named(listing, "id", model) != nullptr;
  look["served_models"] = std::move(ids);
}

// vLLM says who it is in every entry of the listing and gives the window right there.
bool read_vllm(const std::vector<const Json*>& listing, const std::string& model, Json& look) {
  for (const Json* entry : listing) {
    if (text_equals(member_of(*entry, "owned_by"), "vllm")) {
      const Json* listed_model = entry_named(listing, "id", model);
      look["server"] = "vLLM";
      look["context_window"] = listed_model == nullptr
                                   ? Json(nullptr)
                                   : window_value(member_of(*listed_model, "max_model_len"));
      return true;
    }
  }
  return false;
}

// The most tokens llama.cpp writes for a reply when the request sets no limit (`n_predict`: in
// `params` since 2025, beside `n_ctx` before), as a reply limit; none for -1 (no limit).
Json llama_cpp_reply_limit(const Json& settings) {
  const Json* params = member_of(settings, "params");
  const Json* n_predict = member_of(params != nullptr ? *params : settings, "n_predict");
  if (n_predict == nullptr) {
    n_predict = member_of(settings, "n_predict");
  }
  return window_value(n_predict);
}

// llama.cpp's /props: the window of one slot and, serving one model, which it does whatever name
// is asked for, the file it serves.
bool read_llama_cpp(const Json& props, const std::vector<const Json*>& listing, Json& look) {
  const Json* settings = member_of(props, "default_generation_settings");
  if (settings == nullptr || !settings->is_object()) {
    return false;
  }
  look["server"] = LLAMA_CPP_SERVER;
  look["context_window"] = window_value(member_of(*settings, "n_ctx"));
  if (Json limit = llama_cpp_reply_limit(*settings); !limit.is_null()) {
    look["max_reply_tokens"] = std::move(limit);
  }
  const Json* path = member_of(props, "model_path");
  if (listing.size() == 1 && path != nullptr && path->is_string() && !path->empty()) {
    look["model_file"] = *path;
  }
  return true;
}

// LM Studio's /api/v0/models: the window of the model while it is loaded.
bool read_lm_studio(const Json& studio, const std::string& model, Json& look) {
  if (member_of(studio, "data") == nullptr || !member_of(studio, "data")->is_array()) {
    return false;
  }
  look["server"] = "LM Studio";
  const Json* entry = entry_named(entries_of(studio, "data"), "id", model);
  if (entry != nullptr && text_equals(member_of(*entry, "state"), "loaded")) {
    look["context_window"] = window_value(member_of(*entry, "loaded_context_length"));
  }
  return true;
}

// Ollama's /api/ps: the window of the model when it is loaded.
void read_ollama(const Json& running, const std::string& model, Json& look) {
  if (member_of(running, "models") == nullptr || !member_of(running, "models")->is_array()) {
    return;
  }
  look["server"] = "Ollama";
  const std::vector<const Json*> loaded = entries_of(running, "models");
  const Json* entry = entry_named(loaded, "name", model);
  if (entry == nullptr) {
    entry = entry_named(loaded, "model", model);
  }
  if (entry != nullptr) {
    look["context_window"] = window_value(member_of(*entry, "context_length"));
  }
}

// What one GET received: the body within the limit, or a refusal.
struct Receipt {
  std::string body;
  bool refused = false;  // the reply was compressed or larger than the limit
};

// A GET of `path` whose reply lands in `receipt`, at most `limit` bytes of it.
httplib::Request bounded_get(const std::string& path, httplib::Headers headers, std::size_t limit,
                             Receipt& receipt) {
  httplib::Request request;
  request.method = "GET";
  request.path = path;
  request.headers = std::move(headers);
  request.response_handler = [&receipt](const httplib::Response& head) {
    receipt.refused = model::is_encoded(head);
    return !receipt.refused;
  };
  request.content_receiver = [&receipt, limit](const char* data, std::size_t size, std::uint64_t,
                                               std::uint64_t) {
    receipt.refused = size > limit - receipt.body.size();
    if (!receipt.refused) {
      receipt.body.append(data, size);
    }
    return !receipt.refused;
  };
  return request;
}

}  // namespace

struct ModelDiscovery::Fetched {
  enum class Outcome { Answered, Unreachable, NoAnswer };
  Outcome outcome = Outcome::NoAnswer;
  // The server answered 503: it is there but not ready (llama.cpp while it loads the model).
  bool unavailable = false;
  // A 2xx reply's body when it is a JSON object; null for anything else.
  Json body;
};

namespace {

// Whether a look is taken again at the next report() however recent it is: the server cannot
// be reached, or said it is not ready yet, and may be back any moment.
bool worth_retaking(const Json& look) {
  return !look.value("reachable", false) || look.value("unavailable", false);
}

// A look taken for another model, told as well as it can be for `model`: whether its list holds
// it, and no window, which may be that of the other model.
Json look_for_other_model(Json look, const std::string& model) {
  look["model"] = model;
  look["context_window"] = nullptr;
  const Json* served = member_of(look, "served_models");
  if (served != nullptr && served->is_array()) {
    look["model_served"] = std::find(served->begin(), served->end(), Json(model)) != served->end();
  }
  return look;
}

}  // namespace

ModelDiscovery::ModelDiscovery(const ServerSettings& server,
                               std::shared_ptr<const ModelChoice> choice)
    : m_base_url(server.base_url),
      m_choice(choice != nullptr ? std::move(choice)
                                 : std::make_shared<const ModelChoice>(server.model)),
      m_authorization(bearer_authorization(server.api_key)),
      m_base(split_base_url(server.base_url)),
      m_limits(server.discovery),
      m_thread([this] { run(); }) {
  const ModelChoice::Current asked = m_choice->current();
  const std::lock_guard lock(m_mutex);
  m_latest = unknown_look(m_base_url, asked.model, false);
  m_latest_choices = asked.choices;
}

ModelDiscovery::~ModelDiscovery() {
  std::unique_lock lock(m_mutex);
  m_stopping = true;
  m_wake.notify_all();
  // A request may be waiting on a silent server: shut its socket until the look gives up (a
  // socket not yet open is out of reach, hence the repeats). No new request starts once
  // stopping is set.
  while (m_client != nullptr) {
    m_client->stop();
    m_done.wait_for(lock, std::chrono::milliseconds(20));
  }
  lock.unlock();
  m_thread.join();
}

Json ModelDiscovery::report() {
  const ModelChoice::Current asked = m_choice->current();
  std::unique_lock lock(m_mutex);
  if (m_have_look && m_latest_choices == asked.choices && !worth_retaking(m_latest) &&
      Clock::now() - m_latest_at < m_limits.fresh_for) {
    return m_latest;
  }
  const unsigned long looks = m_looks;
  m_wanted = true;
  m_wake.notify_all();
  m_done.wait_for(lock, m_limits.answer_within, [this, looks, &asked] {
    return (m_looks != looks && m_latest_choices == asked.choices) || m_stopping;
  });
  return m_latest_choices == asked.choices ? m_latest : look_for_other_model(m_latest, asked.model);
}

bool ModelDiscovery::found_llama_cpp() {
  const std::lock_guard lock(m_mutex);
  return m_latest.value("server", Json()) == LLAMA_CPP_SERVER;
}

void ModelDiscovery::run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_wanted || m_stopping; });
    if (m_stopping) {
      return;
    }
    m_wanted = false;
    const Json previous = m_latest;
    lock.unlock();
    // Read at the start: a model chosen during the look makes its result one for an earlier
    // choice, which report() does not wait for.
    const ModelChoice::Current asked = m_choice->current();
    Json next = look(previous, asked.model);
    lock.lock();
    m_latest = std::move(next);
    m_latest_choices = asked.choices;
    m_latest_at = Clock::now();
    m_have_look = true;
    ++m_looks;
    m_done.notify_all();
  }
}

ModelDiscovery::Fetched ModelDiscovery::fetch(const std::string& path) {
  // Replies are small JSON; a compressed one is not inflated but refused.
  httplib::Client http =
      model::bounded_client(m_base.origin, {m_limits.connect_timeout, m_limits.read_timeout});
  {
    const std::lock_guard lock(m_mutex);
    if (m_stopping) {
      return {};
    }
    m_client = &http;
  }
  httplib::Headers headers{{"Accept", "application/json"}, {"Accept-Encoding", "identity"}};
  // The key is the base URL's: a route outside its path (the server's root under a proxy's
  // path) never sees it.
  if (model::sends_key_to(path, m_base)) {
    headers.emplace("Authorization", m_authorization);
  }
  Receipt receipt;
  httplib::Request request =
      bounded_get(path, std::move(headers), m_limits.max_reply_bytes, receipt);
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  const bool answered = http.send(request, response, error);
  {
    const std::lock_guard lock(m_mutex);
    m_client = nullptr;
    m_done.notify_all();
  }
  Fetched fetched;
  if (receipt.refused) {
    // An answer too large or compressed: the server is there, and this source tells nothing.
    fetched.outcome = Fetched::Outcome::Answered;
    return fetched;
  }
  if (!answered) {
    const bool unreachable =
        error == httplib::Error::Connection || error == httplib::Error::ConnectionTimeout;
    fetched.outcome = unreachable ? Fetched::Outcome::Unreachable : Fetched::Outcome::NoAnswer;
    return fetched;
  }
  fetched.outcome = Fetched::Outcome::Answered;
  fetched.unavailable = response.status == 503;
  if (response.status >= 200 && response.status < 300) {
    Json parsed = Json::parse(receipt.body, nullptr, false);
    if (parsed.is_object()) {
      fetched.body = std::move(parsed);
    }
  }
  return fetched;
}

Json ModelDiscovery::look(const Json& previous, const std::string& model) {
  bool unavailable = false;
  Json look = look_at_sources(previous, model, unavailable);
  if (unavailable) {
    look["unavailable"] = true;
  }
  return look;
}

Json ModelDiscovery::look_at_sources(const Json& previous, const std::string& model,
                                     bool& unavailable) {
  const auto fetch = [this, &unavailable](const std::string& path) {
    Fetched fetched = this->fetch(path);
    unavailable = unavailable || fetched.unavailable;
    return fetched;
  };
  const Fetched listed = fetch(m_base.path + "/models");
  if (listed.outcome == Fetched::Outcome::Unreachable) {
    return unknown_look(m_base_url, model, false);
  }
  if (listed.outcome == Fetched::Outcome::NoAnswer) {
    // Something listens but is too busy or too broken to answer now: what was learnt before
    // still holds.
    // A look for another model is told for this one as well as it can be.
    Json kept = previous.value("reachable", false) ? look_for_other_model(previous, model)
                                                   : unknown_look(m_base_url, model, true);
    if (previous.value("model", "") == model) {
      kept["context_window"] = previous["context_window"];
    }
    kept["reachable"] = true;
    kept.erase("unavailable");
    return kept;
  }
  Json look = unknown_look(m_base_url, model, true);
  const std::vector<const Json*> listing = entries_of(listed.body, "data");
  read_listing(listed.body, listing, model, look);
  if (read_vllm(listing, model, look) || !model::root_routes_apply(m_base)) {
    return look;
  }
  if (read_llama_cpp(fetch("/props").body, listing, look) ||
      read_lm_studio(fetch("/api/v0/models").body, model, look)) {
    return look;
  }
  read_ollama(fetch("/api/ps").body, model, look);
  return look;
}

}  // namespace model
