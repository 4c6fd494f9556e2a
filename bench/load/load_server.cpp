// The program's server on an ephemeral loopback port, for load runs that must measure it as a
// process of its own:
//   load_server LAUNCH_DIR MODEL_BASE_URL
// Prints "port <n>" once it listens, "heap <bytes in use>" on each SIGUSR1, and serves until
// SIGINT or SIGTERM.

#include "app/service.h"

#include <csignal>
#include <iostream>
#include <malloc.h>
#include <sstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: load_server LAUNCH_DIR MODEL_BASE_URL\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // Blocked before any thread starts, then waited for on this thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  app::RunConfig config;
  config.port = 0;
  config.model_server.base_url = argv[2];
  config.launch_dir = argv[1];
  config.static_dir = config.launch_dir / "static";
  std::ostringstream console;  // "Serving on" only: the load never makes tool calls
  config.console = &console;
  app::Application application(config);
  if (!application.start(std::cerr)) {
    return 1;
  }
  std::thread server([&application] { application.serve(); });
  std::cout << "port " << application.port() << std::endl;
  int received = 0;
  while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
    const struct mallinfo2 info = ::mallinfo2();
    std::cout << "heap " << info.uordblks + info.hblkhd << std::endl;
  }
  application.stop();
  server.join();
  return 0;
}
