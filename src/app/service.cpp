#include "app/service.h"

#include "app/browser.h"
#include "app/http_front.h"
#include "app/resources.h"

#include <iostream>
#include <system_error>

namespace app {

namespace fs = std::filesystem;

Application::Application(RunConfig config) : m_config(std::move(config)) {}

Application::~Application() {
  stop();
}

bool Application::start(std::ostream& error_out) {
  std::ostream& console = m_config.console != nullptr ? *m_config.console : std::cout;
  std::error_code error;
  // 1. The knowledge base: resolved now, created by the first save.
  fs::path kb_dir = resolve_data_dir(m_config.launch_dir, "my_knowledge_base", error);
  if (error) {
    error_out << "Cannot resolve the knowledge base folder under " << m_config.launch_dir.string()
              << ": " << error.message() << '\n';
    return false;
  }
  tool::ToolCatalogue catalogue = tool::make_tool_catalogue(kb_dir);
  // 2. The context folder, created with its parents.
  fs::path context_dir = resolve_data_dir(m_config.launch_dir, "context_files", error);
  if (!error) {
    fs::create_directories(context_dir, error);
  }
  if (error || !fs::is_directory(context_dir)) {
    error_out
        << "Cannot create the context folder "
        << (context_dir.empty() ? m_config.launch_dir / "context_files" : context_dir).string()
        << ": " << (error ? error.message() : "a file of that name is in the way") << '\n';
    return false;
  }
  // 3 and 4. The session store, the model client and the look at the model server (which asks
  // nothing until GET /api/model does).
  // Service holds mutexes, so it is built in place by aggregate initialisation, which
  // make_unique cannot do.
  std::filesystem::path search_dir = context_dir;
  auto model_choice = std::make_shared<model::ModelChoice>(m_config.model_server.model);
  // NOLINTNEXTLINE(modernize-make-unique)
  m_service.reset(
      new Service{std::move(kb_dir),
                  std::move(catalogue),
                  std::move(context_dir),
                  m_config.context_limits,
                  {},
                  model::ChatClient(m_config.model_server, model_choice),
                  model::ModelDiscovery(m_config.model_server, model_choice),
                  text::Console(console),
                  model::TokenCounter(m_config.model_server, model_choice),
                  m_config.notes_time_limit,
                  FolderSearch(std::move(search_dir), {m_config.context_limits.file_bytes, {}}),
                  model_choice,
                  {}});
  // 5. The HTTP front, bound now so that a taken port is reported before anything else starts.
  m_front = std::make_unique<HttpFront>(*m_service, m_config);
  m_port = m_front->bind(m_config.host, m_config.port);
  if (m_port < 0) {
    error_out << "Cannot listen on " << m_config.host << ":" << m_config.port
              << ": the port is already in use (is another copy of study-assistant running?)\n";
    return false;
  }
  // 6. The browser timer, then listening.
  const std::string url = "http://" + m_config.host + ":" + std::to_string(m_port) + "/";
  if (m_config.open_browser) {
    open_browser_later(url, std::chrono::seconds(1));
  }
  m_service->console.write_line("Serving on " + url);
  return true;
}

void Application::serve() {
  if (m_front) {
    m_front->listen();
  }
}

void Application::stop() {
  if (m_front) {
    m_front->stop();
  }
  if (m_service) {
    m_service->live_turns.stop();
  }
}

int run(const RunConfig& config) {
  Application application(config);
  if (!application.start(std::cerr)) {
    return 1;
  }
  application.serve();
  return 0;
}

}  // namespace app
