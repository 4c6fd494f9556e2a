#pragma once

// The in-process server talking to a fake model server of its own, with one session made: what
// most route tests start from.

#include "support/fake_model_server.h"
#include "support/test_server.h"

#include <string>

namespace testing_support {

struct ServedSession {
  // Starts the fake, then the server with `options` aimed at the fake (whatever
  // options.model_base_url says), and creates a session. Throws std::runtime_error when either
  // does not start.
  explicit ServedSession(TestServerOptions options = {});

  FakeModelServer model;
  TestServer server;
  std::string id;  // the session made at start
};

}  // namespace testing_support
