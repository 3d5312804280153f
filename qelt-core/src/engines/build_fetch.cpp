/*
 * Adapts the artifact store's engine fetch to the BuildFetcher signature, with a callable that
 * holds the pool.
 */
#include "engines/build_fetch.hpp"

#include "artifacts/store.hpp"
#include "engines/gpu_probe.hpp"

namespace qelt_core::engines {

namespace {
struct StoreFetch {
    boost::asio::any_io_executor pool;
    boost::asio::awaitable<Status> operator()(transport::http::Client client, std::string build,
                                              std::filesystem::path dest) const {
        // The pool is copied because the fetcher can be called repeatedly; the build order is
        // asked for at each call.
        return artifacts::fetch_engine(std::move(client), pool, std::move(build), std::move(dest), std::nullopt,
                                       preferred_engine_builds());
    }
};
}  // namespace

BuildFetcher store_build_fetcher(boost::asio::any_io_executor pool) { return StoreFetch{std::move(pool)}; }

}  // namespace qelt_core::engines
