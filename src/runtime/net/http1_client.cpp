// The transport's own HTTP/1.1 client. An exchange takes an idle connection of the origin (or
// opens one without blocking), writes the request with one send where the socket takes it,
// and feeds what arrives to a Beast parser whose callbacks collect the head's lines and pass
// the body through the content decoders into the reply, counting against the size limit as it
// goes. Waits go through the loop's reactor with the request's deadline, so a timeout, a
// cancelled run or a shut-down loop ends them; the connection is closed unless the response
// ended cleanly and the server keeps it open.
#include "runtime/net/http1_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#ifdef QUARN_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef QUARN_HAVE_ZSTD
#include <zstd.h>
#endif

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "runtime/net/event_loop.h"
#include "support/ascii.h"

namespace quarn::runtime {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// The most a response head may take, and the most header lines it may hold.
constexpr std::uint32_t kMaxHeadBytes = 100 * 1024;
constexpr std::size_t kMaxHeaderLines = 1000;
// Header lines a response head usually has at most (their vector stays below the C library's
// large blocks).
constexpr std::size_t kUsualHeaderLines = 8;
// Content encodings stacked on one body, at most.
constexpr std::size_t kMaxEncodings = 5;
// Bytes read from a socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

std::atomic<bool> enabled{true};

// A non-empty environment variable.
bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// A decimal number of 0 to `max` without leading zeros (as the URL parser keeps it), or nothing.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= max ? std::optional(value) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Content decoders

// Decoded bytes go to the next decoder, the last to the reply's body.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes `in`; false with `error` set when the data is not of the encoding (or the output
  // refused it: `error` then stays empty).
  virtual bool write(std::string_view in) = 0;

  std::function<bool(std::string_view)> out;
  std::string error;
};

std::string unencoding_error(std::string_view detail) {
  return "Error while processing content unencoding: " + std::string(detail);
}

class ZlibDecoder : public Decoder {
 public:
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) { init(gzip ? MAX_WBITS + 32 : MAX_WBITS); }
  ~ZlibDecoder() override { inflateEnd(&stream_); }

  bool write(std::string_view in) override {
    if (ended_) {
      return true;  // what follows the end of the stream is ignored
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    unsigned char buffer[16384];
    while (stream_.avail_in > 0 || stream_.avail_out == 0) {
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      int result = inflate(&stream_, Z_SYNC_FLUSH);
      std::size_t produced = sizeof buffer - stream_.avail_out;
      if (result == Z_DATA_ERROR && !gzip_ && !raw_ && !produced_any_) {
        // A "deflate" body is meant to carry a zlib header; some servers send raw deflate.
        inflateEnd(&stream_);
        raw_ = true;
        init(-MAX_WBITS);
        return write(in);
      }
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        error = unencoding_error(stream_.msg != nullptr ? stream_.msg : "unknown failure");
        return false;
      }
      if (produced > 0) {
        produced_any_ = true;
        if (!out(std::string_view(reinterpret_cast<const char*>(buffer), produced))) {
          return false;
        }
      }
      if (result == Z_STREAM_END) {
        ended_ = true;
        return true;
      }
      if (result == Z_BUF_ERROR || (produced == 0 && stream_.avail_in == 0)) {
        break;
      }
    }
    return true;
  }

 private:
  void init(int window_bits) {
    std::memset(&stream_, 0, sizeof stream_);
    if (inflateInit2(&stream_, window_bits) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  z_stream stream_;
  bool gzip_;
  bool raw_ = false;
  bool produced_any_ = false;
  bool ended_ = false;
};

#ifdef QUARN_HAVE_BROTLI
class BrotliDecoder : public Decoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  bool write(std::string_view in) override {
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    std::uint8_t buffer[16384];
    for (;;) {
      std::uint8_t* next_out = buffer;
      std::size_t avail_out = sizeof buffer;
      BrotliDecoderResult result = BrotliDecoderDecompressStream(state_, &avail_in, &next_in,
                                                                 &avail_out, &next_out, nullptr);
      std::size_t produced = sizeof buffer - avail_out;
      if (result == BROTLI_DECODER_RESULT_ERROR) {
        error = unencoding_error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
        return false;
      }
      if (produced > 0 && !out(std::string_view(reinterpret_cast<const char*>(buffer), produced))) {
        return false;
      }
      if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        return true;
      }
    }
  }

 private:
  BrotliDecoderState* state_;
};
#endif

