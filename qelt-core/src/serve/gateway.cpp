#include "serve/gateway.hpp"

#include <boost/asio/this_coro.hpp>

#include "foundation/settings.hpp"
#include "serve/handler.hpp"
#include "serve/listener.hpp"

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;

// Binds the shared state into the request function of one connection.
struct BoundHandler {
    std::shared_ptr<const GatewayState> state;
    asio::awaitable<ApiReply> operator()(ApiRequest& request, const std::string& peer) const {
        return handle_api_request(request, peer, *state);
    }
};

}  // namespace

asio::awaitable<Status> run_serving_proxy(GatewayInputs inputs, GatewayOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    ListenerConfig config{options.port.value_or(serve_port()), options.limits, executor};

    auto client_options = options.http_options;
    client_options.timeout = std::chrono::duration_cast<transport::http::Duration>(kUpstreamTimeout);
    client_options.max_redirects = 0;

    auto state = std::make_shared<GatewayState>(GatewayState{
        transport::http::Client(executor, client_options), std::move(inputs.serving_routes),
        std::move(inputs.allowed_origins), std::move(inputs.offered_models), std::move(inputs.signals),
        std::move(inputs.credentials), inputs.lan_switch, std::move(inputs.usage_sender),
        std::make_shared<AgentQueue>(executor, std::move(inputs.agent), inputs.clock, options.agent_limits),
        std::move(inputs.router), std::move(inputs.breaker), inputs.clock,
        std::make_shared<const ProviderBases>(std::move(options.provider_bases))});
    HandlerFactory make_handler = [state]() -> RequestHandler { return BoundHandler{state}; };
    co_return co_await run_listener(std::move(config), std::move(inputs.lan_switch), std::move(inputs.lan_state),
                                    std::move(make_handler));
}

}  // namespace qelt_core::serve
