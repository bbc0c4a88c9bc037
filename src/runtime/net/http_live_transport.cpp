// Adapts the fetch step's request to send_request: the endpoint's settings come from its
// declaration, read once per run, and the query pairs keep their order.
#include "runtime/net/http_live_transport.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "runtime/net/endpoint_config.h"
#include "runtime/net/http_transport.h"
#include "runtime/net/request_gate.h"

namespace quarn::runtime {
namespace {

class HttpLiveTransport final : public LiveTransport {
 public:
  explicit HttpLiveTransport(std::shared_ptr<const HttpClient> client)
      : client_(std::move(client)) {}

  // GETs identical to one in flight share its outcome; every request that goes out waits for
  // a slot of its endpoint's concurrency limit first.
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
      co_return failed_outcome(config.failure().message);
    }
    ConcurrencyLimit& limit = limit_of(endpoint, config.value());
    auto go = [&]() -> Task<HttpOutcome> {
      ConcurrencyLimit::Permit permit = co_await limit.acquire();
      co_return co_await send_request(client_, config.value(), std::move(method), std::move(path),
                                      std::move(query), std::move(json_body), std::move(headers));
    };
    if (method != "GET" || json_body) {
      co_return co_await go();
    }
    co_return co_await shared_.run(sharing_key(endpoint, path, query, headers), go);
  }

  std::optional<std::string> prepare(const syntax::EndpointDecl& endpoint) override {
    const Result<EndpointConfig>& config = config_of(endpoint);
    if (!config.ok()) {
      return config.failure().message;
    }
    // Every request in flight may hold a socket: the limit must leave room below the number of
    // files the process may open, with some to spare for everything else.
    constexpr std::size_t kSpareFiles = 64;
    std::size_t files = raise_open_file_limit();
    std::size_t wanted = config.value().concurrency;
    if (files != 0 && wanted + kSpareFiles > files) {
      return "endpoint `" + endpoint.name + "` allows " + std::to_string(wanted) +
             " requests in flight (`concurrency`), but this process may open only " +
             std::to_string(files) + " files; lower its `concurrency` to at most " +
             std::to_string(files > kSpareFiles ? files - kSpareFiles : 1);
    }
    return std::nullopt;
  }

 private:
  static HttpOutcome failed_outcome(std::string message) {
    return HttpOutcome::err(
        ErrorValue{"NetworkError", std::nullopt, std::move(message), std::nullopt});
  }

  ConcurrencyLimit& limit_of(const syntax::EndpointDecl& endpoint, const EndpointConfig& config) {
    auto found = limits_.find(&endpoint);
    if (found == limits_.end()) {
      found =
          limits_.emplace(&endpoint, std::make_unique<ConcurrencyLimit>(config.concurrency)).first;
    }
    return *found->second;
  }

  // Everything that tells two GETs apart, separated by bytes no part can hold unescaped.
  static std::string sharing_key(const syntax::EndpointDecl& endpoint, const std::string& path,
                                 const std::vector<QueryPair>& query,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&endpoint));
    key += '\0';
    key += path;
    for (const QueryPair& pair : query) {
      key += '\0';
      key += std::to_string(pair.name.size()) + ':' + pair.name + '=' + pair.value;
    }
    key += '\1';
    for (const auto& [name, value] : headers) {
      key += '\0';
      key += std::to_string(name.size()) + ':' + name + '=' + value;
    }
    return key;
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
  std::unordered_map<const syntax::EndpointDecl*, std::unique_ptr<ConcurrencyLimit>> limits_;
  SharedRequests shared_;
};

}  // namespace

std::shared_ptr<LiveTransport> make_http_transport() {
  raise_open_file_limit();
  return std::make_shared<HttpLiveTransport>(build_client());
}

}  // namespace quarn::runtime