#ifdef QUARN_HAVE_ZSTD
class ZstdDecoder : public Decoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {
    if (stream_ == nullptr) {
      throw std::bad_alloc();
    }
    ZSTD_initDStream(stream_);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  bool write(std::string_view in) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    char buffer[16384];
    for (;;) {
      ZSTD_outBuffer output{buffer, sizeof buffer, 0};
      std::size_t result = ZSTD_decompressStream(stream_, &output, &input);
      if (ZSTD_isError(result)) {
        error = unencoding_error(ZSTD_getErrorName(result));
        return false;
      }
      if (output.pos > 0 && !out(std::string_view(buffer, output.pos))) {
        return false;
      }
      if (input.pos == input.size && output.pos < output.size) {
        return true;
      }
    }
  }

 private:
  ZSTD_DStream* stream_;
};
#endif

// A decoder for `name` (lower case), or nothing for an unknown encoding.
std::unique_ptr<Decoder> decoder_for(std::string_view name) {
  if (name == "gzip" || name == "x-gzip") {
    return std::make_unique<ZlibDecoder>(true);
  }
  if (name == "deflate") {
    return std::make_unique<ZlibDecoder>(false);
  }
#ifdef QUARN_HAVE_BROTLI
  if (name == "br") {
    return std::make_unique<BrotliDecoder>();
  }
#endif
#ifdef QUARN_HAVE_ZSTD
  if (name == "zstd") {
    return std::make_unique<ZstdDecoder>();
  }
#endif
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The response parser

// Reads one response (interim 1xx heads are read by parsers of their own before it): the head's
// lines into the reply, the body through the decoders into the reply's body.
class ResponseReader : public http::basic_parser<false> {
 public:
  ResponseReader(Http1Reply& reply, std::uint64_t max_body, bool head_only)
      : reply_(reply), max_body_(max_body), head_only_(head_only) {
    header_limit(kMaxHeadBytes);
    // The limit is the endpoint's, counted on the decoded body (see keep).
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
    skip(head_only);
  }

  bool interim() const { return status_ >= 100 && status_ < 200; }
  long status() const { return status_; }
  int version() const { return version_; }
  // Raw body bytes read so far, and the length the head announced.
  std::uint64_t received() const { return received_; }
  std::optional<std::uint64_t> announced() const { return announced_; }
  // Why a callback stopped the parser (empty: the parser's own error).
  const std::string& refusal() const { return refusal_; }
  bool too_large() const { return too_large_; }
  bool broke_lines() const { return too_many_lines_; }

 private:
  void on_request_impl(http::verb, boost::string_view, boost::string_view, int,
                       boost::beast::error_code&) override {}

  void on_response_impl(int code, boost::string_view, int version,
                        boost::beast::error_code& ec) override {
    status_ = code;
    version_ = version;
    if (version != 10 && version != 11) {
      refusal_ = "Unsupported HTTP version (" + std::to_string(version / 10) + "." +
                 std::to_string(version % 10) + ") in response";
      ec = http::error::bad_version;
    } else if (code < 100) {
      refusal_ = "Unsupported response code in HTTP response";
      ec = http::error::bad_status;
    }
  }

  void on_field_impl(http::field, boost::string_view name, boost::string_view value,
                     boost::beast::error_code& ec) override {
    if (interim()) {
      return;
    }
    if (lines_.size() >= kMaxHeaderLines) {
      too_many_lines_ = true;
      ec = http::error::header_limit;
      return;
    }
    if (lines_.empty()) {
      lines_.reserve(kUsualHeaderLines);  // one allocation for a usual head
    }
    lines_.emplace_back(to_ascii_lower(std::string_view(name.data(), name.size())),
                        std::string(value.data(), value.size()));
  }

  void on_header_impl(boost::beast::error_code& ec) override {
    if (interim()) {
      return;
    }
    reply_.status = status_;
    reply_.header_lines = std::move(lines_);
    reply_.head_complete = true;
    for (const auto& [name, value] : reply_.header_lines) {
      if (name != "content-encoding") {
        continue;
      }
      std::string_view rest = value;
      while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::size_t start = item.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
          continue;
        }
        item = item.substr(start, item.find_last_not_of(" \t") - start + 1);
        std::string name_lower = to_ascii_lower(item);
        if (name_lower == "identity" || name_lower == "none") {
          continue;
        }
        if (encodings_.size() == kMaxEncodings) {
          refusal_ = "Reject response due to more than " + std::to_string(kMaxEncodings) +
                     " content encodings";
          ec = http::error::bad_field;
          return;
        }
        encodings_.push_back(std::move(name_lower));
      }
    }
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const& length,
                         boost::beast::error_code& ec) override {
    if (length) {
      announced_ = *length;
      // A body announced larger than the limit is refused before any of it is read.
      if (!head_only_ && *length > max_body_) {
        too_large_ = true;
        ec = http::error::body_limit;
        return;
      }
      if (encodings_.empty() && *length > 0) {
        constexpr std::uint64_t kReserveAtMost = std::uint64_t{1} << 30;
        reply_.body.reserve(static_cast<std::size_t>(std::min(*length, kReserveAtMost)));
      }
    }
  }

  std::size_t on_body_impl(boost::string_view body, boost::beast::error_code& ec) override {
    if (!take(std::string_view(body.data(), body.size()))) {
      ec = http::error::body_limit;
    }
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, boost::string_view, boost::beast::error_code&) override {
  }

  std::size_t on_chunk_body_impl(std::uint64_t, boost::string_view body,
                                 boost::beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }

  void on_finish_impl(boost::beast::error_code&) override {}

  // Passes raw body bytes through the decoders (built at the first bytes) into the reply.
  bool take(std::string_view bytes) {
    received_ += bytes.size();
    if (bytes.empty()) {
      return true;
    }
    if (!decoders_built_) {
      decoders_built_ = true;
      for (const std::string& name : encodings_) {
        std::unique_ptr<Decoder> decoder = decoder_for(name);
        if (!decoder) {
          refusal_ =
              "Unrecognized content encoding type. libcurl understands deflate, gzip, br, zstd "
              "content encodings.";
          return false;
        }
        decoders_.push_back(std::move(decoder));
      }
      // The last encoding applied is undone first: each decoder feeds the one before it.
      for (std::size_t i = 0; i < decoders_.size(); ++i) {
        if (i == 0) {
          decoders_[i]->out = [this](std::string_view decoded) { return keep(decoded); };
        } else {
          Decoder* next = decoders_[i - 1].get();
          decoders_[i]->out = [next](std::string_view decoded) { return next->write(decoded); };
        }
      }
    }
    if (decoders_.empty()) {
      return keep(bytes);
    }
    if (!decoders_.back()->write(bytes)) {
      if (refusal_.empty()) {
        for (const auto& decoder : decoders_) {
          if (!decoder->error.empty()) {
            refusal_ = decoder->error;
          }
        }
      }
      return false;
    }
    return true;
  }

  bool keep(std::string_view decoded) {
    if (decoded.size() > max_body_ - reply_.body.size()) {
      too_large_ = true;
      return false;
    }
    reply_.body.append(decoded);
    return true;
  }

  Http1Reply& reply_;
  std::uint64_t max_body_;
  bool head_only_;
  long status_ = 0;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> lines_;
  std::vector<std::string> encodings_;
  std::vector<std::unique_ptr<Decoder>> decoders_;
  bool decoders_built_ = false;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> announced_;
  std::string refusal_;
  bool too_large_ = false;
  bool too_many_lines_ = false;
};

