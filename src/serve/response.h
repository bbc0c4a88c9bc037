// Responses of a served program: what a route's outcome answers (status, headers, JSON body),
// and the bytes of one HTTP/1.1 response as the connection writes them, gzip-compressed when
// the client accepts it. Framing headers (Content-Length, Connection, Content-Encoding) are
// always ours; a route's own headers can never set them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/run.h"
#include "serve/router.h"

namespace quarn::serve {

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the framing ones
  std::string body;
  // The full text of a run-time failure behind this response: for the log, never sent.
  std::string failure;
};

// A JSON error answer `{"error": kind, "message": message}`, with "request_id" when
// `request_id` is not empty.
HttpResponse error_response(int status, std::string_view kind, std::string_view message,
                            std::string_view request_id = {});

// What the route outcome `outcome` (its plan's returns wrapped under `markers`) answers:
// `return v` or `Ok(v)` 200 with v as JSON, an `Err` the status of its kind with a JSON error
// body, a `Response { status, headers, body }` record just that, no `return` 204, and a
// run-time failure 502 (a failed upstream request) or 500 with a short message naming
// `request_id`, the full text in `failure`.
HttpResponse route_response(runtime::BlockOutcome outcome, const ReturnMarkers& markers,
                            std::string_view request_id);

// The status an error of `kind` answers with; `from_upstream`: it came from an upstream
// response or transfer.
int error_status(std::string_view kind, bool from_upstream);

// Whether an Accept-Encoding value `accept_encoding` admits gzip.
bool accepts_gzip(std::string_view accept_encoding);

struct WriteOptions {
  bool head = false;                 // a HEAD request: the header as for GET, no body
  bool keep_alive = true;            // false: announce `Connection: close`
  bool announce_keep_alive = false;  // say `Connection: keep-alive` (to HTTP/1.0 clients)
  bool gzip = false;                 // the client accepts gzip
  std::string_view request_id = {};
};

// The bytes of `response` on the wire.
std::string serialize_response(const HttpResponse& response, const WriteOptions& options);

}  // namespace quarn::serve
