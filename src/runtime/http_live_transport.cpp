// Adapts the fetch step's request to send_request: the endpoint's settings come from its
// declaration, the query pairs keep their order.
#include "runtime/http_live_transport.h"

#include "runtime/endpoint_config.h"
#include "runtime/http_transport.h"

namespace quarn::runtime {
namespace {

class HttpLiveTransport final : public LiveTransport {
 public:
  explicit HttpLiveTransport(std::shared_ptr<const HttpClient> client)
      : client_(std::move(client)) {}

  Task<HttpOutcome> send(const syntax::EndpointDecl& endpoint, std::string method,
                         std::string path,
                         std::vector<std::pair<std::string, std::string>> params,
                         std::optional<std::string> json_body) override {
    // Reading the settings is a walk over a handful of literal entries; doing it here keeps
    // the transport free of per-run tables. Credentials are read later, per attempt.
    std::vector<QueryPair> query;
    query.reserve(params.size());
    for (auto& [name, value] : params) {
      query.push_back(QueryPair{std::move(name), std::move(value)});
    }
    return send_request(client_, endpoint_config(endpoint), std::move(method), std::move(path),
                        std::move(query), std::move(json_body));
  }

 private:
  std::shared_ptr<const HttpClient> client_;
};

}  // namespace

std::shared_ptr<LiveTransport> make_http_transport() {
  return std::make_shared<HttpLiveTransport>(build_client());
}

}  // namespace quarn::runtime
