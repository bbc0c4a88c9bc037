// The live HTTP transport on libcurl. Each exchange of a request runs an easy handle on the event
// loop's multi handle, which keeps the connection pool for the whole run, so requests of one wave
// share connections (multiplexed over HTTP/2 where the server offers it through ALPN). Easy
// handles come from the client's pool of idle ones and keep their options from one request to
// the next of the same kind, so a request sets only what is its own (URL, headers, body).
// Redirects are followed here rather than by curl, so that credentials never leave the
// endpoint's origin and no scheme but http and https is ever requested.
#include "runtime/net/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "runtime/eval/value_json.h"
#include "runtime/net/ca_bundle.h"
#include "runtime/net/event_loop.h"
#include "runtime/net/http1_client.h"
#include "runtime/run_host.h"
#include "support/ascii.h"
#include "support/http_text.h"
#include "support/utf8.h"

namespace quarn::runtime {
namespace {

using Clock = std::chrono::steady_clock;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;
using ParsedUrl = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// ---------------------------------------------------------------------------------------------
// Outcomes of one attempt

// No usable response: the request could not be built or sent, or the exchange broke off.
struct TransportFailure {
  bool timed_out = false;
  std::string message;    // never holds a credential or a header value
  bool retryable = true;  // false when another attempt would fail the same way
};

// A response head arrived; `body` is valid UTF-8, empty when reading it failed.
struct Response {
  std::uint16_t status;
  std::string body;
  ResponseHeaders headers;
};

using AttemptResult = std::variant<Response, TransportFailure>;

ErrorValue transport_error(TransportFailure failure) {
  return ErrorValue{
      std::string(failure.timed_out ? error_kind::kTimeout : error_kind::kNetworkError),
      std::nullopt, std::move(failure.message), std::nullopt};
}

TransportFailure timeout_failure() {
  return TransportFailure{true, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)};
}

// ---------------------------------------------------------------------------------------------
// Credentials

struct Credential {
  std::string name;
  std::string value;
};

// The standard base64 alphabet with padding, as Basic credentials are written.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) {
      chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    if (i + 2 < bytes.size()) {
      chunk |= static_cast<unsigned char>(bytes[i + 2]);
    }
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

// The credential of `auth` as it stands in the environment now: nothing when the scheme has
// none or the variable is unset or not UTF-8, a failure when the header would be malformed.
// Failure messages name the header, never its value.
std::variant<std::monostate, Credential, TransportFailure> read_credential(const AuthScheme& auth) {
  auto read = [](const std::string& env_var) -> std::optional<std::string> {
    std::optional<std::string> value = read_variable(env_var);
    if (!value || !is_valid_utf8(*value)) {
      return std::nullopt;
    }
    return value;
  };
  std::optional<Credential> credential;
  if (const auto* bearer = std::get_if<AuthScheme::Bearer>(&auth.node)) {
    if (auto value = read(bearer->env_var)) {
      credential = Credential{"Authorization", "Bearer " + *value};
    }
  } else if (const auto* header = std::get_if<AuthScheme::Header>(&auth.node)) {
    if (auto value = read(header->env_var)) {
      credential = Credential{header->name, std::move(*value)};
    }
  } else if (const auto* basic = std::get_if<AuthScheme::Basic>(&auth.node)) {
    auto user = read(basic->user_var);
    auto password = read(basic->password_var);
    if (user && password) {
      // A colon in the user name would move the boundary between name and password.
      if (user->find(':') != std::string::npos) {
        return TransportFailure{false,
                                "refused to send the credential header `Authorization`: the "
                                "user name holds `:`"};
      }
      credential = Credential{"Authorization", "Basic " + base64(*user + ":" + *password)};
    }
  }
  if (!credential) {
    return std::monostate{};
  }
  if (!is_header_name(credential->name)) {
    return TransportFailure{
        false, "refused to send the credential header: its name `" +
                   (is_header_value(credential->name) ? credential->name : std::string("?")) +
                   "` is not a valid header name"};
  }
  if (!is_header_value(credential->value)) {
    return TransportFailure{false, "refused to send the credential header `" + credential->name +
                                       "`: its value holds a control character"};
  }
  return std::move(*credential);
}

// The header line curl sends as given. curl drops "Name:" with nothing but space after the
// colon; "Name;" is its way of sending an empty value.
std::string header_line(const std::string& name, const std::string& value) {
  bool blank = value.find_first_not_of(" \t") == std::string::npos;
  return blank ? name + ";" : name + ": " + value;
}

std::string header_line(const Credential& credential) {
  return header_line(credential.name, credential.value);
}

bool names_header(const HeaderPairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return same_header_name(header.first, name); });
}

