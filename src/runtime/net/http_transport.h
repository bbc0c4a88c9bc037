// The live HTTP transport behind a `fetch`: one request to a declared endpoint becomes exactly
// one outcome, the decoded response body or an ErrorValue naming what went wrong. It owns the
// run's HttpClient (client settings plus the response cache), the request algorithm with its
// retries and backoff, the status classification and the decoding of bodies. Transfers run on
// the event loop's multi handle, so every request of a wave is in flight at once over pooled
// (and, for HTTPS with HTTP/2, multiplexed) connections, and reuse the client's idle curl handles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/eval/error_kinds.h"
#include "runtime/eval/value.h"
#include "runtime/net/endpoint_config.h"
#include "runtime/net/http_outcome.h"
#include "runtime/net/response_cache.h"
#include "runtime/net/task.h"
#include "runtime/net/url_builder.h"

namespace quarn::runtime {

// The payload a "RateLimit" error carries: a fixed wait hint, no response header is read.
inline constexpr std::int64_t kRateLimitPayload = 1000;

// The text sent as User-Agent with every request.
inline constexpr std::string_view kUserAgent = "quarn/0.1";

// How many redirects one attempt follows before it fails.
inline constexpr int kMaxRedirects = 10;

// The idle curl handles of a client's finished exchanges (defined by the transport).
class EasyPool;
// The idle connections of the transport's own HTTP/1.1 client (http1_client.h).
class Http1Pool;

// The run's HTTP client: fixed settings read once when it is built, the response cache and the
// curl handles of finished exchanges, kept for the next ones. Shared read-only by every fetch of
// the run; the cache and the pool lock themselves.
class HttpClient {
 public:
  // `ca_bundle`: PEM text of the certificates to trust instead of the system store (empty:
  // the system store); `ca_bundle_path`: the file it came from, handed to the TLS layer
  // instead when the file could not be read, so that HTTPS requests fail with its error.
  HttpClient(std::shared_ptr<const std::string> ca_bundle, std::string ca_bundle_path);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& ca_bundle() const { return *ca_bundle_; }
  const std::string& ca_bundle_path() const { return ca_bundle_path_; }
  ResponseCache& cache() const { return cache_; }
  EasyPool& easy_pool() const { return *easy_pool_; }
  Http1Pool& http1_pool() const { return *http1_pool_; }
  // Whether a proxy variable that may apply to plain http was set when the client was made
  // (the environment of a run stays as it was when the run began).
  bool http_proxy_set() const { return http_proxy_set_; }

 private:
  std::shared_ptr<const std::string> ca_bundle_;  // never null
  std::string ca_bundle_path_;
  bool http_proxy_set_;
  mutable ResponseCache cache_;            // internally locked
  std::unique_ptr<EasyPool> easy_pool_;    // internally locked
  std::unique_ptr<Http1Pool> http1_pool_;  // internally locked
};

// A client for one run with an empty cache. Trusts the PEM bundle that find_ca_bundle picks
// (SSL_CERT_FILE, else the system bundle, else certifi's), as it is now.
std::shared_ptr<const HttpClient> build_client();

// Request headers as (name, value) pairs in the order they are sent.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Performs one request to `endpoint` and yields its outcome; never fails otherwise (an
// exception escapes only for an internal fault such as memory exhaustion). Must run as a task
// of a running EventLoop. `client` is shared with the run (an aliasing shared_ptr into the run
// context serves); `method` is upper case ("GET", "POST", ...); `path` begins with "/" and is
// already percent-encoded; `params` are the unencoded query pairs in source order; `json_body`
// is compact JSON text sent with Content-Type: application/json; `headers` are the fetch's own
// request headers, sent while the exchange stays on the endpoint's origin (a redirect elsewhere
// leaves them behind, as it does credentials) and winning over any header of the same name
// that quarn would send itself. Two requests that differ in a header never share a cached
// response.
//
// `endpoint` has had its environment read (read_endpoint_environment); `request_headers` are
// the request's own headers, merged over the endpoint's by merge_headers.
//
// GET and HEAD read from and fill the cache when the endpoint has a `cache_ttl_ms`, and are
// retried on 429, 5xx and transport failures up to `retries` times after backoff delays that
// suspend only this task. Redirects are followed (at most kMaxRedirects, http and https only);
// credentials and extra headers are sent only to the endpoint's own origin (scheme, host,
// port). A body past the endpoint's `max_body` (counted after decoding, or announced by
// Content-Length) stops the transfer and fails the request without a retry.
Task<HttpOutcome> send_request(
    std::shared_ptr<const HttpClient> client, EndpointConfig endpoint, std::string method,
    std::string path, std::vector<QueryPair> params, std::optional<std::string> json_body,
    std::vector<std::pair<std::string, std::string>> request_headers = {});

// The same with settings shared rather than copied: a run sends every request of an endpoint
// with the one copy the transport keeps.
Task<HttpOutcome> send_request(
    std::shared_ptr<const HttpClient> client, std::shared_ptr<const EndpointConfig> endpoint,
    std::string method, std::string path, std::vector<QueryPair> params,
    std::optional<std::string> json_body,
    std::vector<std::pair<std::string, std::string>> request_headers = {});

// Success carrying `body` for a status from 200 to 299; otherwise the ErrorValue of the status
// (kind from kErrorKinds, message "HTTP <status>", status set, no payload; `body` dropped).
HttpOutcome classify_status(std::uint16_t status, Value body);

// The Value of a response body: its JSON document when `text` is one (nesting at most
// kMaxJsonNesting), else `text` itself as a string (an empty body gives "").
Value decode_body(std::string_view text);

// The delay before retry `attempt` (1 for the first retry), in milliseconds.
std::uint64_t backoff_delay_ms(std::uint32_t attempt, bool exponential);

}  // namespace quarn::runtime
