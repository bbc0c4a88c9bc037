// Run-time settings of an endpoint: the settings its declaration states (analysis/endpoint_config),
// read once per run, completed from the environment (the parts of `base` and `headers` that name
// variables) once when the run starts, by read_endpoint_environment.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "analysis/endpoint_config.h"
#include "support/result.h"

namespace quarn::runtime {

using analysis::AuthScheme;
using analysis::EndpointConfig;
using analysis::EndpointHeader;
using analysis::kDefaultConcurrency;
using analysis::kDefaultMaxBody;
using analysis::SettingText;
using analysis::SettingTextPart;

// One endpoint's settings as a run holds them: read from its declaration once when the run is
// prepared, and named by the endpoint's id (its place among the declarations in source order).
// The run context owns them for as long as the run's transport may use them. The environment
// parts of `config` are not read yet; credentials are never among them.
struct EndpointSettings {
  std::size_t id = 0;
  std::string name;
  EndpointConfig config;
  // A later declaration of the same name replaces this one: no fetch reaches it.
  bool replaced = false;
};

// Completes `config` from the environment as it is now: the variables of `base` and of header
// values. Fails, naming the endpoint `endpoint` and the variable, when a variable is unset,
// and when a header name is not a valid header name or a value holds a control character (the
// message never shows a value).
Result<EndpointConfig> read_endpoint_environment(EndpointConfig config,
                                                 const std::string& endpoint);

// The extra headers of one request: the endpoint's `endpoint` headers, then `request` headers,
// where a request header replaces an endpoint header of the same name (compared without
// regard to case). Fails, naming the header but never its value, when a request header's name
// is not a valid header name or its value holds a control character.
Result<std::vector<std::pair<std::string, std::string>>> merge_headers(
    const std::vector<EndpointHeader>& endpoint,
    std::vector<std::pair<std::string, std::string>> request);

}  // namespace quarn::runtime
