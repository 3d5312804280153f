// Arbitrary bytes as what a client sends over the control socket: the connection's line
// reader and the request reader must answer or close, never crash; and the client's reply
// reader must answer a reply or an error.
#include <cstddef>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "daemon/ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace asio = boost::asio;
    using namespace qelt_core::daemon;
    using namespace qelt_core::ipc;
    using namespace qelt_core::status;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)parse_ipc_request(bytes);
    (void)parse_ipc_response(bytes);

    asio::io_context io;
    asio::local::stream_protocol::socket agent_side(io), client_side(io);
    asio::local::connect_pair(agent_side, client_side);
    static qelt_core::WatchSender<StatusSnapshot> status{StatusSnapshot{}};
    auto commands = make_local_command_channel(io.get_executor());
    auto load = std::make_shared<IpcLoad>();
    // The connection ends at the end of the input; a queue of commands that fills up would
    // hold it, so the run is bounded as well.
    asio::co_spawn(io, ipc_connection_task(std::move(agent_side), status.subscribe(), commands, load),
                   [&io](std::exception_ptr) { io.stop(); });
    boost::system::error_code ec;
    client_side.non_blocking(true, ec);
    asio::write(client_side, asio::buffer(bytes.data(), std::min<std::size_t>(bytes.size(), 64 * 1024)), ec);
    client_side.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
    io.run_for(std::chrono::seconds(1));
    if (load->buffered_bytes.load() != 0 && io.stopped()) std::abort();  // every byte given back
    return 0;
}
