#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "foundation/error.hpp"

namespace qelt_core::transport::http::detail {

// A suspended caller waiting for one result: its handler, the work it keeps alive on its
// own executor, and the cancellation slot to disconnect before it resumes.
// The handler behind a type-erased wall. (asio's any_completion_handler of this Boost
// release recurses without end when assigned.)
template <typename T>
struct ErasedHandler {
    virtual ~ErasedHandler() = default;
    virtual void call(Result<T> result) = 0;
};

template <typename T, typename Handler>
struct ErasedHandlerOf final : ErasedHandler<T> {
    explicit ErasedHandlerOf(Handler&& h) : handler(std::move(h)) {}
    void call(Result<T> result) override { std::move(handler)(std::move(result)); }
    Handler handler;
};

template <typename T>
class Waiter {
public:
    Waiter() = default;

    // `on_cancel` runs on whichever thread emits the cancellation; it must only post.
    template <typename Handler, typename OnCancel>
    Waiter(Handler&& handler, boost::asio::any_io_executor fallback, OnCancel on_cancel) {
        slot_ = boost::asio::get_associated_cancellation_slot(handler);
        if (slot_.is_connected()) {
            slot_.assign([on_cancel = std::move(on_cancel)](boost::asio::cancellation_type type) {
                if (type != boost::asio::cancellation_type::none) on_cancel();
            });
        }
        work_ = boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                    boost::asio::execution::outstanding_work.tracked);
        using Decayed = std::decay_t<Handler>;
        handler_ = std::make_unique<ErasedHandlerOf<T, Decayed>>(Decayed(std::forward<Handler>(handler)));
    }

    explicit operator bool() const { return static_cast<bool>(handler_); }

    // Resumes the caller on its own executor, never inline.
    void complete(Result<T> result) {
        if (!handler_) return;
        auto work = std::move(work_);
        boost::asio::post(work, [handler = std::move(handler_), slot = slot_, result = std::move(result)]() mutable {
            if (slot.is_connected()) slot.clear();
            handler->call(std::move(result));
        });
        slot_ = {};
    }

private:
    std::unique_ptr<ErasedHandler<T>> handler_;
    boost::asio::cancellation_slot slot_;
    boost::asio::any_io_executor work_;
};

}  // namespace qelt_core::transport::http::detail