// The message for a parser error that no callback explained, in curl's words.
std::string parse_failure(const boost::beast::error_code& error, std::string_view first_bytes) {
  if (error == http::error::header_limit) {
    return "Out of memory";
  }
  if (error == http::error::bad_content_length) {
    return "Invalid Content-Length: value";
  }
  if (error == http::error::bad_chunk || error == http::error::bad_chunk_extension) {
    return "Illegal or missing hexadecimal sequence in chunked-encoding";
  }
  if (first_bytes.substr(0, 5) != "HTTP/") {
    return "Received HTTP/0.9 when not allowed";
  }
  auto digit = [&](std::size_t at) {
    return at < first_bytes.size() && first_bytes[at] >= '0' && first_bytes[at] <= '9';
  };
  if (digit(5) && first_bytes.size() > 6 && first_bytes[6] == '.' && digit(7)) {
    return "Unsupported HTTP version (" + std::string(first_bytes.substr(5, 3)) + ") in response";
  }
  return "Weird server reply";
}

// ---------------------------------------------------------------------------------------------
// Connections

// A socket the exchange owns; closed unless handed back to the pool.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int descriptor) : fd(descriptor) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }
  void reset(int descriptor = -1) {
    if (fd >= 0) {
      ::close(fd);
    }
    fd = descriptor;
  }
  int release() { return std::exchange(fd, -1); }
};

