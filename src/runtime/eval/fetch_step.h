// The fetch step: one `fetch` statement turned into the value to bind or a run failure. The
// request is built from the statement (path, parameters, body), answered by a recording, a mock
// or the live transport, checked against the binding's declared type and piped through the
// statement's pipeline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/run_plan.h"
#include "runtime/eval/evaluate.h"
#include "runtime/eval/path_segment.h"
#include "runtime/eval/value.h"
#include "runtime/net/task.h"
#include "runtime/run.h"
#include "support/result.h"

namespace quarn::runtime {

// A fetch's request as its parts evaluated: the path (parameter values encoded), the query
// parameters and request headers as text, in order, and the JSON body.
struct FetchRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> json_body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The request of `fetch`, its parts evaluated on the block's `variables` (and, under a fan-out,
// `element`) in order: path, parameters, body, headers. Fails with the first failing part's
// message (also for a path value that would change the path, and a header value holding a
// control character).
Result<FetchRequest> build_request(const analysis::RunOp::Fetch& fetch,
                                   const BlockVariables& variables, const Value* element = nullptr);

// Sends `request`, built from `fetch` (build_request), as run_fetch does; `variables` serve the
// pipeline. Every argument but `request` is borrowed and must outlive the returned task.
Task<Result<Value>> send_fetch(const RunContext& context, const analysis::RunOp::Fetch& fetch,
                               FetchRequest request, const BlockVariables& variables,
                               const MockedEndpoints& mocked);

// Makes the request of `fetch`, evaluating its expressions on the block's `variables`, with
// `mocked` as the mocked-endpoint set, and yields the value to bind or the failure message.
// `element`, under a fan-out, is the element the request parts see by the fan-out's name. Every
// argument is borrowed and must outlive the returned task.
Task<Result<Value>> run_fetch(const RunContext& context, const analysis::RunOp::Fetch& fetch,
                              const BlockVariables& variables, const MockedEndpoints& mocked,
                              const Value* element = nullptr);

// The failure message of a live fetch in a run without a transport.
inline constexpr const char* kNoLiveTransportMessage = "live HTTP is not available in this build";

}  // namespace quarn::runtime
