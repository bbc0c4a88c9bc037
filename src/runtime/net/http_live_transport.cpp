// Adapts the fetch step's request to send_request: the endpoint's settings come from the run,
// completed from the environment once, and the query pairs keep their order.
#include "runtime/net/http_live_transport.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
  Task<HttpOutcome> send(const EndpointSettings& endpoint, std::string method, std::string path,
                         std::vector<std::pair<std::string, std::string>> params,
                         std::optional<std::string> json_body,
                         std::vector<std::pair<std::string, std::string>> headers) override {
    std::vector<QueryPair> query;
    query.reserve(params.size());
    for (auto& [name, value] : params) {
      query.push_back(QueryPair{std::move(name), std::move(value)});
    }
    const Prepared& prepared = prepared_of(endpoint);
    if (prepared.failure) {
      co_return failed_outcome(*prepared.failure);
    }
    auto go = [&]() -> Task<HttpOutcome> {
      std::optional<ConcurrencyLimit::Permit> permit = prepared.limit->try_acquire();
      if (!permit) {
        permit.emplace(co_await prepared.limit->acquire());
      }
      co_return co_await send_request(client_, prepared.config, std::move(method), std::move(path),
                                      std::move(query), std::move(json_body), std::move(headers));
    };
    if (method != "GET" || json_body) {
      co_return co_await go();
    }
    co_return co_await shared_.run(sharing_key(endpoint, path, query, headers), go);
  }

  std::optional<std::string> prepare(const EndpointSettings& endpoint) override {
    const Prepared& prepared = prepared_of(endpoint);
    if (prepared.failure) {
      return prepared.failure;
    }
    // Every request in flight may hold a socket: the limit must leave room below the number of
    // files the process may open, with some to spare for everything else.
    constexpr std::size_t kSpareFiles = 64;
    std::size_t files = raise_open_file_limit();
    std::size_t wanted = prepared.config->concurrency;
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

  // Everything that tells two GETs apart, separated by bytes no part can hold unescaped.
  static std::string sharing_key(const EndpointSettings& endpoint, const std::string& path,
                                 const std::vector<QueryPair>& query,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
    std::size_t size = 24 + path.size();
    for (const QueryPair& pair : query) {
      size += 24 + pair.name.size() + pair.value.size();
    }
    for (const auto& [name, value] : headers) {
      size += 24 + name.size() + value.size();
    }
    std::string key;
    key.reserve(size);
    auto number = [&key](std::uintptr_t n) {
      char digits[24];
      key.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    };
    auto pair_text = [&](const std::string& name, const std::string& value) {
      key += '\0';
      number(name.size());
      key += ':';
      key += name;
      key += '=';
      key += value;
    };
    number(reinterpret_cast<std::uintptr_t>(&endpoint));
    key += '\0';
    key += path;
    for (const QueryPair& pair : query) {
      pair_text(pair.name, pair.value);
    }
    key += '\1';
    for (const auto& [name, value] : headers) {
      pair_text(name, value);
    }
    return key;
  }

  // An endpoint's settings completed from the environment, or why they could not be, with its
  // concurrency limit. Credentials are not among them: they are read per attempt.
  struct Prepared {
    std::optional<std::string> failure;
    std::shared_ptr<const EndpointConfig> config;
    std::unique_ptr<ConcurrencyLimit> limit;
  };

  // Prepares `endpoint` once: when the run starts, or else at its first request.
  const Prepared& prepared_of(const EndpointSettings& endpoint) {
    auto found = prepared_.find(&endpoint);
    if (found != prepared_.end()) {
      return found->second;
    }
    Prepared prepared;
    Result<EndpointConfig> config = read_endpoint_environment(endpoint.config, endpoint.name);
    if (config.ok()) {
      prepared.limit = std::make_unique<ConcurrencyLimit>(config.value().concurrency);
      prepared.config = std::make_shared<const EndpointConfig>(std::move(config.value()));
    } else {
      prepared.failure = std::move(config.take_failure().message);
    }
    return prepared_.emplace(&endpoint, std::move(prepared)).first->second;
  }

  std::shared_ptr<const HttpClient> client_;
  // By the run's settings of the endpoint, which the run context owns for as long as the
  // transport lives. A run's requests all come from the thread of its event loop.
  std::unordered_map<const EndpointSettings*, Prepared> prepared_;
  SharedRequests shared_;
};

}  // namespace

std::shared_ptr<LiveTransport> make_http_transport() {
  raise_open_file_limit();
  return std::make_shared<HttpLiveTransport>(build_client());
}

}  // namespace quarn::runtime