// ---------------------------------------------------------------------------------------------
// URLs and origins

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) {
    return {};
  }
  return std::string(CurlText(text).get());
}

Origin origin_of(CURLU* url) {
  return Origin{to_ascii_lower(url_part(url, CURLUPART_SCHEME, 0)),
                to_ascii_lower(url_part(url, CURLUPART_HOST, 0)),
                url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// The absolute URL that `location` (a Location header) names relative to `current`, with its
// origin; a failure when it is malformed or names a scheme other than http and https.
Result<std::pair<std::string, Origin>> resolve_redirect(const std::string& current,
                                                        const std::string& location) {
  ParsedUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) {
    return Failure{"cannot parse the URL of a redirecting response"};
  }
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                                    CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      code != CURLUE_OK) {
    return Failure{std::string("invalid redirect location: ") + curl_url_strerror(code)};
  }
  Origin origin = origin_of(url.get());
  if (origin.scheme != "http" && origin.scheme != "https") {
    return Failure{std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) +
                   ": redirect to a `" + origin.scheme + "` URL refused"};
  }
  std::string next = url_part(url.get(), CURLUPART_URL, 0);
  if (next.empty()) {
    return Failure{"invalid redirect location"};
  }
  return std::pair{std::move(next), std::move(origin)};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---------------------------------------------------------------------------------------------
// One exchange with curl

// The request of one step of an attempt (the first request, then one per redirect).
struct Hop {
  std::string url;
  std::string method;
  bool has_body = false;
  bool at_home = true;  // still at the endpoint's origin: credential and extra headers go along
};

// The options of an easy handle that depend on the kind of request only. A pooled handle whose
// last request was of the same kind keeps them; any other is reset and set up afresh.
struct Shape {
  bool configured = false;  // false: the handle's options are unknown (fresh, or setup failed)
  bool tls = false;
  bool send_body = false;
  std::string method;
  bool operator==(const Shape&) const = default;
};

}  // namespace

// Idle easy handles of the client's finished exchanges with the shape they were left in, newest
// last. At most as many as the run had exchanges in flight at once.
class EasyPool {
 public:
  struct Idle {
    CURL* easy;
    Shape shape;
  };

  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool() {
    for (Idle& idle : idle_) {
      curl_easy_cleanup(idle.easy);
    }
  }

  std::optional<Idle> take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) {
      return std::nullopt;
    }
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    return idle;
  }

  void give(CURL* easy, Shape shape) noexcept {
    // Nothing of the finished exchange may stay reachable from the idle handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    try {
      std::lock_guard lock(mutex_);
      idle_.push_back(Idle{easy, std::move(shape)});
    } catch (...) {
      curl_easy_cleanup(easy);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

HttpClient::HttpClient(std::shared_ptr<const std::string> ca_bundle, std::string ca_bundle_path)
    : ca_bundle_(ca_bundle ? std::move(ca_bundle) : std::make_shared<const std::string>()),
      ca_bundle_path_(std::move(ca_bundle_path)),
      http_proxy_set_(http1_proxy_set()),
      easy_pool_(std::make_unique<EasyPool>()),
      http1_pool_(std::make_unique<Http1Pool>()) {}

HttpClient::~HttpClient() = default;

namespace {

// Everything curl's options and callbacks point into while a transfer runs. It lives in the
// attempt's coroutine frame, which does not move. The easy handle goes back to its pool when the
// exchange ends; an exchange destroyed mid-transfer has had it taken out of the multi handle by
// then (the transfer's awaiter is destroyed first).
struct Exchange {
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (easy != nullptr) {
      pool->give(easy, std::move(shape));
    }
  }

  CURL* easy = nullptr;
  EasyPool* pool = nullptr;
  Shape shape;  // what `easy` is set up for
  HeaderList headers;
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  std::uint64_t max_body = kDefaultMaxBody;  // bytes of the (decoded) body read at most
  bool expects_body = true;                  // false for HEAD: a Content-Length promises none
  // The header lines of the latest response head, names in lower case, as received.
  std::vector<std::pair<std::string, std::string>> header_lines;
  bool head_complete = false;  // a final (non-1xx) response head has been read completely
  bool too_large = false;      // the body outgrew `max_body` and the transfer was stopped
  bool out_of_memory = false;
};

// Receives the body as curl decodes it (after gzip, deflate, ...), so the size limit counts
// what would be kept, however small the compressed transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  if (size * count > exchange->max_body - exchange->body.size()) {
    exchange->too_large = true;
    return 0;  // curl ends the transfer at once with a write error
  }
  try {
    if (exchange->body.empty()) {
      // Room for the announced length at once: growing by doubling would briefly hold a large
      // body one and a half times over. A length past the cap is not trusted that far.
      constexpr curl_off_t kReserveAtMost = curl_off_t{1} << 30;
      curl_off_t length = -1;
      curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) {
        exchange->body.reserve(static_cast<std::size_t>(std::min(length, kReserveAtMost)));
      }
    }
    exchange->body.append(data, size * count);
  } catch (...) {
    exchange->out_of_memory = true;
    return 0;  // curl ends the transfer with a write error
  }
  return size * count;
}

