// Building request URLs with libcurl's URL parser, so the text sent is exactly the text the
// client would produce from it, and serialising query parameters.
#include "runtime/net/url_builder.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>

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

// Whether the parser leaves every byte of a path as it is: letters, digits, the punctuation a
// path segment is sent with, and escapes already made. A "." right after a "/" (a dot segment, or
// a name that starts with one) and an escaped dot are left to the parser, which removes dot
// segments.
bool path_kept_as_is(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!*+;=:@&'/,$()";
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (path.empty() || path.front() != '/') {
    return false;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kKept.find(c) != std::string_view::npos;
    if (c == '%') {
      if (i + 2 >= path.size() || !hex(path[i + 1]) || !hex(path[i + 2]) ||
          (path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E'))) {
        return false;
      }
    } else if (!plain || (c == '.' && path[i - 1] == '/')) {
      return false;
    }
  }
  return true;
}

// The parser's own text of `url`, or nothing when it refuses it.
std::optional<std::string> parsed_text(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return std::string(CurlText(text).get());
}

// Whether the parser gives back `origin` (scheme "://" authority) unchanged in front of any path
// it leaves as it is. Asked of the parser once per origin and thread: a run sends most of its
// requests to one or two origins, so a handful of remembered answers spares nearly every request
// the parse.
bool origin_kept_as_is(std::string_view origin) {
  struct Known {
    std::string origin;
    bool kept = false;
  };
  constexpr std::size_t kRemembered = 8;
  thread_local std::array<Known, kRemembered> known;
  thread_local std::size_t next = 0;
  for (const Known& entry : known) {
    if (!entry.origin.empty() && entry.origin == origin) {
      return entry.kept;
    }
  }
  std::string probe(origin);
  probe += "/p";
  std::optional<std::string> text = parsed_text(probe);
  bool kept = text && *text == probe;
  known[next] = Known{std::string(origin), kept};
  next = (next + 1) % kRemembered;
  return kept;
}

// The length of the scheme and authority at the start of `url` when the scheme is http or https
// in lower case and a path follows; 0 otherwise.
std::size_t origin_length(std::string_view url) {
  std::size_t scheme = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (scheme == 0) {
    return 0;
  }
  std::size_t slash = url.find('/', scheme);
  if (slash == std::string_view::npos || slash == scheme) {
    return 0;
  }
  std::string_view authority = url.substr(scheme, slash - scheme);
  // A user name or password in the authority is left to the parser: it is not remembered here.
  if (authority.find_first_of("?#@") != std::string_view::npos) {
    return 0;
  }
  return slash;
}

void append_query(std::string& query, const std::vector<QueryPair>& params) {
  for (const QueryPair& pair : params) {
    if (!query.empty()) {
      query += '&';
    }
    query += form_urlencode(pair.name);
    query += '=';
    query += form_urlencode(pair.value);
  }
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
  // Most requests go to an origin the parser keeps as written, along a path it keeps as well:
  // then its text would be `url` itself, and the query is all there is to add.
  if (std::size_t origin = origin_length(url); origin != 0 && path_kept_as_is(url.substr(origin)) &&
                                               origin_kept_as_is(url.substr(0, origin))) {
    std::string query;
    append_query(query, params);
    std::string full;
    full.reserve(url.size() + 1 + query.size());
    full += url;
    if (!query.empty()) {
      full += '?';
      full += query;
    }
    return full;
  }
  return parsed_request_url(url, params);
}

Result<std::string> parsed_request_url(std::string_view url, const std::vector<QueryPair>& params) {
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
  append_query(query, params);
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
