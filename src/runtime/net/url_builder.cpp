// Building request URLs with libcurl's URL parser, so the text sent is exactly the text the
// client would produce from it, and serialising query parameters.
#include "runtime/net/url_builder.h"

#include <curl/curl.h>

#include <memory>

namespace quarn::runtime {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

bool keeps_form_byte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_';
}

Failure url_failure(CURLUcode code) {
  return Failure{std::string("invalid request URL: ") + curl_url_strerror(code)};
}

// Removes `part` from `url` and returns its text as curl holds it (empty when absent).
std::string take_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) {
    return {};
  }
  std::string taken(CurlText(text).get());
  curl_url_set(url, part, nullptr, 0);
  return taken;
}

}  // namespace

std::string join_base_and_path(std::string_view base, std::string_view path) {
  std::size_t end = base.find_last_not_of('/');
  std::string url(base.substr(0, end == std::string_view::npos ? 0 : end + 1));
  url += path;
  return url;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (keeps_form_byte(byte)) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string cache_key(std::string_view url, const std::vector<QueryPair>& params) {
  std::string key(url);
  for (const QueryPair& pair : params) {
    key += '|';
    key += pair.name;
    key += '=';
    key += pair.value;
  }
  return key;
}

Result<std::string> request_url(std::string_view url, const std::vector<QueryPair>& params) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) {
    return url_failure(CURLUE_OUT_OF_MEMORY);
  }
  // Spaces and other bytes a URL cannot hold as they are get percent-encoded, as a browser's
  // parser would; no default scheme is guessed, so a bare host name fails here.
  std::string text(url);
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      code != CURLUE_OK) {
    return url_failure(code);
  }
  // The query is appended to curl's text of the rest rather than set through curl, whose
  // text of a query does not keep the upper-case escapes of the form encoding.
  std::string query = take_part(parsed.get(), CURLUPART_QUERY);
  std::string fragment = take_part(parsed.get(), CURLUPART_FRAGMENT);
  for (const QueryPair& pair : params) {
    if (!query.empty()) {
      query += '&';
    }
    query += form_urlencode(pair.name);
    query += '=';
    query += form_urlencode(pair.value);
  }
  char* rest = nullptr;
  if (CURLUcode code = curl_url_get(parsed.get(), CURLUPART_URL, &rest, 0); code != CURLUE_OK) {
    return url_failure(code);
  }
  std::string full(CurlText(rest).get());
  if (!query.empty()) {
    full += '?';
    full += query;
  }
  if (!fragment.empty()) {
    full += '#';
    full += fragment;
  }
  return full;
}

}  // namespace quarn::runtime