std::string_view trim_header_space(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// Keeps the header lines of the latest head: each status line (HTTP/2 ones included, which
// curl writes in the same form) starts a new one, so 1xx interim heads leave nothing behind.
void keep_header_line(Exchange& exchange, std::string_view line) {
  if (line.empty()) {
    return;
  }
  if (line.substr(0, 5) == "HTTP/") {
    exchange.header_lines.clear();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!exchange.header_lines.empty()) {  // a folded continuation of the previous value
      std::string& value = exchange.header_lines.back().second;
      value += ' ';
      value += trim_header_space(line);
    }
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  exchange.header_lines.emplace_back(to_ascii_lower(line.substr(0, colon)),
                                     std::string(trim_header_space(line.substr(colon + 1))));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // curl hands over the blank line that ends every head, HTTP/2 included; heads of 1xx
  // interim responses are followed by more.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
    exchange->head_complete = status >= 200;
    // A body announced larger than the limit is refused before any of it is read.
    curl_off_t length = -1;
    curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (exchange->head_complete && exchange->expects_body && length > 0 &&
        static_cast<std::uint64_t>(length) > exchange->max_body) {
      exchange->too_large = true;
      return 0;  // curl ends the transfer
    }
    return size * count;
  }
  try {
    keep_header_line(*exchange, line);
  } catch (...) {
    exchange->out_of_memory = true;
    return 0;
  }
  return size * count;
}

// The kept header lines as the response's headers: sorted by name, repeated names joined, as
// valid UTF-8 (a server may send any byte past ASCII).
ResponseHeaders response_headers(std::vector<std::pair<std::string, std::string>> lines) {
  for (auto& [name, value] : lines) {
    name = to_valid_utf8(std::move(name));
    value = to_valid_utf8(std::move(value));
  }
  // A head usually has a handful of lines: an insertion sort (stable) needs no buffer for them.
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  constexpr std::size_t kFewLines = 16;
  if (lines.size() > kFewLines) {
    std::stable_sort(lines.begin(), lines.end(), by_name);
  } else {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_name(lines[j], lines[j - 1]); --j) {
        std::swap(lines[j], lines[j - 1]);
      }
    }
  }
  // Repeated names are joined in place: the lines become the headers.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (kept > 0 && lines[kept - 1].first == lines[i].first) {
      lines[kept - 1].second += ", ";
      lines[kept - 1].second += lines[i].second;
    } else if (kept++ != i) {
      lines[kept - 1] = std::move(lines[i]);
    }
  }
  lines.resize(kept);
  return lines;
}

bool set_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) {
    return false;
  }
  list.release();
  list.reset(grown);
  return true;
}

// Sets options on `easy` and remembers whether curl refused one (out of memory).
struct Setter {
  CURL* easy;
  bool ok = true;
  template <typename T>
  void operator()(CURLoption option, T value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  }
};

// The options every request sets the same way.
void set_common(Setter& set) {
  // Only plain and TLS HTTP, also should curl ever follow a redirect itself.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // Every encoding this curl can decode; the User-Agent and Accept-Encoding lines themselves go
  // out from the request's header list (own_headers), which spares curl composing them anew for
  // every request.
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_HEADERFUNCTION, &on_header);
}

