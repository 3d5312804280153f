#include <gtest/gtest.h>

#include <memory>

#include "foundation/watch.hpp"
#include "serve/loop_count.hpp"

namespace {

using namespace qelt_core;

// A loop's view of a watch follows every replacement, while what a request took of it stays
// alive and unchanged for as long as the request holds it, its sender and owner gone or not.
TEST(LoopCount, ALoopTakesEachNewValueAndARequestKeepsWhatItTook) {
    auto sender = std::make_unique<WatchSender<std::shared_ptr<const int>>>(std::make_shared<const int>(1));
    const auto watch = sender->subscribe();
    serve::SeenValue<std::shared_ptr<const int>> seen;

    const std::shared_ptr<const int> first = serve::latest_seen(watch, seen);
    const std::weak_ptr<const int> first_alive = first;
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(serve::latest_seen(watch, seen).get(), first.get());

    sender->send(std::make_shared<const int>(2));
    const std::shared_ptr<const int> second = serve::latest_seen(watch, seen);
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(*first, 1);

    sender->send(std::make_shared<const int>(3));
    EXPECT_EQ(*serve::latest_seen(watch, seen), 3);
    sender.reset();
    EXPECT_FALSE(first_alive.expired());
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 2);
}

}  // namespace
