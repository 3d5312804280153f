#include "serve/gateway.hpp"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "foundation/settings.hpp"
#include "serve/event_loops.hpp"
#include "serve/handler.hpp"
#include "serve/listener.hpp"
#include "serve/loop_count.hpp"

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;

// Binds the shared state into the request function of one connection. A plain pointer, so that
// the function holds it without an allocation of its own: the states outlive every request,
// the loops being stopped before they go.
struct BoundHandler {
    const GatewayState* state;
    asio::awaitable<ApiReply> operator()(ApiRequest& request, const ClientPeer& peer) const {
        return handle_api_request(request, peer, *state);
    }
};

// Stops the loops before the states that hold their upstream clients go, on every way out
// of the gateway task (its frame is destroyed unfinished when the runtime stops).
struct StopLoopsFirst {
    EventLoops& loops;
    ~StopLoopsFirst() { loops.stop(); }
};

}  // namespace

asio::awaitable<Status> run_serving_proxy(GatewayInputs inputs, GatewayOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    ListenerConfig config{options.port.value_or(serve_port()), options.limits};

    auto client_options = options.http_options;
    client_options.timeout = std::chrono::duration_cast<transport::http::Duration>(kUpstreamTimeout);
    client_options.max_redirects = 0;
    // Each client lives on one of the loops, which one thread runs.
    client_options.single_thread = true;
    // Completions and their events are small: a large buffer would only cost every request
    // its allocation.
    client_options.receive_buffer = 16 * 1024;

    // Local engines and peers: the same limits as the libcurl client had for them.
    UpstreamClientOptions upstream_options;
    upstream_options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(client_options.connect_timeout);
    upstream_options.timeout = kUpstreamTimeout;

    EventLoops loops(options.event_loops ? options.event_loops : default_event_loop_count());
    auto agent = std::make_shared<AgentQueue>(executor, std::move(inputs.agent), inputs.clock, options.agent_limits);
    auto provider_bases = std::make_shared<const ProviderBases>(std::move(options.provider_bases));
    // Each loop forwards through a client of its own: curl's connections to the engines are
    // then reused by the requests of that loop without crossing threads.
    const bool compact_tool_output = compact_tool_output_enabled();
    std::vector<std::shared_ptr<const GatewayState>> states;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        // What a request copies of the shared parts is counted on the loop's own handles.
        auto usage_sender = counted_for_loop(inputs.usage_sender);
        states.push_back(std::make_shared<const GatewayState>(GatewayState{
            transport::http::Client(loops.executor(i), client_options), inputs.serving_routes, inputs.allowed_origins,
            inputs.offered_models, inputs.signals, inputs.credentials, inputs.lan_switch, usage_sender, agent,
            inputs.router, inputs.breaker, counted_for_loop(inputs.clock), provider_bases,
            usage_sender ? std::make_shared<SampleOutbox>(loops.executor(i), usage_sender) : nullptr,
            std::make_shared<UpstreamClient>(loops.executor(i), upstream_options), compact_tool_output}));
    }
    StopLoopsFirst stop_loops{loops};
    std::size_t next = 0;
    HandlerFactory make_handler = [&loops, &states, &next]() -> ConnectionHome {
        const std::size_t index = next++ % loops.size();
        return ConnectionHome{loops.executor(index), BoundHandler{states[index].get()}};
    };
    co_return co_await run_listener(std::move(config), std::move(inputs.lan_switch), std::move(inputs.lan_state),
                                    std::move(make_handler));
}

}  // namespace qelt_core::serve
