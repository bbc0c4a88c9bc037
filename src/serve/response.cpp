// Route outcomes as HTTP answers, and HTTP/1.1 responses as bytes (with gzip through zlib).
#include "serve/response.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "runtime/eval/value_json.h"
#include "support/ascii.h"
#include "support/json.h"

namespace quarn::serve {
namespace {

using runtime::Value;

// The error kinds that carry their own HTTP status when a route answers with them.
struct KindStatus {
  std::string_view kind;
  int status;
};
// Matched by exact, case-sensitive name in error_status(); a kind that is not listed becomes 500
// or 502 there.
constexpr KindStatus kKindStatuses[] = {
    {"BadRequest", 400}, {"Unauthorized", 401}, {"Forbidden", 403},       {"NotFound", 404},
    {"Conflict", 409},   {"RateLimit", 429},    {"TooManyRequests", 429}, {"Timeout", 504},
};

// How the failure messages begin that an upstream causes: a fetch whose upstream answered with
// an error (or did not answer) and whose binding does not handle it, and an answer that breaks
// the contract it is bound to.
constexpr std::string_view kUpstreamFailurePrefixes[] = {"request to `", "contract `"};

// Smaller bodies are sent as they are: compressing them saves nothing worth the time.
constexpr std::size_t kMinGzipBytes = 256;

// A status without its own case still gets a phrase from its range: 206 gives "OK", 307
// "Redirect", 418 "Error" and 507 "Server Error".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status < 300   ? "OK"
             : status < 400 ? "Redirect"
             : status < 500 ? "Error"
                            : "Server Error";
  }
}

HttpResponse json_response(int status, const Value& value) {
  return HttpResponse{
      status, {{"Content-Type", "application/json"}}, runtime::value_to_json(value), {}};
}

// An error that carries a status, or whose kind is NetworkError, counts as the upstream's. That
// matters only for kinds outside the table: NotFound stays 404 even with a status, while
// NetworkError becomes 502.
HttpResponse err_response(const runtime::ErrorValue& error) {
  bool from_upstream = error.status.has_value() || error.kind == "NetworkError";
  return error_response(error_status(error.kind, from_upstream), error.kind, error.message);
}

// What a returned value answers.
HttpResponse value_response(const Value& value) {
  // Only the outer Ok or Err is unwrapped; a value that is neither is answered whole, as JSON with
  // 200.
  if (const auto* ok = value.as<Value::Ok>()) {
    return json_response(200, ok->value.get());
  }
  if (const auto* err = value.as<Value::Err>()) {
    return err_response(err->error.get());
  }
  return json_response(200, value);
}

// A field name needs at least one character, all of them visible ASCII and none a separator:
// `x-total` passes, while `x total`, `x:y` and the empty name fail.
bool is_token(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 32 && byte < 127 && kSeparators.find(c) == std::string_view::npos;
  });
}

// Fields that describe how the message is framed or how the connection is kept.
// serialize_response() writes its own Content-Length, Content-Encoding and Connection, and a
// route's copy could contradict the bytes really sent.
bool is_framing_header(std::string_view name) {
  std::string lower = to_ascii_lower(name);
  return lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
         lower == "content-encoding" || lower == "keep-alive" || lower == "upgrade";
}

// The text a header value or a plain-text body is written as.
std::string plain_text(const Value& value) {
  // A string is written bare, without the quotes JSON would put around it; other values are
  // written as JSON.
  return value.is<Value::String>() ? value.as<Value::String>()->text
                                   : runtime::value_to_json(value);
}

