// The live transport of a real run: fetches that no recording or mock answers go over HTTP
// through the run's one HttpClient (connection pool, response cache) on the event loop.
#pragma once

#include <memory>

#include "runtime/net/live_transport.h"

namespace quarn::runtime {

// A transport with a fresh client for one run: the system's CA store, or the PEM bundle named
// by SSL_CERT_FILE, read now.
std::shared_ptr<LiveTransport> make_http_transport();

}  // namespace quarn::runtime
