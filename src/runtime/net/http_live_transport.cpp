// Adapts the fetch step's request to send_request: the endpoint's settings come from its
// declaration, read once per run, and the query pairs keep their order.
#include "runtime/net/http_live_transport.h"

#include <unordered_map>

#include "runtime/net/endpoint_config.h"
#include "runtime/net/http_transport.h"

namespace quarn::runtime {
namespace {

class HttpLiveTransport final : public LiveTransport {
 public:
  explicit HttpLiveTransport(std::shared_ptr<const HttpClient> client)
      : client_(std::move(client)) {}

  Task<HttpOutcome> send(const syntax::EndpointDecl& endpoint, std::string method, std::string path,
                         std::vector<std::pair<std::string, std::string>> params,
                         std::optional<std::string> json_body,
                         std::vector<std::pair<std::string, std::string>> headers) override {
    std::vector<QueryPair> query;
    query.reserve(params.size());
    for (auto& [name, value] : params) {
      query.push_back(QueryPair{std::move(name), std::move(value)});
    }
    const Result<EndpointConfig>& config = config_of(endpoint);
    if (!config.ok()) {
      return failed(config.failure().message);
    }
    return send_request(client_, config.value(), std::move(method), std::move(path),
                        std::move(query), std::move(json_body), std::move(headers));
  }

  std::optional<std::string> prepare(const syntax::EndpointDecl& endpoint) override {
    const Result<EndpointConfig>& config = config_of(endpoint);
    return config.ok() ? std::nullopt : std::optional<std::string>(config.failure().message);
  }

 private:
  static Task<HttpOutcome> failed(std::string message) {
    co_return HttpOutcome::err(
        ErrorValue{"NetworkError", std::nullopt, std::move(message), std::nullopt});
  }

  // The settings of `endpoint`, read from its declaration and the environment once: when the
  // run starts, or else at its first request. Credentials are not among them: they are read
  // per attempt.
  const Result<EndpointConfig>& config_of(const syntax::EndpointDecl& endpoint) {
    auto found = configs_.find(&endpoint);
    if (found == configs_.end()) {
      found = configs_
                  .emplace(&endpoint,
                           read_endpoint_environment(endpoint_config(endpoint), endpoint.name))
                  .first;
    }
    return found->second;
  }

  std::shared_ptr<const HttpClient> client_;
  // By declaration, which the run context owns for as long as the transport lives. A run's
  // requests all come from the thread of its event loop.
  std::unordered_map<const syntax::EndpointDecl*, Result<EndpointConfig>> configs_;
};

}  // namespace

std::shared_ptr<LiveTransport> make_http_transport() {
  return std::make_shared<HttpLiveTransport>(build_client());
}

}  // namespace quarn::runtime
