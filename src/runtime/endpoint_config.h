// Run-time settings of an endpoint, read from the literal entries of its `endpoint` declaration
// before a run starts: base URL, credential scheme, timeout, cache lifetime and retries. Nothing
// is evaluated; a value in any form but the literal ones understood here leaves its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "syntax/program.h"

namespace quarn::runtime {

// Which credential every request to the endpoint carries. The credential itself is read from
// the environment variable `env_var` when each attempt is built, never earlier.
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
  using Node = std::variant<None, Bearer, Header>;
  Node node;
};

struct EndpointConfig {
  std::string base;                           // trailing "/" removed when a URL is built
  AuthScheme auth;                            // default: no credential
  std::optional<std::uint64_t> timeout_ms;    // whole exchange, per request; absent: none
  std::optional<std::uint64_t> cache_ttl_ms;  // absent: responses are not cached
  std::uint32_t retries = 0;                  // extra attempts for GET and HEAD
  bool exponential_backoff = true;            // doubling delays; false: 100 ms every time
};

// The settings of `decl`: its config entries in source order, a later entry of a key
// overwriting an earlier one; unknown keys are ignored.
EndpointConfig endpoint_config(const syntax::EndpointDecl& decl);

}  // namespace quarn::runtime
