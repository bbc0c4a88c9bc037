// The settings an endpoint declaration understands and the credential schemes of its `auth`
// setting, as tables (endpoint_settings.def, auth_schemes.def). The checker reads them to warn
// about anything else; analysis/endpoint_config reads them to apply each entry.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "syntax/diagnostic.h"
#include "syntax/program.h"

namespace quarn::analysis {

// What the values of a setting must look like.
enum class SettingValue {
  kBaseUrl,    // a string, interpolating only `$VARIABLE`s, or a `$VARIABLE`
  kAuth,       // a call of a credential scheme with its environment variables
  kDuration,   // a duration literal, or an integer of milliseconds
  kCache,      // a call such as `ttl(60s)`
  kRetry,      // an integer count, then calls such as `backoff(constant)`
  kHeaders,    // a record of header names to strings or `$VARIABLE`s
  kByteCount,  // a positive integer of bytes
  kCount,      // a positive integer
  kAny,        // anything: accepted, without effect at run time
};

struct EndpointSettingInfo {
  std::string_view key;
  SettingValue value;
  std::string_view detail;  // a one-line description for editors
};

inline constexpr EndpointSettingInfo kEndpointSettings[] = {
#define QUARN_ENDPOINT_SETTING(key, value, applier, detail) {#key, SettingValue::value, detail},
#include "analysis/endpoint_settings.def"
#undef QUARN_ENDPOINT_SETTING
};

struct AuthSchemeInfo {
  std::string_view name;
  std::size_t arguments;  // how many `$VARIABLE`s the call takes
};

inline constexpr AuthSchemeInfo kAuthSchemes[] = {
#define QUARN_AUTH_SCHEME(name, arguments, builder) {#name, arguments},
#include "analysis/auth_schemes.def"
#undef QUARN_AUTH_SCHEME
};

// The row of the setting `key` (compared exactly), or nullptr.
const EndpointSettingInfo* find_endpoint_setting(std::string_view key);

// The row of the credential scheme `name` (compared exactly), or nullptr.
const AuthSchemeInfo* find_auth_scheme(std::string_view name);

// Appends to `out` a warning for each entry of `decl` whose key is unknown, whose auth scheme
// is unknown, or whose value is not of the kind its row asks for; in source order, with a
// "did you mean" help where a known name is close.
void check_endpoint_settings(const syntax::EndpointDecl& decl,
                             std::vector<syntax::Diagnostic>& out);

}  // namespace quarn::analysis
