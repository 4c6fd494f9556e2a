/*
 * Builds the server aimed at a fake model of its own. This works because model is declared, and so
 * constructed, before server.
 */
#include "support/served_session.h"

#include <utility>

namespace testing_support {

namespace {

TestServerOptions aimed_at(TestServerOptions options, const FakeModelServer& model) {
  options.model_base_url = model.base_url();
  return options;
}

}  // namespace

ServedSession::ServedSession(TestServerOptions options)
    : server(aimed_at(std::move(options), model)), id(server.create_session()) {}

}  // namespace testing_support
