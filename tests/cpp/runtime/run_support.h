// Running whole programs in tests: compile, set up a run with a chosen mocked-endpoint set, run
// mode and transport, drive it on a fresh event loop, and describe the outcome as one line. The
// scripted transport answers live requests from a table and logs when each starts and ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/driver.h"
#include "frontend/program_run.h"
#include "runtime/eval/executor.h"
#include "runtime/eval/fetch_step.h"
#include "runtime/net/event_loop.h"
#include "runtime/net/live_transport.h"
#include "runtime/run.h"

namespace quarn::runtime::test {

// A value for test expectations: the display text, except that an Err shows its kind, status
// and message.
inline std::string describe_value(const Value& value) {
  if (const auto* err = value.as<Value::Err>()) {
    const ErrorValue& error = *err->error;
    return "Err(" + error.kind + " " + (error.status ? std::to_string(*error.status) : "-") + " " +
           error.message + ")";
  }
  return display_value(value);
}

// "value <description>", "nothing" or "fail <message>".
inline std::string describe_outcome(const BlockOutcome& outcome) {
  if (!outcome.ok()) {
    return "fail " + outcome.failure().message;
  }
  return outcome.value() ? "value " + describe_value(*outcome.value()) : "nothing";
}

// A transport that answers from a script. Each request is logged as "send <request>" when it
// starts and "done <request>" when its answer is ready; <request> is "<endpoint> <METHOD>
// <path>", then "?name=value&..." when there are parameters, " <json>" when there is a body and
// " [Name: value, ...]" when there are request headers.
class ScriptedTransport : public LiveTransport {
 public:
  struct Reply {
    HttpOutcome outcome;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<Reply(const std::string& request)>;

  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}

  Task<HttpOutcome> send(const EndpointSettings& endpoint, std::string method, std::string path,
                         std::vector<std::pair<std::string, std::string>> params,
                         std::optional<std::string> json_body,
                         std::vector<std::pair<std::string, std::string>> headers) override {
    std::string request = endpoint.name + " " + method + " " + path;
    for (std::size_t i = 0; i < params.size(); ++i) {
      request += (i == 0 ? "?" : "&") + params[i].first + "=" + params[i].second;
    }
    if (json_body) {
      request += " " + *json_body;
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
      request += (i == 0 ? " [" : ", ") + headers[i].first + ": " + headers[i].second;
      request += i + 1 == headers.size() ? "]" : "";
    }
    events.push_back("send " + request);
    Reply reply = script_(request);
    if (reply.delay.count() > 0) {
      co_await sleep_for(reply.delay);
    }
    events.push_back("done " + request);
    co_return std::move(reply.outcome);
  }

  std::vector<std::string> events;

 private:
  Script script_;
};

inline HttpOutcome http_error(std::string kind, std::optional<std::uint16_t> status,
                              std::string message = "failed") {
  return HttpOutcome::err(ErrorValue{std::move(kind), status, std::move(message), std::nullopt});
}

struct RunOptions {
  MockedEndpoints mocked;
  RunMode mode;
  std::shared_ptr<LiveTransport> transport;
};

// The compiled program of `source`; a test failure (and an empty program) when it has errors.
inline analysis::CheckedProgram compile_or_fail(std::string_view source) {
  analysis::CompileOutcome compiled = analysis::compile_source(source);
  if (auto* diagnostics = std::get_if<std::vector<syntax::Diagnostic>>(&compiled)) {
    std::string messages;
    for (const syntax::Diagnostic& diagnostic : *diagnostics) {
      messages += diagnostic.message + "\n";
    }
    ADD_FAILURE() << "does not compile:\n" << source << "\n" << messages;
    return {};
  }
  return std::move(std::get<analysis::CheckedProgram>(compiled));
}

// Runs `source` to its end and describes the outcome (describe_outcome).
inline std::string run_program(std::string_view source, RunOptions options = {}) {
  std::shared_ptr<const RunContext> context =
      prepare_run(compile_or_fail(source), std::move(options.mode), std::move(options.mocked),
                  std::move(options.transport));
  EventLoop loop;
  BlockOutcome outcome = loop.run_until_complete(run_main(context));
  loop.shutdown();
  return describe_outcome(outcome);
}

}  // namespace quarn::runtime::test