// The options that follow from the request's shape: scheme, method and whether a body goes out.
void set_shape(Setter& set, const HttpClient& client, const Shape& shape) {
  // Over TLS, a request waits for a connection being set up to the same server to learn (by
  // ALPN, during the handshake) whether it multiplexes, rather than opening a parallel one.
  // Plain http never multiplexes here, and waiting there would serialise a wave's requests
  // behind the first response.
  if (shape.tls) {
    set(CURLOPT_PIPEWAIT, 1L);
  }
  // Trust settings only where TLS is spoken: curl copies the CA bundle into every new
  // connection it opens, plain http ones included, which for the usual system bundle (some
  // 200 KB) cost more CPU than the rest of a short request.
  if (shape.tls && !client.ca_bundle().empty()) {
    curl_blob blob{const_cast<char*>(client.ca_bundle().data()), client.ca_bundle().size(),
                   CURL_BLOB_NOCOPY};  // the client outlives every transfer of the run
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (shape.tls && !client.ca_bundle_path().empty()) {
    set(CURLOPT_CAINFO, client.ca_bundle_path().c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (shape.method == "GET" && !shape.send_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (shape.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, shape.method.c_str());
  }
  if (!shape.send_body && shape.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
}

// The encodings curl decodes, as curl itself would announce them for CURLOPT_ACCEPT_ENCODING "".
std::string decodable_encodings() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string list;
  auto add = [&](const char* name) {
    list += list.empty() ? "" : ", ";
    list += name;
  };
  if ((info->features & CURL_VERSION_LIBZ) != 0) {
    add("deflate");
    add("gzip");
  }
  if ((info->features & CURL_VERSION_BROTLI) != 0) {
    add("br");
  }
  if ((info->features & CURL_VERSION_ZSTD) != 0) {
    add("zstd");
  }
  return list;
}

// The header lines quarn sends with every request unless the request names the header itself:
// no 100-continue round trip before a larger body (the whole request goes out at once), the
// User-Agent and the encodings curl decodes.
struct OwnHeaders {
  std::string user_agent = "User-Agent: " + std::string(kUserAgent);
  std::string accept_encoding;
  // The three lines as one constant list, which curl only reads: the list of every request
  // that adds nothing else (most of them).
  curl_slist nodes[3];

  OwnHeaders() {
    std::string encodings = decodable_encodings();
    // With no encoding to announce, the header is left out ("Name:" tells curl so).
    accept_encoding = encodings.empty() ? "Accept-Encoding:" : "Accept-Encoding: " + encodings;
    nodes[0] = curl_slist{const_cast<char*>("Expect:"), &nodes[1]};
    nodes[1] = curl_slist{user_agent.data(), &nodes[2]};
    nodes[2] = curl_slist{accept_encoding.data(), nullptr};
  }
  OwnHeaders(const OwnHeaders&) = delete;
  OwnHeaders& operator=(const OwnHeaders&) = delete;
};

const OwnHeaders& own_headers() {
  static const OwnHeaders headers;
  return headers;
}

// Prepares `exchange` for `hop` with a handle from the client's pool, set up afresh only when
// its last request had another shape; false when curl refuses (out of memory).
bool configure(Exchange& exchange, const HttpClient& client, const Hop& hop,
               const std::optional<std::string>& body, const std::optional<Credential>& credential,
               const std::vector<std::pair<std::string, std::string>>& extra_headers,
               std::optional<long> timeout_ms) {
  const bool send_body = hop.has_body && hop.method != "HEAD";
  Shape wanted{true, equals_ignoring_ascii_case(std::string_view(hop.url).substr(0, 6), "https:"),
               send_body, hop.method};
  exchange.pool = &client.easy_pool();
  if (std::optional<EasyPool::Idle> idle = exchange.pool->take()) {
    exchange.easy = idle->easy;
    exchange.shape = std::move(idle->shape);
  } else {
    exchange.easy = curl_easy_init();
    if (exchange.easy == nullptr) {
      return false;
    }
  }
  Setter set{exchange.easy};
  if (!(exchange.shape == wanted)) {
    if (exchange.shape.configured) {
      curl_easy_reset(exchange.easy);
    }
    exchange.shape = Shape{};  // unknown until every option below is in place
    set_common(set);
    set_shape(set, client, wanted);
  }

  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_ERRORBUFFER, exchange.error);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_TIMEOUT_MS, timeout_ms.value_or(0L));  // 0: none
  if (send_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_POSTFIELDS, body->data());
  }
  // The extra headers, which may carry secrets as credentials do, stay at the endpoint's
  // origin; one of them replaces the JSON content type, the credential or a header quarn sends
  // itself of the same name.
  static const std::vector<std::pair<std::string, std::string>> kNoHeaders;
  const auto& extra = hop.at_home ? extra_headers : kNoHeaders;
  const bool sends_credential = hop.at_home && credential.has_value();
  const OwnHeaders& own = own_headers();
  if (!send_body && !sends_credential && extra.empty()) {
    set(CURLOPT_HTTPHEADER, const_cast<curl_slist*>(&own.nodes[0]));
  } else {
    auto written = [&](std::string_view name) { return names_header(extra, name); };
    set.ok = set.ok && set_header(exchange.headers, "Expect:");
    if (!written("User-Agent")) {
      set.ok = set.ok && set_header(exchange.headers, own.user_agent);
    }
    if (!written("Accept-Encoding")) {
      set.ok = set.ok && set_header(exchange.headers, own.accept_encoding);
    }
    if (send_body && !written("Content-Type")) {
      set.ok = set.ok && set_header(exchange.headers, "Content-Type: application/json");
    }
    if (sends_credential && !written(credential->name)) {
      set.ok = set.ok && set_header(exchange.headers, header_line(*credential));
    }
    for (const auto& [name, value] : extra) {
      set.ok = set.ok && set_header(exchange.headers, header_line(Credential{name, value}));
    }
    set(CURLOPT_HTTPHEADER, exchange.headers.get());
  }
  if (set.ok) {
    exchange.shape = std::move(wanted);
  }
  return set.ok;
}

