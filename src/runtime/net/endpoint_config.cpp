// Completing endpoint settings from the environment and merging request headers over them.
#include "runtime/net/endpoint_config.h"

#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "support/http_text.h"

namespace quarn::runtime {
namespace {

// `text` completed from the environment, or the failure naming the unset variable.
Result<std::string> read_text(const SettingText& text, const std::string& endpoint,
                              std::string_view setting) {
  std::string out;
  for (const SettingTextPart& part : text) {
    if (!part.env_var) {
      out += part.text;
      continue;
    }
    const char* value = std::getenv(part.text.c_str());
    // A variable that is set but empty passes and adds nothing; an unset one fails the whole text.
    if (value == nullptr) {
      return Failure{"endpoint `" + endpoint + "`: environment variable `" + part.text +
                     "` of its `" + std::string(setting) + "` is not set"};
    }
    out += value;
  }
  return out;
}

}  // namespace

Result<EndpointConfig> read_endpoint_environment(EndpointConfig config,
                                                 const std::string& endpoint) {
  // Without `base_text`, `config.base` keeps the value it came with.
  if (!config.base_text.empty()) {
    Result<std::string> base = read_text(config.base_text, endpoint, "base");
    if (!base.ok()) {
      return base.take_failure();
    }
    config.base = std::move(base.value());
  }
  for (EndpointHeader& header : config.headers) {
    if (!is_header_name(header.name)) {
      return Failure{"endpoint `" + endpoint + "`: `" +
                     (is_header_value(header.name) ? header.name : std::string("?")) +
                     "` is not a valid header name"};
    }
    Result<std::string> value = read_text(header.text, endpoint, "headers");
    if (!value.ok()) {
      return value.take_failure();
    }
    // Checked on the completed value, because a variable can bring in a line break that would end
    // the header early and start another.
    if (!is_header_value(value.value())) {
      return Failure{"endpoint `" + endpoint + "`: refused to send the header `" + header.name +
                     "`: its value holds a control character"};
    }
    header.value = std::move(value.value());
  }
  return config;
}

Result<std::vector<std::pair<std::string, std::string>>> merge_headers(
    const std::vector<EndpointHeader>& endpoint,
    std::vector<std::pair<std::string, std::string>> request) {
  // Just the request's headers are checked here. The endpoint's are copied as they stand, so
  // read_endpoint_environment must have filled and checked their values before.
  for (const auto& [name, value] : request) {
    if (!is_header_name(name)) {
      return Failure{"refused to send the header `" +
                     (is_header_value(name) ? name : std::string("?")) +
                     "`: it is not a valid header name"};
    }
    if (!is_header_value(value)) {
      return Failure{"refused to send the header `" + name +
                     "`: its value holds a control character"};
    }
  }
  // Comes after the checks, so a bad request header fails even when the endpoint has none of its
  // own.
  if (endpoint.empty()) {
    return request;
  }
  std::unordered_set<std::string> own_names;
  for (const auto& [name, value] : request) {
    own_names.insert(to_ascii_lower(name));
  }
  std::vector<std::pair<std::string, std::string>> merged;
  merged.reserve(endpoint.size() + request.size());
  for (const EndpointHeader& header : endpoint) {
    // Endpoint headers Accept and X-Team with a request header accept give X-Team, then accept.
    // Names repeated within one list are all kept, since endpoint names are compared with the
    // request's alone.
    if (own_names.empty() || own_names.count(to_ascii_lower(header.name)) == 0) {
      merged.emplace_back(header.name, header.value);
    }
  }
  for (auto& pair : request) {
    merged.push_back(std::move(pair));
  }
  return merged;
}

}  // namespace quarn::runtime
