// Warnings about endpoint settings. A setting the runtime does not understand would otherwise
// do nothing at all, so every entry the tables do not describe is pointed out; the program
// still compiles, as before these tables existed.
#include "analysis/endpoint_settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "support/http_text.h"
#include "syntax/suggest.h"

namespace quarn::analysis {
namespace {

using syntax::ConfigEntry;
using syntax::Diagnostic;
using syntax::Expr;
using syntax::Span;

// A string whose interpolated parts are all `$VARIABLE`s, or a `$VARIABLE`: text that can be
// completed from the environment before the run starts.
bool is_environment_text(const Expr& expr) {
  // A lone `$VARIABLE` passes at once. Everything else must be a string, so an integer or a call
  // is refused by the null test below.
  if (std::holds_alternative<Expr::EnvVar>(expr.node)) {
    return true;
  }
  const auto* text = std::get_if<Expr::Str>(&expr.node);
  if (text == nullptr) {
    return false;
  }
  for (const syntax::StrPart& part : text->parts) {
    const auto* interp = std::get_if<syntax::StrPart::Interp>(&part.node);
    if (interp != nullptr && !std::holds_alternative<Expr::EnvVar>(interp->expr->node)) {
      return false;
    }
  }
  return true;
}

bool is_call(const Expr& expr) {
  return std::holds_alternative<Expr::Call>(expr.node);
}

bool is_int(const Expr& expr) {
  return std::holds_alternative<Expr::Int>(expr.node);
}

// An empty result means that no candidate is close. Callers test for that instead of an optional:
// with_optional_help drops the help, and check_endpoint_settings puts a list of the known settings
// in its place.
std::string did_you_mean(std::string_view name, const std::vector<std::string>& candidates) {
  std::optional<std::string> close = syntax::suggest_similar(name, candidates);
  return close ? "did you mean `" + *close + "`?" : std::string();
}

Diagnostic with_optional_help(Diagnostic diagnostic, std::string help) {
  return help.empty() ? std::move(diagnostic) : std::move(diagnostic).with_help(std::move(help));
}

// The warning for an `auth` value, if it needs one.
std::optional<Diagnostic> check_auth(const Expr& value) {
  const auto* call = std::get_if<Expr::Call>(&value.node);
  // `callee` ends up null in two cases: the value is not a call at all, such as a bare `$TOKEN`,
  // or it is a call whose callee is not a plain name. Both get the same warning, and below this
  // test `call` is known to be non-null.
  const auto* callee = call != nullptr ? std::get_if<Expr::Var>(&call->callee->node) : nullptr;
  if (callee == nullptr) {
    return Diagnostic::warning("`auth` expects a credential scheme such as `Bearer($TOKEN)`",
                               value.span);
  }
  const AuthSchemeInfo* scheme = find_auth_scheme(callee->name);
  if (scheme == nullptr) {
    std::vector<std::string> names;
    for (const AuthSchemeInfo& known : kAuthSchemes) {
      names.emplace_back(known.name);
    }
    // The span covers the callee alone, so the misspelled scheme name is marked and not its
    // arguments.
    return with_optional_help(
        Diagnostic::warning("unknown auth scheme `" + callee->name + "`", call->callee->span),
        did_you_mean(callee->name, names));
  }
  // all_of is true for an empty argument list, so `Bearer()` is caught only by the count
  // comparison that follows. Both tests are needed: one rejects a wrong number of arguments, the
  // other a literal such as `Bearer("abc")`.
  bool all_variables = std::all_of(call->args.begin(), call->args.end(), [](const Expr& arg) {
    return std::holds_alternative<Expr::EnvVar>(arg.node);
  });
  if (call->args.size() != scheme->arguments || !all_variables) {
    // The wording depends on the table row: a count of 1 gives "one environment variable" with the
    // `($TOKEN)` example, and any other count is printed as a number with the two-variable
    // example. A scheme added with three arguments would need an example of its own.
    std::string count = scheme->arguments == 1
                            ? std::string("one environment variable")
                            : std::to_string(scheme->arguments) + " environment variables";
    return Diagnostic::warning("`" + callee->name + "` takes " + count + ", such as `" +
                                   callee->name +
                                   (scheme->arguments == 1 ? "($TOKEN)`" : "($USER, $PASSWORD)`"),
                               value.span);
  }
  return std::nullopt;
}

// The warnings for a `headers` value.
void check_headers(const Expr& value, std::vector<Diagnostic>& out) {
  const auto* record = std::get_if<Expr::Record>(&value.node);
  // A record written with a type name is refused as well; only the plain `{ ... }` form is read as
  // headers. Without a usable record there are no fields to look at, so this is the only warning
  // for the entry.
  if (record == nullptr || record->type_name) {
    out.push_back(
        Diagnostic::warning("`headers` expects a record of header names and values, such as "
                            "`{ Accept: \"application/json\" }`",
                            value.span));
    return;
  }
  for (const syntax::RecordField& field : record->fields) {
    // The name is tested before the value, so a field yields at most one warning: a field wrong in
    // both respects is reported for its name. The loop carries on after a bad field, so one
    // `headers` entry can add several warnings.
    if (!is_header_name(field.key)) {
      out.push_back(
          Diagnostic::warning("`" + field.key + "` is not a valid header name", field.span));
    } else if (!is_environment_text(*field.value)) {
      out.push_back(Diagnostic::warning(
          "header `" + field.key + "` expects a string or an environment variable",
          field.value->span));
    }
  }
}

// The warning for a value that is not of the kind `kind`, if it needs one. `key` names the
// setting in the message.
std::optional<Diagnostic> check_value(std::string_view key, SettingValue kind,
                                      const ConfigEntry& entry, std::vector<Diagnostic>& out) {
  // `entry.values` must not be empty, because front() on an empty vector is undefined;
  // check_endpoint_settings skips such entries before calling. Except for `kRetry`, only this
  // first value is examined.
  const Expr& first = entry.values.front();
  // Builds the message "`key` expects ..." and marks the first value. It captures by reference, so
  // it may only be used during this call.
  auto expects = [&](std::string_view what) {
    std::string message = "`";
    message.append(key).append("` expects ").append(what);
    return Diagnostic::warning(std::move(message), first.span);
  };
  switch (kind) {
    case SettingValue::kBaseUrl:
      if (!is_environment_text(first)) {
        return expects(
            "a string or an environment variable such as `$API_BASE`; it is read "
            "before the run starts, so only environment variables can be interpolated");
      }
      return std::nullopt;
    case SettingValue::kAuth:
      return check_auth(first);
    case SettingValue::kDuration:
      if (!std::holds_alternative<Expr::Duration>(first.node) && !is_int(first)) {
        return expects("a duration such as `5s`, or an integer of milliseconds");
      }
      return std::nullopt;
    case SettingValue::kCache:
      if (!is_call(first)) {
        return expects("a call such as `ttl(60s)`");
      }
      return std::nullopt;
    case SettingValue::kRetry:
      // An integer is accepted at position 0 only, a call at every position. With the values `3,
      // backoff(constant)` nothing is reported; with `3, 4` the second value is. The loop returns
      // at the first offending value, so an entry gets one warning at most.
      for (std::size_t i = 0; i < entry.values.size(); ++i) {
        const Expr& value = entry.values[i];
        if (!is_call(value) && !(i == 0 && is_int(value))) {
          return Diagnostic::warning(
              "`retry` expects a count, then calls such as `backoff(constant)`", value.span);
        }
      }
      return std::nullopt;
    case SettingValue::kHeaders:
      // Headers can need several warnings while the return value holds only one, so they are
      // appended to `out` directly. Returning nothing then keeps the caller from adding another.
      check_headers(first, out);
      return std::nullopt;
    case SettingValue::kByteCount: {
      const auto* count = std::get_if<Expr::Int>(&first.node);
      // The null test has to come first, since `count` is dereferenced right after it. Zero is
      // refused along with anything that is not an integer literal.
      if (count == nullptr || count->value <= 0) {
        return expects("a positive integer of bytes");
      }
      return std::nullopt;
    }
    case SettingValue::kCount: {
      const auto* count = std::get_if<Expr::Int>(&first.node);
      if (count == nullptr || count->value <= 0) {
        return expects("a positive integer");
      }
      return std::nullopt;
    }
    case SettingValue::kAny:
      return std::nullopt;
  }
  // Every enumerator returns inside the switch, so this is reached only for a value that is none
  // of them. Leaving out a `default` lets compilers warn when a new enumerator has no case.
  return std::nullopt;
}

}  // namespace

const EndpointSettingInfo* find_endpoint_setting(std::string_view key) {
  for (const EndpointSettingInfo& setting : kEndpointSettings) {
    if (setting.key == key) {
      // The pointer refers to a row of a constant table with static storage, so callers may keep
      // it without owning it. The scan is linear and the first matching row wins.
      return &setting;
    }
  }
  return nullptr;
}

const AuthSchemeInfo* find_auth_scheme(std::string_view name) {
  for (const AuthSchemeInfo& scheme : kAuthSchemes) {
    if (scheme.name == name) {
      return &scheme;
    }
  }
  return nullptr;
}

void check_endpoint_settings(const syntax::EndpointDecl& decl, std::vector<Diagnostic>& out) {
  for (const ConfigEntry& entry : decl.config) {
    if (entry.values.empty()) {
      continue;  // the parser never builds one
    }
    const EndpointSettingInfo* setting = find_endpoint_setting(entry.key);
    if (setting == nullptr) {
      std::vector<std::string> keys;
      for (const EndpointSettingInfo& known : kEndpointSettings) {
        keys.emplace_back(known.key);
      }
      // Only the key is underlined, not the values after it. This relies on the entry's span
      // starting at its key: a key of 7 characters at offset 40 gives the span 40 to 47.
      Span key_span{entry.span.start, entry.span.start + entry.key.size()};
      std::string help = did_you_mean(entry.key, keys);
      // When no known key is close, the help lists every setting in table order, separated by
      // commas, so an unknown key never goes without help.
      if (help.empty()) {
        help = "the settings are";
        for (std::size_t i = 0; i < keys.size(); ++i) {
          help += (i == 0 ? " `" : ", `") + keys[i] + "`";
        }
      }
      out.push_back(Diagnostic::warning("unknown endpoint setting `" + entry.key + "`", key_span)
                        .with_help(std::move(help)));
      // An unknown key has no row to say which kind its values should be, so they are not checked.
      continue;
    }
    // Any header warnings are already in `out` when check_value returns, and entries are visited
    // in declaration order, which keeps the warnings in source order.
    if (std::optional<Diagnostic> warning = check_value(entry.key, setting->value, entry, out)) {
      out.push_back(std::move(*warning));
    }
  }
}

}  // namespace quarn::analysis
