// Reading endpoint settings from the declaration's config entries, one applier per row of the
// settings table. Only literal forms count: strings and `$VARIABLE`s for the base and header
// values, duration and integer literals for times and counts, and calls of the known names
// (the credential schemes, `ttl`, `backoff`) with literal arguments.
#include "analysis/endpoint_config.h"

#include <limits>
#include <string_view>
#include <utility>

#include "analysis/endpoint_settings.h"
#include "syntax/program.h"

namespace quarn::analysis {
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

// The text of a string literal or `$VARIABLE` as parts; nothing for any other form. An
// interpolated part other than a `$VARIABLE` cannot be read before the run and contributes
// nothing.
std::optional<SettingText> setting_text(const Expr& expr) {
  if (const auto* env = std::get_if<Expr::EnvVar>(&expr.node)) {
    return SettingText{SettingTextPart{env->name, true}};
  }
  const auto* text = std::get_if<Expr::Str>(&expr.node);
  if (text == nullptr) {
    return std::nullopt;
  }
  SettingText parts;
  for (const syntax::StrPart& part : text->parts) {
    if (const auto* literal = std::get_if<syntax::StrPart::Text>(&part.node)) {
      parts.push_back(SettingTextPart{literal->text, false});
    } else if (const auto* env = std::get_if<Expr::EnvVar>(
                   &std::get<syntax::StrPart::Interp>(part.node).expr->node)) {
      parts.push_back(SettingTextPart{env->name, true});
    }
  }
  return parts;
}

bool names_variable(const SettingText& text) {
  for (const SettingTextPart& part : text) {
    if (part.env_var) {
      return true;
    }
  }
  return false;
}

// The literal parts of `text` joined, variables left out.
std::string literal_text(const SettingText& text) {
  std::string joined;
  for (const SettingTextPart& part : text) {
    if (!part.env_var) {
      joined += part.text;
    }
  }
  return joined;
}

// The names of the environment variables that are the arguments of `call`, if all are.
std::optional<std::vector<std::string>> env_var_arguments(const Expr::Call& call) {
  std::vector<std::string> names;
  for (const Expr& arg : call.args) {
    const auto* env = std::get_if<Expr::EnvVar>(&arg.node);
    if (env == nullptr) {
      return std::nullopt;
    }
    names.push_back(env->name);
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// Credential schemes: one builder per row of auth_schemes.def, given the variables' names
// (as many as the row says).

AuthScheme bearer_auth(const std::vector<std::string>& vars) {
  return AuthScheme{AuthScheme::Bearer{vars[0]}};
}

AuthScheme api_key_auth(const std::vector<std::string>& vars) {
  return AuthScheme{AuthScheme::Header{"X-Api-Key", vars[0]}};
}

AuthScheme basic_auth(const std::vector<std::string>& vars) {
  return AuthScheme{AuthScheme::Basic{vars[0], vars[1]}};
}

struct AuthBuilder {
  std::string_view name;
  std::size_t arguments;
  AuthScheme (*build)(const std::vector<std::string>&);
};

constexpr AuthBuilder kAuthBuilders[] = {
#define QUARN_AUTH_SCHEME(name, arguments, builder) {#name, arguments, &builder},
#include "analysis/auth_schemes.def"
#undef QUARN_AUTH_SCHEME
};

// ---------------------------------------------------------------------------------------------
// Settings: one applier per row of endpoint_settings.def.

void apply_base(const ConfigEntry& entry, EndpointConfig& config) {
  std::optional<SettingText> text = setting_text(entry.values.front());
  if (!text) {
    return;
  }
  config.base = literal_text(*text);
  config.base_text = names_variable(*text) ? std::move(*text) : SettingText{};
}

// A scheme from the table called with as many `$VARIABLE`s as it takes; anything else
// discards an earlier setting.
void apply_auth(const ConfigEntry& entry, EndpointConfig& config) {
  config.auth = AuthScheme{AuthScheme::None{}};
  for (const AuthBuilder& scheme : kAuthBuilders) {
    if (const Expr::Call* call = call_of(entry.values.front(), scheme.name)) {
      std::optional<std::vector<std::string>> vars = env_var_arguments(*call);
      if (vars && vars->size() == scheme.arguments) {
        config.auth = scheme.build(*vars);
      }
      return;
    }
  }
}

void apply_timeout(const ConfigEntry& entry, EndpointConfig& config) {
  config.timeout_ms = literal_millis(entry.values.front());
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

// A record of names to strings or `$VARIABLE`s replaces the headers of an earlier entry;
// fields of other forms are left out.
void apply_headers(const ConfigEntry& entry, EndpointConfig& config) {
  const auto* record = std::get_if<Expr::Record>(&entry.values.front().node);
  if (record == nullptr) {
    return;
  }
  config.headers.clear();
  for (const syntax::RecordField& field : record->fields) {
    if (std::optional<SettingText> text = setting_text(*field.value)) {
      std::string value = literal_text(*text);
      config.headers.push_back(EndpointHeader{field.key, std::move(*text), std::move(value)});
    }
  }
}

void apply_max_body(const ConfigEntry& entry, EndpointConfig& config) {
  if (const auto* bytes = std::get_if<Expr::Int>(&entry.values.front().node)) {
    if (bytes->value > 0) {
      config.max_body = static_cast<std::uint64_t>(bytes->value);
    }
  }
}

void apply_concurrency(const ConfigEntry& entry, EndpointConfig& config) {
  if (const auto* count = std::get_if<Expr::Int>(&entry.values.front().node)) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (count->value > 0) {
      config.concurrency = static_cast<std::uint64_t>(count->value) > kMax
                               ? kMax
                               : static_cast<std::uint32_t>(count->value);
    }
  }
}

void apply_nothing(const ConfigEntry&, EndpointConfig&) {}

struct SettingApplier {
  std::string_view key;
  void (*apply)(const ConfigEntry&, EndpointConfig&);
};

constexpr SettingApplier kAppliers[] = {
#define QUARN_ENDPOINT_SETTING(key, value, applier, detail) {#key, &applier},
#include "analysis/endpoint_settings.def"
#undef QUARN_ENDPOINT_SETTING
};

}  // namespace

EndpointConfig endpoint_config(const syntax::EndpointDecl& decl) {
  EndpointConfig config;
  for (const ConfigEntry& entry : decl.config) {
    if (entry.values.empty()) {
      continue;  // the parser never builds one; nothing to read if it did
    }
    for (const SettingApplier& setting : kAppliers) {
      if (setting.key == entry.key) {
        setting.apply(entry, config);
        break;
      }
    }
  }
  return config;
}

}  // namespace quarn::analysis
