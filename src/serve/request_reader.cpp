// Request parsing on Boost.Beast's parser, fed from the connection's buffer.
#include "serve/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/ascii.h"

namespace quarn::serve {

namespace http = boost::beast::http;

// Wraps the Beast parser that holds the request parsed so far across calls. feed() fills it from
// the connection's buffer until it reports Done or Failed, header_done() and expects_continue()
// look into it on the way, and take() moves the finished message out as a plain Request.
struct RequestReader::Parser {
  http::request_parser<http::string_body> parser;
};

// The comparison is exact, so "Content-Type" finds nothing: take() stores names in lower case and
// the caller must ask the same way.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field == name) {
      return &value;
    }
  }
  return nullptr;
}

RequestReader::RequestReader(const ReadLimits& limits) : parser_(std::make_unique<Parser>()) {
  parser_->parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser_->parser.body_limit(limits.max_body_bytes);
  // Parse the body together with the header when both are in the buffer.
  parser_->parser.eager(true);
}

// Defined here because unique_ptr needs the complete Parser to delete it, and the header only
// declares that type.
RequestReader::~RequestReader() = default;

RequestReader::Progress RequestReader::feed(std::string& buffer) {
  auto& parser = parser_->parser;
  std::size_t used = 0;
  boost::beast::error_code error;
  // Stopping at is_done() is what leaves a pipelined request's bytes unread in the buffer.
  while (used < buffer.size() && !parser.is_done()) {
    std::size_t step =
        parser.put(boost::asio::const_buffer(buffer.data() + used, buffer.size() - used), error);
    used += step;
    // Not a failure: the parser wants more than the buffer holds. Bytes it did not count as used
    // stay at the front, so the next call must present them again with the new ones appended.
    if (error == http::error::need_more) {
      error = {};
      break;
    }
    if (error) {
      break;
    }
  }
  buffer.erase(0, used);
  if (error) {
    failure_status_ = error == http::error::body_limit     ? 413
                      : error == http::error::header_limit ? 431
                                                           : 400;
    return Progress::Failed;
  }
  return parser.is_done() ? Progress::Done : Progress::NeedMore;
}

bool RequestReader::header_done() const {
  return parser_->parser.is_header_done();
}

bool RequestReader::expects_continue() const {
  const auto& message = parser_->parser.get();
  auto expect = message.find(http::field::expect);
  return expect != message.end() && boost::beast::iequals(expect->value(), "100-continue");
}

// Call once, after feed() returned Done: release() moves the message out of the parser.
Request RequestReader::take() {
  http::request<http::string_body> message = parser_->parser.release();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.keep_alive = message.keep_alive();
  // Beast encodes the version as major times ten plus minor, so HTTP/1.0 is 10 and HTTP/1.1 is 11.
  request.http10 = message.version() == 10;
  for (const auto& field : message) {
    auto name = field.name_string();
    request.headers.emplace_back(to_ascii_lower({name.data(), name.size()}),
                                 std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

}  // namespace quarn::serve