long ms_since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

Clock::time_point deadline_of(const Http1Request& request) {
  return request.deadline.value_or(Clock::time_point::max());
}

}  // namespace

bool http1_enabled() {
  return enabled.load(std::memory_order_relaxed);
}

void set_http1_enabled(bool on) {
  enabled.store(on, std::memory_order_relaxed);
}

bool http1_decodes(std::string_view encoding) {
  return decoder_for(encoding) != nullptr;
}

bool http1_proxy_set() {
  return is_set("http_proxy") || is_set("all_proxy") || is_set("ALL_PROXY");
}

std::optional<Http1Target> http1_target(std::string_view url) {
  return http1_target(url, http1_proxy_set());
}

std::optional<Http1Target> http1_target(std::string_view url, bool proxy_set) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !equals_ignoring_ascii_case(url.substr(0, 7), kScheme)) {
    return std::nullopt;
  }
  if (proxy_set) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (target.find('#') != std::string_view::npos || authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  Http1Target out;
  std::string_view host = authority;
  if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::optional<std::uint32_t> port = decimal(authority.substr(colon + 1), 65535);
    if (!port || *port == 0) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(*port);
  }
  // A dotted IPv4 address with four decimal parts, written as the URL parser writes it.
  std::uint32_t address = 0;
  std::string_view parts = host;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = parts.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) {
      return std::nullopt;
    }
    std::optional<std::uint32_t> part = decimal(parts.substr(0, dot), 255);
    if (!part) {
      return std::nullopt;
    }
    address = address << 8 | *part;
    parts = i < 3 ? parts.substr(dot + 1) : std::string_view();
  }
  out.ipv4 = address;
  out.host = std::string(host);
  out.host_header = out.port == 80 ? out.host : out.host + ":" + std::to_string(out.port);
  out.target = target.empty() ? std::string("/") : std::string(target);
  if (out.target[0] == '?') {
    out.target.insert(0, "/");
  }
  return out;
}

Http1Pool::~Http1Pool() {
  for (auto& [origin, connections] : idle_) {
    for (const Kept& connection : connections) {
      ::close(connection.fd);
    }
  }
}

