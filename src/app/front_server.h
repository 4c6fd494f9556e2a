#pragma once

// The connection server of the HTTP front: httplib's server with every connection served by the
// front itself, on a thread of its own, through a stream that applies the admission rules
// (admission.h) to the connection's bytes. front_server.cpp is the one file built on httplib's
// internals; it lists what it relies on at its top.

#include "app/admission.h"

#include <cstddef>
#include <memory>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace app {

// Owns the httplib server. Every connection is served on its own thread, so a chat turn that
// waits minutes on the model never delays another request; `max_connections` bounds how many
// are served at once. A connection is served only when the process on its other end runs as
// ConnectionLimits::served_uid; the framing checks run as soon as a head is read, and a
// connection is kept only after a request that reached its route and whose body was read to its
// last byte.
class FrontServer {
 public:
  FrontServer(std::size_t max_connections, const ConnectionLimits& limits);
  ~FrontServer();
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;

  // The httplib server, for its public settings, its routes, binding and listening.
  httplib::Server& http();
  // Stops listening and closes every connection that is not serving a request. Safe from any
  // thread.
  void stop();

 private:
  class Server;
  std::unique_ptr<Server> m_server;
};

// The checks every route runs behind (admit_request), on the request's thread once httplib has
// read its body, for a server bound to `port`: the connection's body deadline ends with them.
// Returns false after writing the refusal.
bool admit_to_route(const httplib::Request& req, httplib::Response& res, int port);

// For a route that streams its reply, called on its request's thread: returns the socket of
// the connection being served, so that the route can watch it for the client going away (it
// must neither read, write nor close it), and lets stopping the server shut that connection
// down. Returns -1 when the calling thread serves no connection.
int begin_streaming_reply();

}  // namespace app
