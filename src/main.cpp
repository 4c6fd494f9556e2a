// study-assistant: fixes the program's constants and starts it.

#include "app/resources.h"
#include "app/service.h"
#include "app/settings.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

int main() {
  app::RunConfig config;
  config.host = "127.0.0.1";
  config.port = app::PORT;
  // The model server, the model and the API key, from the environment (read before any thread
  // starts).
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (!app::apply_model_settings(
          config, [](const char* name) { return std::getenv(name); }, std::cerr)) {
    return 1;
  }
  config.static_dir = app::resource_path("static");
  config.launch_dir = std::filesystem::current_path();
  config.open_browser = true;
  config.console = &std::cout;
  return app::run(config);
}
