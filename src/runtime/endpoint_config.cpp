// Reading endpoint settings from the declaration's config entries. Only literal forms count:
// a string for the base, duration and integer literals for times and counts, and calls of the
// known names (`Bearer`, `Token`, `ApiKey`, `ttl`, `backoff`) with literal arguments.
#include "runtime/endpoint_config.h"

#include <limits>
#include <string_view>
#include <utility>

namespace quarn::runtime {
namespace {

using syntax::ConfigEntry;
using syntax::Expr;

// The call `expr` when its callee is the plain name `name`, else nullptr.
const Expr::Call* call_of(const Expr& expr, std::string_view name) {
  const auto* call = std::get_if<Expr::Call>(&expr.node);
  if (call == nullptr) {
    return nullptr;
  }
  const auto* callee = std::get_if<Expr::Var>(&call->callee->node);
  return callee != nullptr && callee->name == name ? call : nullptr;
}

// The milliseconds of a duration literal or an integer literal (integer literals are never
// negative: a minus sign makes a negation expression); nothing for any other form.
std::optional<std::uint64_t> literal_millis(const Expr& expr) {
  if (const auto* duration = std::get_if<Expr::Duration>(&expr.node)) {
    return duration->millis;
  }
  if (const auto* integer = std::get_if<Expr::Int>(&expr.node)) {
    if (integer->value >= 0) {
      return static_cast<std::uint64_t>(integer->value);
    }
  }
  return std::nullopt;
}

// The name of the environment variable that is the first argument of `call`, if it is one.
const std::string* env_var_argument(const Expr::Call& call) {
  if (call.args.empty()) {
    return nullptr;
  }
  const auto* env = std::get_if<Expr::EnvVar>(&call.args.front().node);
  return env != nullptr ? &env->name : nullptr;
}

void apply_base(const ConfigEntry& entry, EndpointConfig& config) {
  const auto* text = std::get_if<Expr::Str>(&entry.values.front().node);
  if (text == nullptr) {
    return;
  }
  // Interpolated parts cannot be evaluated before the run and contribute nothing.
  std::string base;
  for (const syntax::StrPart& part : text->parts) {
    if (const auto* literal = std::get_if<syntax::StrPart::Text>(&part.node)) {
      base += literal->text;
    }
  }
  config.base = std::move(base);
}

AuthScheme auth_from(const Expr& value) {
  for (std::string_view name : {"Bearer", "Token"}) {
    if (const Expr::Call* call = call_of(value, name)) {
      if (const std::string* env_var = env_var_argument(*call)) {
        return AuthScheme{AuthScheme::Bearer{*env_var}};
      }
      return AuthScheme{AuthScheme::None{}};
    }
  }
  if (const Expr::Call* call = call_of(value, "ApiKey")) {
    if (const std::string* env_var = env_var_argument(*call)) {
      return AuthScheme{AuthScheme::Header{"X-Api-Key", *env_var}};
    }
  }
  return AuthScheme{AuthScheme::None{}};
}

void apply_cache(const ConfigEntry& entry, EndpointConfig& config) {
  const Expr::Call* ttl = call_of(entry.values.front(), "ttl");
  if (ttl == nullptr) {
    return;  // another cache kind: not implemented, so nothing is cached by it
  }
  config.cache_ttl_ms = ttl->args.empty() ? std::nullopt : literal_millis(ttl->args.front());
}

void apply_retry(const ConfigEntry& entry, EndpointConfig& config) {
  if (const auto* count = std::get_if<Expr::Int>(&entry.values.front().node)) {
    // Saturates: a count past 32 bits must not wrap around to a handful of retries.
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    config.retries = count->value < 0 ? config.retries
                     : static_cast<std::uint64_t>(count->value) > kMax
                         ? kMax
                         : static_cast<std::uint32_t>(count->value);
  }
  for (const Expr& value : entry.values) {
    const Expr::Call* backoff = call_of(value, "backoff");
    if (backoff == nullptr || backoff->args.size() != 1) {
      continue;
    }
    if (const auto* kind = std::get_if<Expr::Var>(&backoff->args.front().node)) {
      config.exponential_backoff = kind->name != "constant";
    }
  }
}

}  // namespace

EndpointConfig endpoint_config(const syntax::EndpointDecl& decl) {
  EndpointConfig config;
  for (const ConfigEntry& entry : decl.config) {
    if (entry.values.empty()) {
      continue;  // the parser never builds one; nothing to read if it did
    }
    const Expr& first = entry.values.front();
    if (entry.key == "base") {
      apply_base(entry, config);
    } else if (entry.key == "auth") {
      config.auth = auth_from(first);
    } else if (entry.key == "timeout") {
      config.timeout_ms = literal_millis(first);
    } else if (entry.key == "cache") {
      apply_cache(entry, config);
    } else if (entry.key == "retry") {
      apply_retry(entry, config);
    }
    // "trace", "metrics" and unknown keys have no effect at run time.
  }
  return config;
}

}  // namespace quarn::runtime
