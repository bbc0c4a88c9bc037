// The fetch step: builds a request from a fetch statement, takes its outcome from a recording,
// a mock or the live transport, checks the body against the binding's declared type, applies
// the pipeline and decides whether a failed request is a value (`Result` bindings) or ends the
// run.
#include "runtime/fetch_step.h"

#include <string>
#include <utility>
#include <vector>

#include "runtime/contracts.h"
#include "runtime/evaluate.h"
#include "runtime/pipeline.h"
#include "runtime/value_json.h"

namespace quarn::runtime {

using analysis::OpKind;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
         byte == '~';
}

// The path text of the request: "/" before every segment, parameter segments encoded so that
// a value can neither add segments nor start a query or fragment; "/" for no segments.
Result<std::string> build_path(const std::vector<syntax::PathSegment>& segments,
                               const Environment& env) {
  std::string path;
  for (const syntax::PathSegment& segment : segments) {
    path += '/';
    if (const auto* literal = std::get_if<syntax::PathSegment::Literal>(&segment.node)) {
      path += literal->text;
      continue;
    }
    Result<Value> value =
        evaluate(std::get<syntax::PathSegment::Param>(segment.node).expr, env);
    if (!value.ok()) {
      return value.take_failure();
    }
    append_path_segment(path, value_to_text(value.value()));
  }
  if (path.empty()) {
    path = "/";
  }
  return path;
}

std::string status_text(const ErrorValue& error) {
  return error.status ? std::to_string(*error.status) : "-";
}

// The type the body of a success is checked against: T of a two-argument `Result<T, E>`, else
// the written type.
const syntax::TypeRef& contract_type(const syntax::TypeRef& declared) {
  if (const auto* generic = std::get_if<syntax::TypeRef::Generic>(&declared.node)) {
    if (generic->name == "Result" && generic->args.size() == 2) {
      return generic->args[0];
    }
  }
  return declared;
}

// The value or failure of a fetch given its response `outcome`.
Result<Value> settle(const RunContext& context, const OpKind::Fetch& fetch,
                     const std::string& path, HttpOutcome outcome, const Environment& env) {
  if (auto* failed = std::get_if<HttpOutcome::Err>(&outcome.node)) {
    if (fetch.result_typed) {
      return make_err(std::move(failed->error));
    }
    const ErrorValue& error = failed->error;
    return Failure{"request to `" + fetch.endpoint + path + "` failed: " + error.kind + " (" +
                   status_text(error) +
                   ") \u2014 annotate the binding as `Result<...>` to handle it"};
  }
  Value body = std::move(std::get<HttpOutcome::Ok>(outcome.node).body);
  if (fetch.bind_type) {
    std::optional<std::string> violation = validate_contract(
        body, contract_type(*fetch.bind_type), context.checked_program.types);
    if (violation) {
      if (fetch.result_typed) {
        return make_err(ErrorValue{"ContractViolation", std::nullopt, std::move(*violation),
                                   std::nullopt});
      }
      return Failure{std::move(*violation)};
    }
  }
  Result<Value> piped = apply_pipeline(std::move(body), fetch.pipeline, env);
  if (!piped.ok() || !fetch.result_typed) {
    return piped;
  }
  return make_ok(std::move(piped.value()));
}

}  // namespace

void append_path_segment(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

Task<Result<Value>> run_fetch(const RunContext& context, const OpKind::Fetch& fetch,
                              const Environment& env, const MockedEndpoints& mocked) {
  Result<std::string> built_path = build_path(fetch.path->segments, env);
  if (!built_path.ok()) {
    co_return built_path.take_failure();
  }
  std::string path = std::move(built_path.value());
  Params params;
  params.reserve(fetch.params.size());
  for (const syntax::QueryParam& param : fetch.params) {
    Result<Value> value = evaluate(param.value, env);
    if (!value.ok()) {
      co_return value.take_failure();
    }
    params.emplace_back(param.name, value_to_text(value.value()));
  }
  std::optional<std::string> json_body;
  if (fetch.body) {
    Result<Value> value = evaluate(*fetch.body, env);
    if (!value.ok()) {
      co_return value.take_failure();
    }
    json_body = value_to_json(value.value());
  }

  std::optional<HttpOutcome> outcome;
  if (const auto* replay = std::get_if<RunMode::Replay>(&context.mode.node)) {
    std::string key = request_key(fetch.method, fetch.endpoint, path, params);
    outcome = replay_outcome(*replay->store, key);
    if (!outcome) {
      co_return Failure{missing_recording_message(replay->store->redactions().apply(key))};
    }
  } else if (mocked.contains(fetch.endpoint)) {
    auto server = context.mock_servers.find(fetch.endpoint);
    outcome = server != context.mock_servers.end()
                  ? dispatch_mock(server->second, fetch.method, path)
                  : missing_mock_outcome(fetch.endpoint);
  } else if (auto endpoint = context.endpoints.find(fetch.endpoint);
             endpoint != context.endpoints.end()) {
    if (!context.transport) {
      co_return Failure{kNoLiveTransportMessage};
    }
    // The key is taken before the parameters move into the request.
    std::optional<std::string> key;
    if (std::holds_alternative<RunMode::Record>(context.mode.node)) {
      key = request_key(fetch.method, fetch.endpoint, path, params);
    }
    outcome = co_await context.transport->send(*endpoint->second, fetch.method, path,
                                               std::move(params), std::move(json_body));
    if (key) {
      record_outcome(context.mode, std::move(*key), *outcome);
    }
  } else {
    co_return Failure{"unknown endpoint `" + fetch.endpoint + "`"};
  }
  co_return settle(context, fetch, path, std::move(*outcome), env);
}

}  // namespace quarn::runtime