TransportFailure failure_of(int code, const Exchange& exchange) {
  if (exchange.out_of_memory) {
    throw std::bad_alloc();
  }
  if (exchange.too_large) {
    return TransportFailure{false,
                            "the response body is larger than the endpoint's `max_body` of " +
                                std::to_string(exchange.max_body) + " bytes",
                            false};
  }
  auto result = static_cast<CURLcode>(code);
  std::string message = exchange.error[0] != '\0' ? std::string(exchange.error)
                                                  : std::string(curl_easy_strerror(result));
  // The system's reason says what "couldn't connect" meant: refused, unreachable, ...
  long os_error = 0;
  if (result == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(exchange.easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
    message += " (" + std::string(std::strerror(static_cast<int>(os_error))) + ")";
  }
  return TransportFailure{result == CURLE_OPERATION_TIMEDOUT, std::move(message)};
}

// The milliseconds left until `deadline`, at least 1 (curl reads 0 as "no timeout"); nothing
// once it has passed.
std::optional<long> time_left_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return std::nullopt;
  }
  return static_cast<long>(std::min<decltype(left)>(left, LONG_MAX));
}

Clock::time_point deadline_after(std::uint64_t timeout_ms) {
  Clock::time_point now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // A zero timeout still gives the exchange one millisecond, so it times out rather than
  // counting as no timeout at all.
  std::uint64_t wait = std::max<std::uint64_t>(timeout_ms, 1);
  return wait < static_cast<std::uint64_t>(room.count())
             ? now + std::chrono::milliseconds(static_cast<std::int64_t>(wait))
             : Clock::time_point::max();
}

// Turns `hop` into the request that the redirect with `status` to `location` asks for, or
// says why it cannot be followed. `home` is the origin of the attempt's first request, learnt
// from its URL at the first redirect (most attempts have none, and so no need of it).
std::optional<TransportFailure> follow_redirect(Hop& hop, long status, const char* location,
                                                std::optional<Origin>& home) {
  if (!home) {
    ParsedUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, hop.url.c_str(), 0) != CURLUE_OK) {
      return TransportFailure{false, "invalid request URL"};
    }
    home = origin_of(parsed.get());
  }
  auto next = resolve_redirect(hop.url, location);
  if (!next.ok()) {
    return TransportFailure{false, next.failure().message};
  }
  // Once the exchange has left the endpoint's origin its credential and extra headers stay
  // behind, also should a later redirect lead back.
  if (!(next.value().second == *home)) {
    hop.at_home = false;
  }
  // 303 turns every method but HEAD into a bodiless GET; 301 and 302 do so for POST.
  if ((status == 303 && hop.method != "HEAD") ||
      ((status == 301 || status == 302) && hop.method == "POST")) {
    hop.method = "GET";
    hop.has_body = false;
  }
  hop.url = std::move(next.value().first);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// One exchange with the own HTTP/1.1 client