Http1Pool::Idle Http1Pool::take(const Http1Target& target, EventLoop& loop) {
  std::lock_guard lock(mutex_);
  auto found = idle_.find(key(target));
  if (found == idle_.end()) {
    return {};
  }
  std::vector<Kept>& connections = found->second;
  while (!connections.empty()) {
    Kept connection = connections.back();
    connections.pop_back();
    // An idle connection has nothing to read: end of stream or stray bytes mean it is done.
    // The reactor that last waited on it has been watching it since; any other has to ask.
    if (connection.loop == loop.id()) {
      if (loop.quiet_since_wait(connection.fd)) {
        return {connection.fd, true};
      }
    } else {
      char probe;
      ssize_t n = ::recv(connection.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return {connection.fd, false};
      }
    }
    ::close(connection.fd);
  }
  return {};
}

void Http1Pool::give(const Http1Target& target, int fd, const EventLoop& loop) noexcept {
  try {
    std::lock_guard lock(mutex_);
    std::vector<Kept>& connections = idle_[key(target)];
    if (connections.size() < kMaxIdlePerOrigin) {
      connections.push_back(Kept{fd, loop.id()});
      return;
    }
  } catch (...) {
  }
  ::close(fd);
}

namespace {

enum class Step { kDone, kRetry };

// One try on one connection. kRetry: a reused connection was found closed before any of the
// response arrived, and nothing of the reply is set. `kept`: the loop still watches the reused
// connection from its last wait (see Http1Pool::Idle).
Task<Step> exchange_on(Http1Pool& pool, const Http1Request& request, Socket& socket, bool reused,
                       bool kept, Clock::time_point started, Http1Reply& reply) {
  const Http1Target& target = *request.target;
  EventLoop& loop = EventLoop::current();
  const Clock::time_point deadline = deadline_of(request);
  auto timed_out = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    reply.timed_out = true;
    reply.error = "Operation timed out after " + std::to_string(ms_since(started)) +
                  " milliseconds with " + std::to_string(received);
    reply.error +=
        announced ? " out of " + std::to_string(*announced) + " bytes received" : " bytes received";
  };

