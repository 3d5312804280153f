#include "transport/http/client.hpp"

// Placeholder until the curl engine lands: every call fails cleanly.

namespace qelt_core::transport::http {

namespace detail {
class Transfer {};
}  // namespace detail

struct Client::Impl {
    boost::asio::any_io_executor executor;
    ClientOptions options;
};

namespace {
CoreError not_ready(const std::string& url) {
    return CoreError::http(HttpError{"error sending request for url (" + url + ")", {"HTTP client not available"}});
}
}  // namespace

Client::Client(boost::asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(Impl{std::move(executor), std::move(options)})) {}

boost::asio::awaitable<Result<Response>> Client::fetch(Request request) { co_return fail(not_ready(request.url)); }

boost::asio::awaitable<Result<StreamedResponse>> Client::stream(Request request) { co_return fail(not_ready(request.url)); }

const ClientOptions& Client::options() const { return impl_->options; }
boost::asio::any_io_executor Client::executor() const { return impl_->executor; }

StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;
StreamedResponse& StreamedResponse::operator=(StreamedResponse&&) noexcept = default;
StreamedResponse::~StreamedResponse() = default;
boost::asio::awaitable<Result<std::string>> StreamedResponse::next_chunk() { co_return fail(CoreError::cancelled()); }
boost::asio::awaitable<Result<std::string>> StreamedResponse::read_body(std::size_t) { co_return fail(CoreError::cancelled()); }
void StreamedResponse::cancel() {}
std::size_t StreamedResponse::max_buffered_bytes() const { return 0; }

}  // namespace qelt_core::transport::http
