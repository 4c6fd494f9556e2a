// The fake model server as a program, for tests that run the real binary:
//   fake_model [port]        (default 1234)
// Script it with POST /__fake/script and release held replies with POST /__fake/release; see
// tests/support/fake_model_server.h.

#include "support/fake_model_server.h"

#include <csignal>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 1234;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Block the signals before any thread starts, then wait for one on this thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    testing_support::FakeModelServer server(port);
    std::cout << "fake model server on " << server.base_url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
  return 0;
}
