// An endpoint's settings as its declaration states them, read once from the entries of the
// `endpoint` declaration through the settings table (endpoint_settings.def): base URL,
// credential scheme, headers, timeout, cache lifetime, retries, the body size limit and the
// concurrency limit. Plain data: the runtime completes the parts that name environment
// variables when a run starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn::syntax {
struct EndpointDecl;
}

namespace quarn::analysis {

// Which credential every request to the endpoint carries. The credential itself is read from
// the environment when each attempt is built, never earlier.
struct AuthScheme {
  struct None {};
  // Authorization: Bearer <value>.
  struct Bearer {
    std::string env_var;
  };
  // `name`: <value>, the value as is.
  struct Header {
    std::string name;
    std::string env_var;
  };
  // Authorization: Basic <base64 of user ":" password>.
  struct Basic {
    std::string user_var;
    std::string password_var;
  };
  using Node = std::variant<None, Bearer, Header, Basic>;
  Node node;
};

// Text written partly as literal text and partly as environment variables, such as
// "https://{$HOST}/v2": each part is literal text or, with `env_var` set, a variable's name.
struct SettingTextPart {
  std::string text;
  bool env_var = false;
};
using SettingText = std::vector<SettingTextPart>;

// A header sent with every request of the endpoint. `value` holds the literal parts of `text`
// until read_endpoint_environment completes it.
struct EndpointHeader {
  std::string name;
  SettingText text;
  std::string value;
};

// The body size limit of an endpoint without a `max_body` setting: 256 MiB.
inline constexpr std::uint64_t kDefaultMaxBody = std::uint64_t{256} << 20;

// How many requests of one endpoint may be in flight at once without a `concurrency` setting.
inline constexpr std::uint32_t kDefaultConcurrency = 64;

struct EndpointConfig {
  std::string base;                                 // trailing "/" removed when a URL is built
  SettingText base_text;                            // as written; empty when it holds no variable
  AuthScheme auth;                                  // default: no credential
  std::vector<EndpointHeader> headers;              // in source order, names as written
  std::optional<std::uint64_t> timeout_ms;          // whole exchange, per request; absent: none
  std::optional<std::uint64_t> cache_ttl_ms;        // absent: responses are not cached
  std::uint32_t retries = 0;                        // extra attempts for GET and HEAD
  bool exponential_backoff = true;                  // doubling delays; false: 100 ms every time
  std::uint64_t max_body = kDefaultMaxBody;         // bytes of a response body, after decoding
  std::uint32_t concurrency = kDefaultConcurrency;  // requests in flight at once, whole run
};

// The settings of `decl`: its config entries in source order, a later entry of a key
// overwriting an earlier one; unknown keys and values of unknown forms are ignored (the
// checker warns about them). Nothing is read from the environment.
EndpointConfig endpoint_config(const syntax::EndpointDecl& decl);

}  // namespace quarn::analysis
