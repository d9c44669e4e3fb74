// The realtime HTTP endpoints over server-sent events.
//
//   GET  /api/realtime   opens an event stream. Its first event is "connect" with the data
//                        {"clientId": "..."}; then one event per message, named by its topic,
//                        with the message's JSON as data; comments keep the connection alive.
//   POST /api/realtime   {"clientId": "...", "subscriptions": ["topic", ...]} replaces the
//                        client's subscriptions and answers 204. The request must carry the
//                        same authentication as the one that connected (else 403); an unknown
//                        client is a 404.
//
// A stream holds no worker thread: the handler returns as soon as the stream is open and every
// write is queued on the HTTP server's I/O threads.
#pragma once

#include <functional>
#include <optional>

#include "framework/http/router.h"
#include "framework/realtime/broker.h"

namespace tallowfen::framework::realtime {

// Who the request is authenticated as (nullopt: a guest). Given by the auth package.
using AuthResolver = std::function<std::optional<AuthIdentity>(http::Event& event)>;

struct RouteOptions {
  // Bytes a client may have queued and unsent before it counts as unable to keep up (and is
  // dropped).
  size_t client_buffer_limit = 1 << 20;
};

void RegisterRoutes(http::RouterGroup& router, Broker& broker, AuthResolver auth_resolver,
                    RouteOptions options = {});

}  // namespace tallowfen::framework::realtime
