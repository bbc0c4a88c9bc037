// Request URLs of the HTTP transport: the endpoint's base joined with a request path, the query
// parameters serialised as a form-encoded query, and the text under which a response is cached.
// Parsing and canonical text come from the HTTP client's URL parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analysis/path_text.h"
#include "support/result.h"

namespace quarn::runtime {

// One query parameter as the fetch step hands it over: name and plain value text, unencoded.
struct QueryPair {
  std::string name;
  std::string value;
};

// `base` without its trailing "/" characters, followed by `path` (which begins with "/").
std::string join_base_and_path(std::string_view base, std::string_view path);

// The literal text of a path segment as sent; encoded once per fetch when the plans are built.
using analysis::append_path_text;

// `text` in application/x-www-form-urlencoded form: ASCII letters, digits and "*-._" unchanged,
// a space as "+", every other byte as "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view text);

// The cache text of a request: `url`, then "|name=value" per parameter in order, unescaped.
std::string cache_key(std::string_view url, const std::vector<QueryPair>& params);

// The absolute URL to request: `url` parsed (it must carry a scheme), with `params` appended to
// its query as form-encoded "name=value" pairs joined by "&". An empty query leaves no "?".
// Fails with the parser's description when `url` is not a valid absolute URL.
Result<std::string> request_url(std::string_view url, const std::vector<QueryPair>& params);

// request_url by the parser alone, for every URL; request_url gives the same text without
// parsing where the parser would keep the text as it is.
Result<std::string> parsed_request_url(std::string_view url, const std::vector<QueryPair>& params);

}  // namespace quarn::runtime