// A `Response { status, headers, body }` record returned by a route. A malformed one is the
// route's own fault: 500, with the reason in the log.
HttpResponse explicit_response(const Value& value) {
  const auto* record = value.as<Value::Map>();
  HttpResponse response;
  // A missing status is no error: the response keeps the default of HttpResponse.
  const Value* status = record ? record->find("status") : nullptr;
  if (status) {
    const auto* code = status->as<Value::Int>();
    // 1xx is refused because it is not a final answer, so 199 and 600 both fail while 200 and 599
    // pass.
    if (!code || code->value < 200 || code->value > 599) {
      HttpResponse failed = error_response(500, "InternalError", "the route failed");
      failed.failure = "`Response` status must be an integer from 200 to 599, got " +
                       runtime::display_value(*status);
      return failed;
    }
    response.status = static_cast<int>(code->value);
  }
  bool has_type = false;
  if (const Value* headers = record ? record->find("headers") : nullptr) {
    const auto* fields = headers->as<Value::Map>();
    // An explicit null means no headers, the same as leaving the field out.
    if (!fields && !headers->is<Value::Null>()) {
      HttpResponse failed = error_response(500, "InternalError", "the route failed");
      failed.failure = "`Response` headers must be a map of names to values";
      return failed;
    }
    static const std::vector<runtime::MapEntry> kNone;
    for (const runtime::MapEntry& entry : fields ? fields->entries : kNone) {
      // Record keys are names, so `content_type` stands for the field `content-type`.
      std::string name(entry.key.view());
      std::replace(name.begin(), name.end(), '_', '-');
      // The text is checked below with a search set of explicit length 3, because a plain literal
      // would end at its NUL and let that byte through.
      std::string text = plain_text(entry.value);
      // A value that could end the header line would let data forge headers or a response.
      if (!is_token(name) ||
          text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        HttpResponse failed = error_response(500, "InternalError", "the route failed");
        failed.failure = "`Response` header `" +
                         runtime::display_value(runtime::make_string(name)) +
                         "` has an invalid name or value";
        return failed;
      }
      // Dropped silently rather than failed. The test sees the name after the underscore
      // replacement, so a `content_length` key is dropped too.
      if (is_framing_header(name)) {
        continue;
      }
      // Has to come before the next line, which moves the name away.
      has_type = has_type || equals_ignoring_ascii_case(name, "content-type");
      response.headers.emplace_back(std::move(name), std::move(text));
    }
  }
  if (const Value* body = record ? record->find("body") : nullptr) {
    // A string body goes out bare only if the route named a content type. With `text/plain`, hi is
    // sent as those two letters; without a type it is sent as JSON, quotes included.
    if (has_type && body->is<Value::String>()) {
      response.body = body->as<Value::String>()->text;
    } else {
      response.headers.emplace_back("Content-Type", "application/json");
      response.body = runtime::value_to_json(*body);
    }
  }
  return response;
}

std::optional<std::string> gzip(std::string_view data) {
  // Zeroing the stream leaves its allocator fields null, which makes zlib use its default ones.
  z_stream stream{};
  // 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  // deflateBound() gives the worst-case size for this stream's settings, so one deflate() call
  // with Z_FINISH can finish the job without a loop that grows the output.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes really written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Only Z_STREAM_END means the gzip data is complete; for anything else the caller sends the body
  // uncompressed.
  if (status != Z_STREAM_END) {
    return std::nullopt;
  }
  return out;
}

// The first Content-Type field decides: `application/problem+json` is compressed, `image/png` is
// not, and a response without the field is not either.
bool is_compressible(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (equals_ignoring_ascii_case(name, "content-type")) {
      return value.starts_with("application/json") || value.starts_with("text/") ||
             value.find("+json") != std::string::npos;
    }
  }
  return false;
}

}  // namespace