  if (!reused) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reply.error = "Could not connect: " + std::string(std::strerror(errno));
      co_return Step::kDone;
    }
    socket.reset(fd);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target.port);
    address.sin_addr.s_addr = htonl(target.ipv4);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        bool ready = co_await loop.writable(fd, deadline);
        kept = true;  // waited on through this loop, and open since
        if (!ready) {
          reply.timed_out = true;
          reply.error =
              "Connection timed out after " + std::to_string(ms_since(started)) + " milliseconds";
          co_return Step::kDone;
        }
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
          error = errno;
        }
      }
    }
    if (error != 0) {
      reply.error = "Failed to connect to " + target.host + " port " + std::to_string(target.port) +
                    " after " + std::to_string(ms_since(started)) +
                    " ms: Couldn't connect to server (" + std::strerror(error) + ")";
      co_return Step::kDone;
    }
  }

  // The request goes out whole; a reused connection found closed here has answered nothing.
  std::size_t sent = 0;
  while (sent < request.bytes.size()) {
    ssize_t n =
        ::send(socket.fd, request.bytes.data() + sent, request.bytes.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      bool ready = co_await loop.writable(socket.fd, deadline, kept);
      kept = true;
      if (!ready) {
        timed_out(0, std::nullopt);
        co_return Step::kDone;
      }
      continue;
    }
    if (reused && (errno == EPIPE || errno == ECONNRESET)) {
      co_return Step::kRetry;
    }
    reply.error = "Send failure: " + std::string(std::strerror(errno));
    co_return Step::kDone;
  }

  std::optional<ResponseReader> reader;
  reader.emplace(reply, request.max_body, request.head_only);
  std::string in;  // bytes read but not yet taken by the parser
  bool any_bytes = false;
  // The start of the response, for messages.
  char first_bytes[16];
  std::size_t first_length = 0;
  // The answer takes a round trip: wait for it before the first read.
  bool answered = co_await loop.readable(socket.fd, deadline, kept);
  kept = true;
  if (!answered) {
    timed_out(0, std::nullopt);
    co_return Step::kDone;
  }
  for (;;) {
    // Bytes read go to the parser before the task suspends again, so one buffer per thread
    // serves every exchange.
    static thread_local char buffer[kReadChunk];
    ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!co_await loop.readable(socket.fd, deadline, true)) {
          timed_out(reader->received(), reader->announced());
          co_return Step::kDone;
        }
        continue;
      }
      if (reused && !any_bytes && errno == ECONNRESET) {
        co_return Step::kRetry;
      }
      reply.error = "Recv failure: " + std::string(std::strerror(errno));
      co_return Step::kDone;
    }
    boost::beast::error_code error;
    if (n == 0) {
      if (!any_bytes) {
        if (reused) {
          co_return Step::kRetry;
        }
        reply.error = "Empty reply from server";
        co_return Step::kDone;
      }
      if (!reader->is_header_done()) {
        reply.error = "transfer closed with outstanding read data remaining";
        co_return Step::kDone;
      }
      reader->put_eof(error);
      if (error) {
        if (reader->announced() && !reader->chunked()) {
          reply.error = "transfer closed with " +
                        std::to_string(*reader->announced() - reader->received()) +
                        " bytes remaining to read";
        } else {
          reply.error = "transfer closed with outstanding read data remaining";
        }
        co_return Step::kDone;
      }
      reply.finished = !reply.too_large && reply.error.empty();
      co_return Step::kDone;  // a body read to the end of the connection
    }
    if (!any_bytes) {
      any_bytes = true;
      first_length = std::min(static_cast<std::size_t>(n), sizeof first_bytes);
      std::memcpy(first_bytes, buffer, first_length);
    }
    std::string_view data(buffer, static_cast<std::size_t>(n));
    if (!in.empty()) {
      in.append(data);
      data = in;
    }
    std::size_t used = 0;
    while (used < data.size()) {
      std::size_t taken =
          reader->put(boost::asio::const_buffer(data.data() + used, data.size() - used), error);
      used += taken;
      if (error == http::error::need_more) {
        error = {};
        break;
      }
      if (error) {
        reply.too_large = reader->too_large();
        if (!reply.too_large) {
          reply.error = !reader->refusal().empty() ? reader->refusal()
                        : reader->broke_lines()
                            ? "the response head has more than " + std::to_string(kMaxHeaderLines) +
                                  " header lines"
                            : parse_failure(error, std::string_view(first_bytes, first_length));
        }
        co_return Step::kDone;
      }
      if (reader->is_done()) {
        if (reader->interim()) {
          // A 1xx head; the final response follows on the same connection.
          reader.emplace(reply, request.max_body, request.head_only);
          continue;
        }
        reply.finished = true;
        // The connection serves the next exchange when the server keeps it and nothing
        // follows the response.
        if (used == data.size() && reader->keep_alive()) {
          pool.give(target, socket.release(), loop);
        }
        co_return Step::kDone;
      }
      if (taken == 0) {
        break;
      }
    }
    if (used < data.size()) {
      std::string rest(data.substr(used));
      in = std::move(rest);
    } else {
      in.clear();
    }
  }
}

}  // namespace

Task<Http1Reply> http1_exchange(Http1Pool& pool, Http1Request request) {
  const Clock::time_point started = Clock::now();
  for (int attempt = 0;; ++attempt) {
    Http1Reply reply;
    Socket socket;
    Http1Pool::Idle idle;
    if (attempt == 0) {
      idle = pool.take(*request.target, EventLoop::current());
      socket.reset(idle.fd);
    }
    Step step =
        co_await exchange_on(pool, request, socket, idle.fd >= 0, idle.kept, started, reply);
    if (step == Step::kDone) {
      co_return reply;
    }
  }
}

}  // namespace quarn::runtime