// Whether the own client decodes every encoding the requests announce, so that it may carry
// them.
bool own_client_decodes_announced() {
  static const bool all = [] {
    const std::string list = decodable_encodings();
    std::string_view rest = list;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      item.remove_prefix(std::min(item.find_first_not_of(' '), item.size()));
      if (!http1_decodes(item)) {
        return false;
      }
    }
    return true;
  }();
  return all;
}

// Headers that change how the message is framed or where it goes, which curl treats on its
// own terms: a request naming one goes through curl.
bool shapes_the_exchange(std::string_view name) {
  for (std::string_view reserved : {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                                    "Expect", "Upgrade", "TE", "Keep-Alive", "Proxy-Connection"}) {
    if (same_header_name(name, reserved)) {
      return true;
    }
  }
  return false;
}

// The request `hop` as curl writes it: the request line, Host, Accept unless the request names
// one, the header list of configure() in its order, then the body's framing and the body.
// Nothing when a header of the request asks for curl's own handling.
std::optional<std::string> own_request_bytes(const Hop& hop, const Http1Target& target,
                                             const std::optional<std::string>& body,
                                             const std::optional<Credential>& credential,
                                             const HeaderPairs& extra_headers) {
  const bool send_body = hop.has_body && hop.method != "HEAD";
  static const HeaderPairs kNoHeaders;
  const HeaderPairs& extra = hop.at_home ? extra_headers : kNoHeaders;
  const bool sends_credential = hop.at_home && credential.has_value();
  for (const auto& [name, value] : extra) {
    if (shapes_the_exchange(name)) {
      return std::nullopt;
    }
  }
  if (sends_credential && shapes_the_exchange(credential->name)) {
    return std::nullopt;
  }
  auto written = [&](std::string_view name) { return names_header(extra, name); };
  const OwnHeaders& own = own_headers();
  const bool names_accept =
      written("Accept") || (sends_credential && same_header_name(credential->name, "Accept"));
  std::string out;
  out.reserve(128 + target.target.size() + target.host_header.size() + own.user_agent.size() +
              own.accept_encoding.size() + (send_body ? body->size() + 64 : 0));
  out += hop.method;
  out += ' ';
  out += target.target;
  out += " HTTP/1.1\r\nHost: ";
  out += target.host_header;
  out += "\r\n";
  if (!names_accept) {
    out += "Accept: */*\r\n";
  }
  // The header list's lines; "Name;" sends an empty value, "Name:" with nothing after sends
  // nothing (as curl reads its list).
  auto add = [&](std::string_view line) {
    std::size_t colon = line.find_first_of(":;");
    if (colon == std::string_view::npos) {
      return;
    }
    if (line[colon] == ';') {
      out.append(line.substr(0, colon));
      out += ":\r\n";
      return;
    }
    if (line.find_first_not_of(" \t", colon + 1) == std::string_view::npos) {
      return;
    }
    out.append(line);
    out += "\r\n";
  };
  if (!written("User-Agent")) {
    add(own.user_agent);
  }
  if (!written("Accept-Encoding")) {
    add(own.accept_encoding);
  }
  if (send_body && !written("Content-Type")) {
    add("Content-Type: application/json");
  }
  if (sends_credential && !written(credential->name)) {
    add(header_line(*credential));
  }
  for (const auto& [name, value] : extra) {
    add(header_line(name, value));
  }
  if (send_body) {
    out += "Content-Length: ";
    out += std::to_string(body->size());
    out += "\r\n\r\n";
    out += *body;
  } else if (hop.method == "POST") {
    out += "Content-Length: 0\r\n";
    if (!written("Content-Type")) {
      out += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    out += "\r\n";
  } else {
    out += "\r\n";
  }
  return out;
}

// The value of the first header line named `name` (lower case).
const std::string* find_header_line(const std::vector<std::pair<std::string, std::string>>& lines,
                                    std::string_view name) {
  for (const auto& [key, value] : lines) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

// One attempt: build the URL and the credential, send, follow redirects, read the response.
// The reference parameters live in the frame of send_request, which awaits this at once.
Task<AttemptResult> run_attempt(const HttpClient& client, const EndpointConfig& endpoint,
                                const std::string& method, const std::string& url,
                                const std::vector<QueryPair>& params,
                                const std::optional<std::string>& body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  Result<std::string> built = request_url(url, params);
  if (!built.ok()) {
    std::string message = built.failure().message;
    std::string scheme = to_ascii_lower(url.substr(0, 8));
    if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) {
      message += " (an endpoint's base must begin with http:// or https://)";
    }
    co_return TransportFailure{false, std::move(message)};
  }
  auto credential_read = read_credential(endpoint.auth);
  if (auto* refused = std::get_if<TransportFailure>(&credential_read)) {
    co_return std::move(*refused);
  }
  std::optional<Credential> credential;
  if (auto* found = std::get_if<Credential>(&credential_read)) {
    credential = std::move(*found);
  }
  std::optional<Origin> home;
  std::optional<Clock::time_point> deadline;
  if (endpoint.timeout_ms) {
    deadline = deadline_after(*endpoint.timeout_ms);
  }

  Hop hop{std::move(built.value()), method, body.has_value()};
  for (int redirects = 0;; ++redirects) {
    std::optional<long> timeout_ms;
    if (deadline) {
      timeout_ms = time_left_ms(*deadline);
      if (!timeout_ms) {
        co_return timeout_failure();
      }
    }
    std::optional<Http1Target> own_target;
    std::optional<std::string> own_bytes;
    if (http1_enabled() && own_client_decodes_announced()) {
      own_target = http1_target(hop.url, client.http_proxy_set());
      if (own_target) {
        own_bytes = own_request_bytes(hop, *own_target, body, credential, headers);
      }
    }
    if (own_bytes) {
      Http1Request request{&*own_target, std::move(*own_bytes), hop.method == "HEAD",
                           endpoint.max_body, deadline};
      Http1Reply reply = co_await http1_exchange(client.http1_pool(), std::move(request));
      // As with curl: a response counts once its head is complete, and a success whose body
      // broke off is no success.
      if (!reply.head_complete || (!reply.finished && reply.status >= 200 && reply.status <= 299)) {
        if (reply.too_large) {
          co_return TransportFailure{false,
                                     "the response body is larger than the endpoint's "
                                     "`max_body` of " +
                                         std::to_string(endpoint.max_body) + " bytes",
                                     false};
        }
        co_return TransportFailure{reply.timed_out, std::move(reply.error)};
      }
      const std::string* location = nullptr;
      if (is_redirect(reply.status) &&
          (location = find_header_line(reply.header_lines, "location")) != nullptr) {
        if (redirects == kMaxRedirects) {
          co_return TransportFailure{false,
                                     "too many redirects (" + std::to_string(kMaxRedirects) + ")"};
        }
        if (auto refused = follow_redirect(hop, reply.status, location->c_str(), home)) {
          co_return std::move(*refused);
        }
        continue;
      }
      std::string text = reply.finished ? to_valid_utf8(std::move(reply.body)) : std::string();
      co_return Response{static_cast<std::uint16_t>(reply.status), std::move(text),
                         response_headers(std::move(reply.header_lines))};
    }
    Exchange exchange;
    exchange.max_body = endpoint.max_body;
    exchange.expects_body = hop.method != "HEAD";
    if (!configure(exchange, client, hop, body, credential, headers, timeout_ms)) {
      throw std::bad_alloc();
    }
    int code = co_await perform(exchange.easy);
    long status = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
    // A response counts once its head is complete (or curl finished the exchange regularly);
    // anything less is a transport failure.
    bool has_response =
        status > 0 && status <= 65535 && (exchange.head_complete || code == CURLE_OK);
    if (!has_response) {
      co_return failure_of(code, exchange);
    }
    // A success whose body broke off is no success: the data is incomplete.
    if (code != CURLE_OK && status >= 200 && status <= 299) {
      co_return failure_of(code, exchange);
    }
    curl_header* location = nullptr;
    if (is_redirect(status) &&
        curl_easy_header(exchange.easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
      if (redirects == kMaxRedirects) {
        co_return TransportFailure{false,
                                   "too many redirects (" + std::to_string(kMaxRedirects) + ")"};
      }
      if (auto refused = follow_redirect(hop, status, location->value, home)) {
        co_return std::move(*refused);
      }
      continue;
    }
    std::string text = code == CURLE_OK ? to_valid_utf8(std::move(exchange.body)) : std::string();
    co_return Response{static_cast<std::uint16_t>(status), std::move(text),
                       response_headers(std::move(exchange.header_lines))};
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations

std::shared_ptr<const HttpClient> build_client() {
  std::string path = find_ca_bundle();
  std::shared_ptr<const std::string> bundle = path.empty() ? nullptr : read_ca_bundle(path);
  return std::make_shared<const HttpClient>(std::move(bundle), std::move(path));
}

Task<HttpOutcome> send_request(std::shared_ptr<const HttpClient> client, EndpointConfig endpoint,
                               std::string method, std::string path, std::vector<QueryPair> params,
                               std::optional<std::string> json_body,
                               std::vector<std::pair<std::string, std::string>> request_headers) {
  return send_request(std::move(client),
                      std::make_shared<const EndpointConfig>(std::move(endpoint)),
                      std::move(method), std::move(path), std::move(params), std::move(json_body),
                      std::move(request_headers));
}

Task<HttpOutcome> send_request(std::shared_ptr<const HttpClient> client,
                               std::shared_ptr<const EndpointConfig> settings, std::string method,
                               std::string path, std::vector<QueryPair> params,
                               std::optional<std::string> json_body,
                               std::vector<std::pair<std::string, std::string>> request_headers) {
  const EndpointConfig& endpoint = *settings;
  auto headers = merge_headers(endpoint.headers, std::move(request_headers));
  if (!headers.ok()) {
    co_return HttpOutcome::err(
        transport_error(TransportFailure{false, std::move(headers.take_failure().message)}));
  }
  const std::string url = join_base_and_path(endpoint.base, path);
  const bool idempotent_read = method == "GET" || method == "HEAD";
  const bool cached = idempotent_read && endpoint.cache_ttl_ms.has_value();
  std::string key;
  if (cached) {
    key = cache_key(url, params);
    // Requests that differ in a header never share an answer. The key stays in memory; header
    // values in it are never shown.
    for (const auto& [name, value] : headers.value()) {
      key += '\n';
      key += name;
      key += ": ";
      key += value;
    }
    if (std::optional<HttpOutcome> hit = client->cache().lookup(key, Clock::now())) {
      co_return std::move(*hit);
    }
  }
  for (std::uint32_t attempt = 0;; ++attempt) {
    AttemptResult result =
        co_await run_attempt(*client, endpoint, method, url, params, json_body, headers.value());
    bool may_retry = idempotent_read && attempt < endpoint.retries;
    if (auto* response = std::get_if<Response>(&result)) {
      std::uint16_t status = response->status;
      if (status >= 200 && status <= 299) {
        if (!cached) {  // the body is read by its consumer
          co_return HttpOutcome::ok_text(std::move(response->body), status,
                                         std::move(response->headers));
        }
        HttpOutcome outcome =
            HttpOutcome::ok(decode_body(response->body), status, std::move(response->headers));
        client->cache().store(key, outcome, Clock::now(), *endpoint.cache_ttl_ms);
        co_return outcome;
      }
      bool retryable = status == 429 || (status >= 500 && status <= 599);
      if (!(may_retry && retryable)) {
        HttpOutcome outcome = classify_status(status, Value{});
        if (status == 429) {
          std::get<HttpOutcome::Err>(outcome.node).error.payload =
              Value(Value::Int{kRateLimitPayload});
        }
        co_return outcome;
      }
    } else if (!may_retry || !std::get<TransportFailure>(result).retryable) {
      co_return HttpOutcome::err(transport_error(std::get<TransportFailure>(std::move(result))));
    }
    co_await sleep_for(
        std::chrono::milliseconds(backoff_delay_ms(attempt + 1, endpoint.exponential_backoff)));
  }
}

HttpOutcome classify_status(std::uint16_t status, Value body) {
  if (status >= 200 && status <= 299) {
    return HttpOutcome::ok(std::move(body));
  }
  // Exact statuses first (504 among them), then the 5xx range, then everything else.
  std::string_view kind = status == 504                    ? error_kind::kTimeout
                          : status >= 500 && status <= 599 ? error_kind::kServerError
                                                           : error_kind::kHttpError;
  for (const ErrorKindInfo& row : kErrorKinds) {
    if (row.source == ErrorKindSource::kStatus && row.status == status) {
      kind = row.name;
      break;
    }
  }
  return HttpOutcome::err(
      ErrorValue{std::string(kind), status, "HTTP " + std::to_string(status), std::nullopt});
}

Value decode_body(std::string_view text) {
  Result<Value> document = value_from_json(text);
  if (document.ok()) {
    return std::move(document.value());
  }
  return make_string(std::string(text));
}

std::uint64_t backoff_delay_ms(std::uint32_t attempt, bool exponential) {
  if (!exponential) {
    return 100;
  }
  return std::min<std::uint64_t>(50ULL << std::min<std::uint32_t>(attempt, 6), 2000);
}

}  // namespace quarn::runtime