// Builds a body such as {"error":"NotFound","message":"no such user"}; `request_id` is added only
// when it is not empty.
HttpResponse error_response(int status, std::string_view kind, std::string_view message,
                            std::string_view request_id) {
  std::string body = "{\"error\":";
  append_json_string(body, kind);
  body += ",\"message\":";
  append_json_string(body, message);
  if (!request_id.empty()) {
    body += ",\"request_id\":";
    append_json_string(body, request_id);
  }
  body += "}";
  return HttpResponse{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

// The table wins over the origin: Conflict is 409 either way, while an unlisted kind is 502 when
// an upstream caused it and 500 otherwise.
int error_status(std::string_view kind, bool from_upstream) {
  for (const KindStatus& entry : kKindStatuses) {
    if (entry.kind == kind) {
      return entry.status;
    }
  }
  return from_upstream ? 502 : 500;
}

// A failed outcome is answered with a fixed text, and its real message goes only into `failure`,
// for the log. A successful one is a map with a single entry whose key, compared with the markers,
// tells a plain returned value from an explicit response; anything else answers 204.
HttpResponse route_response(runtime::BlockOutcome outcome, const ReturnMarkers& markers,
                            std::string_view request_id) {
  if (!outcome.ok()) {
    const std::string& message = outcome.failure().message;
    // Decided before take_failure() below, since `message` refers into the outcome that call takes
    // from.
    bool upstream =
        std::any_of(std::begin(kUpstreamFailurePrefixes), std::end(kUpstreamFailurePrefixes),
                    [&](std::string_view prefix) { return message.starts_with(prefix); });
    HttpResponse response =
        upstream ? error_response(502, "UpstreamError", "an upstream request failed", request_id)
                 : error_response(500, "InternalError", "the route failed", request_id);
    response.failure = outcome.take_failure().message;
    return response;
  }
  const std::optional<Value>& value = outcome.value();
  const auto* wrapper = value ? value->as<Value::Map>() : nullptr;
  if (!wrapper || wrapper->entries.size() != 1) {
    return HttpResponse{204, {}, {}, {}};
  }
  const runtime::MapEntry& entry = wrapper->entries.front();
  if (entry.key.view() == markers.value) {
    return value_response(entry.value);
  }
  if (entry.key.view() == markers.response) {
    return explicit_response(entry.value);
  }
  return HttpResponse{204, {}, {}, {}};
}

// The first item named gzip decides, in any letter case: "br, gzip;q=0.5" gives true, "gzip;q=0"
// gives false, and a list without gzip gives false.
bool accepts_gzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    // After the last item the rest becomes empty, which ends the loop.
    accept_encoding = comma == std::string_view::npos ? "" : accept_encoding.substr(comma + 1);
    // Without a semicolon this is npos, and the substr() below then takes the whole item as the
    // coding.
    std::size_t semicolon = item.find(';');
    std::string_view coding = item.substr(0, semicolon);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
      coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
      coding.remove_suffix(1);
    }
    if (!equals_ignoring_ascii_case(coding, "gzip")) {
      continue;
    }
    // "q=0" (with any number of zero decimals) refuses it.
    if (semicolon != std::string_view::npos) {
      std::string_view params = item.substr(semicolon + 1);
      std::size_t q = params.find("q=");
      if (q != std::string_view::npos &&
          params.substr(q + 2).find_first_not_of("0. ") == std::string_view::npos) {
        return false;
      }
    }
    return true;
  }
  return false;
}

std::string serialize_response(const HttpResponse& response, const WriteOptions& options) {
  // These statuses never carry a body, so both the body and Content-Length are left out for them.
  bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
  std::string compressed;
  bool gzipped = false;
  if (options.gzip && !bodiless && response.body.size() >= kMinGzipBytes &&
      is_compressible(response)) {
    // If compression fails, `gzipped` stays false and the plain body is sent with matching
    // headers.
    if (std::optional<std::string> packed = gzip(response.body)) {
      compressed = std::move(*packed);
      gzipped = true;
    }
  }
  const std::string& body = gzipped ? compressed : response.body;
  std::string out;
  // The 160 is only a guess at the size of the head; a longer one makes the string grow.
  out.reserve(160 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!bodiless) {
    // Counts the bytes after compression: a 1000-byte body packed into 300 announces 300. A HEAD
    // answer gets the field too, although its body is held back below.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (gzipped) {
    out += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
  }
  if (!options.request_id.empty()) {
    out += "X-Request-Id: ";
    out += options.request_id;
    out += "\r\n";
  }
  // HTTP/1.1 connections persist by default, so keeping one open is stated only when the caller
  // asks for it, as an HTTP/1.0 client needs.
  if (!options.keep_alive) {
    out += "Connection: close\r\n";
  } else if (options.announce_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!options.head && !bodiless) {
    out += body;
  }
  return out;
}

}  // namespace quarn::serve
