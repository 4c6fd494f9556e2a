// study-assistant: fixes the program's constants and starts it.

#include "app/resources.h"
#include "app/service.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

int main() {
  app::RunConfig config;
  config.host = "127.0.0.1";
  config.port = app::PORT;
  config.model_base_url = "http://127.0.0.1:1234/v1";
  // The one setting: the model server's API key, by the convention of OpenAI-compatible clients.
  const char* key = std::getenv("OPENAI_API_KEY");  // NOLINT(concurrency-mt-unsafe)
  config.api_key = key == nullptr ? "" : key;
  config.static_dir = app::resource_path("static");
  config.launch_dir = std::filesystem::current_path();
  config.open_browser = true;
  config.console = &std::cout;
  return app::run(config);
}
