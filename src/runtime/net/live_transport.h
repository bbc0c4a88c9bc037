// The seam between the fetch step and the network: a fetch of a declared endpoint that neither a
// recording nor a mock answers goes to the run's LiveTransport. The run context owns it, so a
// run without one (or a test with a scripted one) needs no network at all.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/net/endpoint_config.h"
#include "runtime/net/http_outcome.h"
#include "runtime/net/task.h"

namespace quarn::runtime {

class LiveTransport {
 public:
  virtual ~LiveTransport() = default;

  // Sends one request to `endpoint` and yields its outcome: `method` in upper case, `path` the
  // already encoded path ("/" for the root), `params` the query parameters as (name, plain text)
  // pairs in source order, `json_body` the request body's JSON text when there is one,
  // `headers` the fetch's own request headers as (name, value) pairs in source order, values
  // already checked for control characters (they may hold credentials: never show them). The
  // endpoint's settings belong to the run context and outlive the request.
  virtual Task<HttpOutcome> send(const EndpointSettings& endpoint, std::string method,
                                 std::string path,
                                 std::vector<std::pair<std::string, std::string>> params,
                                 std::optional<std::string> json_body,
                                 std::vector<std::pair<std::string, std::string>> headers) = 0;

  // Reads what the settings of `endpoint` take from the environment, once, before the run's
  // first statement: a failure message (naming the endpoint and the variable) ends the run at
  // once. A transport whose endpoints need nothing from the environment keeps the default.
  virtual std::optional<std::string> prepare(const EndpointSettings& endpoint) {
    (void)endpoint;
    return std::nullopt;
  }
};

}  // namespace quarn::runtime
