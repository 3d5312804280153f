#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "serve/sample_outbox.hpp"

namespace {

namespace asio = boost::asio;
using namespace qelt_core;

serve::ServeSample sample_of(std::string model) {
    serve::ServeSample sample;
    sample.model = std::move(model);
    return sample;
}

std::vector<std::string> received(serve::ServeSampleChannel& channel) {
    std::vector<std::string> models;
    while (channel.try_receive([&](boost::system::error_code, serve::ServeSample s) { models.push_back(s.model); })) {
    }
    return models;
}

// Samples of one turn reach the channel together at the turn's end, each once and in order;
// those the full channel has no room for are dropped, and later turns go on.
TEST(SampleOutbox, OffersEachSampleOnceAtTheEndOfItsTurnAndDropsWhatTheFullChannelRefuses) {
    asio::io_context loop{1};
    asio::io_context daemon;
    auto channel = std::make_shared<serve::ServeSampleChannel>(daemon, 3);
    auto outbox = std::make_shared<serve::SampleOutbox>(loop.get_executor(), channel);
    std::vector<std::string> seen_within_turn;
    asio::post(loop, [&] {
        for (const char* model : {"a", "b", "c", "d"}) outbox->offer(sample_of(model));
        seen_within_turn = received(*channel);
    });
    loop.run();
    EXPECT_TRUE(seen_within_turn.empty());
    EXPECT_EQ(received(*channel), (std::vector<std::string>{"a", "b", "c"}));

    loop.restart();
    asio::post(loop, [&] { outbox->offer(sample_of("e")); });
    loop.run();
    EXPECT_EQ(received(*channel), (std::vector<std::string>{"e"}));
}

}  // namespace
