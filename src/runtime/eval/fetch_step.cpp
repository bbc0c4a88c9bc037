// The fetch step: builds a request from a fetch statement, takes its outcome from a recording,
// a mock or the live transport, checks the body against the binding's declared type, applies
// the pipeline and decides whether a failed request is a value (`Result` bindings) or ends the
// run.
#include "runtime/eval/fetch_step.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "runtime/eval/contracts.h"
#include "runtime/eval/evaluate.h"
#include "runtime/eval/item_fields.h"
#include "runtime/eval/pipeline.h"
#include "runtime/eval/value_json.h"
#include "runtime/net/url_builder.h"

namespace quarn::runtime {

using Fetch = analysis::RunOp::Fetch;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The path text of the request from its template: the literal text as prepared (bytes a URL
// path cannot hold already percent-encoded), parameter values encoded so that a value can
// neither add segments nor start a query or fragment; "/" for no segments.
Result<std::string> build_path(const analysis::FetchCode& code, const BlockVariables& variables,
                               const Value* element) {
  std::string path;
  std::size_t next_hole = 0;
  for (const analysis::FetchCode::PathPiece& piece : code.path) {
    path += piece.text;
    if (!piece.hole) {
      continue;
    }
    Result<Value> value = evaluate(code.path_holes[next_hole++], variables, element);
    if (!value.ok()) {
      return value.take_failure();
    }
    std::string text = value_to_text(value.value());
    // A whole segment "." or ".." would be removed or climb a level when the URL is resolved
    // (and %2E is the same character), so such a value would change which resource is asked.
    if (text == "." || text == "..") {
      return Failure{"path parameter value `" + text + "` would change the request path"};
    }
    append_path_segment(path, text);
  }
  if (path.empty()) {
    path = "/";
  }
  return path;
}

// The fetch's own request headers, evaluated in order. A value with a control character (other
// than tab) is refused: CR or LF would end the header and smuggle in others. The message names
// the header, never its value, which may be a credential.
Result<Params> build_headers(const std::vector<std::pair<std::string, lowered::Code>>& entries,
                             const BlockVariables& variables, const Value* element) {
  Params headers;
  headers.reserve(entries.size());
  for (const auto& [name, code] : entries) {
    Result<Value> value = evaluate(code, variables, element);
    if (!value.ok()) {
      return value.take_failure();
    }
    std::string text = value_to_text(value.value());
    bool has_control = std::any_of(text.begin(), text.end(), [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    if (has_control) {
      return Failure{"refused to send the header `" + name +
                     "`: its value holds a control character"};
    }
    headers.emplace_back(name, std::move(text));
  }
  return headers;
}

std::string status_text(const ErrorValue& error) {
  return error.status ? std::to_string(*error.status) : "-";
}

// The record a `Response<T>` binding holds: the status, the headers by lower-case name and
// the body.
Value response_record(const HttpOutcome::Ok& ok, Value body) {
  Value::Map headers;
  headers.entries.reserve(ok.headers.size());
  for (const auto& [name, value] : ok.headers) {  // already in ascending order
    headers.entries.push_back(MapEntry{name, make_string(value)});
  }
  Value::Map record;
  record.entries.push_back(MapEntry{"body", std::move(body)});
  record.entries.push_back(MapEntry{"headers", Value(std::move(headers))});
  record.entries.push_back(MapEntry{"status", Value(Value::Int{ok.status})});
  return Value(std::move(record));
}

// What a contract violation on the body of `fetch` becomes.
Result<Value> violation_result(const Fetch& fetch, std::string violation) {
  if (fetch.result_typed) {
    return make_err(
        ErrorValue{"ContractViolation", std::nullopt, std::move(violation), std::nullopt});
  }
  return Failure{std::move(violation)};
}

// What the pipeline's result `piped` becomes: the body of the response record for a
// `Response<T>` binding, wrapped in Ok for a `Result` binding.
Result<Value> success_result(const Fetch& fetch, const HttpOutcome::Ok& ok, Result<Value> piped) {
  if (!piped.ok()) {
    return piped;
  }
  if (fetch.binds_response) {
    piped = response_record(ok, std::move(piped.value()));
  }
  if (!fetch.result_typed) {
    return piped;
  }
  return make_ok(std::move(piped.value()));
}

// Reads the pending JSON text of `ok` element by element through the leading stages of the
// pipeline, checking each element against the contract as it comes, so a large array is never
// held whole. Yields the fetch's result, or nothing when streaming does not apply; `ok.body`
// then holds the body, read as usual. The outcome is the one of the whole-body path: a contract
// violation anywhere wins over pipeline failures.
std::optional<Result<Value>> settle_streaming(const RunContext& context, const Fetch& fetch,
                                              const HttpOutcome::Ok& ok,
                                              const BlockVariables& variables) {
  if (fetch.contract && !fetch.element_contract) {
    return std::nullopt;  // only a list type is checked element by element
  }
  const lowered::TypeShape* element_type = fetch.element_contract.get();
  Frame frame(fetch.code->pipeline.frame, variables);
  const EvalContext eval_context{frame.slots()};
  const std::vector<lowered::Stage>& stages = fetch.code->pipeline.stages;
  PipelineStream stream(stages, eval_context);
  // Without a contract to check them against, records need only the fields the pipeline reads,
  // which is worth reading element by element even when no stage runs per element.
  const std::vector<std::string>* keep =
      !element_type && fetch.code->element_fields ? &*fetch.code->element_fields : nullptr;
  if (!stream.is_fused() && !keep) {
    return std::nullopt;
  }
  // Records read whole are built only once a leading filter has kept them.
  const std::optional<ElementProbe> probe =
      element_type || keep ? std::nullopt : filter_probe(fetch.code->filter_fields, stream);
  std::optional<std::string> violation;
  auto on_element = [&](Value element) {
    if (violation) {
      return;
    }
    if (element_type) {
      violation = validate_contract(element, *element_type, *context.records);
      if (violation) {
        return;
      }
    }
    stream.push(std::move(element));
  };
  // A large body is checked first and then given back to the system page by page as it is
  // read, so that it and the elements kept from it are never held in full together. A body
  // that turns out not to be JSON is a string after all, and the stream's findings are
  // dropped.
  constexpr std::size_t kReleaseFrom = std::size_t{4} << 20;
  std::string& text = *ok.json_text;
  std::optional<Value> not_array;
  if (text.size() >= kReleaseFrom) {
    if (!is_json_document(text, /*valid_utf8=*/true)) {
      ok.read();
      return std::nullopt;
    }
    not_array = read_json_elements_releasing(text, on_element, keep, probe ? &*probe : nullptr);
  } else {
    Result<std::optional<Value>> read =
        read_json_elements(text, on_element, keep, probe ? &*probe : nullptr);
    if (!read.ok()) {
      ok.read();
      return std::nullopt;
    }
    not_array = std::move(read.value());
  }
  ok.json_text.reset();  // the text is no longer needed, before the remaining stages run
  if (not_array) {
    ok.body = std::move(*not_array);  // not an array: nothing was streamed
    return std::nullopt;
  }
  if (violation) {
    return violation_result(fetch, std::move(*violation));
  }
  return success_result(fetch, ok, stream.finish());
}

// The value or failure of a fetch given its response `outcome`.
Result<Value> settle(const RunContext& context, const Fetch& fetch, const std::string& path,
                     HttpOutcome outcome, const BlockVariables& variables) {
  if (auto* failed = std::get_if<HttpOutcome::Err>(&outcome.node)) {
    if (fetch.result_typed) {
      return make_err(std::move(failed->error));
    }
    const ErrorValue& error = failed->error;
    // Without a status the failure happened below HTTP, and only its description says why.
    std::string cause;
    if (!error.status && !error.message.empty() && error.message != error.kind) {
      cause = ": " + error.message;
    }
    return Failure{"request to `" + fetch.endpoint + path + "` failed: " + error.kind + " (" +
                   status_text(error) + ")" + cause +
                   " \u2014 annotate the binding as `Result<...>` to handle it"};
  }
  const HttpOutcome::Ok& ok = std::get<HttpOutcome::Ok>(outcome.node);
  if (ok.json_text) {
    if (std::optional<Result<Value>> streamed = settle_streaming(context, fetch, ok, variables)) {
      return std::move(*streamed);
    }
  }
  Value body = std::move(ok.read());
  if (fetch.contract) {
    std::optional<std::string> violation =
        validate_contract(body, *fetch.contract, *context.records);
    if (violation) {
      return violation_result(fetch, std::move(*violation));
    }
  }
  return success_result(fetch, ok,
                        apply_pipeline(std::move(body), fetch.code->pipeline, variables));
}

Task<Result<Value>> failed_fetch(Failure failure) {
  co_return failure;
}

}  // namespace

Result<FetchRequest> build_request(const Fetch& fetch, const BlockVariables& variables,
                                   const Value* element) {
  const analysis::FetchCode& code = *fetch.code;
  FetchRequest request;
  Result<std::string> built_path = build_path(code, variables, element);
  if (!built_path.ok()) {
    return built_path.take_failure();
  }
  request.path = std::move(built_path.value());
  request.params.reserve(code.params.size());
  for (const auto& [name, param] : code.params) {
    Result<Value> value = evaluate(param, variables, element);
    if (!value.ok()) {
      return value.take_failure();
    }
    request.params.emplace_back(name, value_to_text(value.value()));
  }
  if (code.body) {
    Result<Value> value = evaluate(*code.body, variables, element);
    if (!value.ok()) {
      return value.take_failure();
    }
    request.json_body = value_to_json(value.value());
  }
  Result<Params> headers = build_headers(code.headers, variables, element);
  if (!headers.ok()) {
    return headers.take_failure();
  }
  request.headers = std::move(headers.value());
  return request;
}

Task<Result<Value>> run_fetch(const RunContext& context, const Fetch& fetch,
                              const BlockVariables& variables, const MockedEndpoints& mocked,
                              const Value* element) {
  // Not a coroutine itself: the request is built now, and one frame serves the send.
  Result<FetchRequest> request = build_request(fetch, variables, element);
  if (!request.ok()) {
    return failed_fetch(request.take_failure());
  }
  return send_fetch(context, fetch, std::move(request.value()), variables, mocked);
}

Task<Result<Value>> send_fetch(const RunContext& context, const Fetch& fetch, FetchRequest request,
                               const BlockVariables& variables, const MockedEndpoints& mocked) {
  std::string& path = request.path;
  Params& params = request.params;
  std::optional<HttpOutcome> outcome;
  if (const auto* replay = std::get_if<RunMode::Replay>(&context.mode.node)) {
    std::string key = request_key(fetch.method, fetch.endpoint, path, params);
    outcome = replay_outcome(*replay->store, key);
    if (!outcome) {
      co_return Failure{missing_recording_message(replay->store->redactions().apply(key))};
    }
  } else if (mocked.contains(fetch.endpoint)) {
    auto server = context.tables->mock_servers.find(fetch.endpoint);
    outcome = server != context.tables->mock_servers.end()
                  ? dispatch_mock(server->second, fetch.method, path)
                  : missing_mock_outcome(fetch.endpoint);
  } else if (fetch.endpoint_id && *fetch.endpoint_id < context.tables->endpoint_settings.size()) {
    const EndpointSettings& endpoint = context.tables->endpoint_settings[*fetch.endpoint_id];
    if (!context.transport) {
      co_return Failure{kNoLiveTransportMessage};
    }
    // The key is taken before the parameters move into the request.
    std::optional<std::string> key;
    if (std::holds_alternative<RunMode::Record>(context.mode.node)) {
      key = request_key(fetch.method, fetch.endpoint, path, params);
    }
    // Request headers take no part in the recording key and are never recorded.
    outcome =
        co_await context.transport->send(endpoint, fetch.method, path, std::move(params),
                                         std::move(request.json_body), std::move(request.headers));
    if (key) {
      outcome->body();  // a recording holds the body as a value
      // Status and headers are kept only for a binding that reads them: the others would
      // make every new recording of the same answers differ (a Date header, for one).
      auto* ok = std::get_if<HttpOutcome::Ok>(&outcome->node);
      if (ok != nullptr && !fetch.binds_response) {
        ok->status = 200;
        ok->headers.clear();
      }
      record_outcome(context.mode, std::move(*key), *outcome);
    }
  } else {
    co_return Failure{"unknown endpoint `" + fetch.endpoint + "`"};
  }
  co_return settle(context, fetch, path, std::move(*outcome), variables);
}

}  // namespace quarn::runtime
