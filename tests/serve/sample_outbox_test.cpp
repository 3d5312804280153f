#include <gtest/gtest.h>

#include <chrono>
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

// A few samples wait for the hold time and then reach the channel together, each once and in
// order; those the full channel has no room for are dropped, and later samples go on.
TEST(SampleOutbox, HeldSamplesReachTheChannelAfterTheHoldAndTheFullChannelDropsTheRest) {
    asio::io_context loop{1};
    asio::io_context daemon;
    auto channel = std::make_shared<serve::ServeSampleChannel>(daemon, 3);
    auto outbox = std::make_shared<serve::SampleOutbox>(loop.get_executor(), channel);
    std::vector<std::string> seen_within_turn;
    asio::post(loop, [&] {
        for (const char* model : {"a", "b", "c", "d"}) outbox->offer(sample_of(model));
        seen_within_turn = received(*channel);
    });
    const auto start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_GE(std::chrono::steady_clock::now() - start, serve::SampleOutbox::kHold);
    daemon.poll();
    EXPECT_TRUE(seen_within_turn.empty());
    EXPECT_EQ(received(*channel), (std::vector<std::string>{"a", "b", "c"}));

    loop.restart();
    asio::post(loop, [&] { outbox->offer(sample_of("e")); });
    loop.run();
    daemon.restart();
    daemon.poll();
    EXPECT_EQ(received(*channel), (std::vector<std::string>{"e"}));
}

// A full batch goes at once, without waiting for the hold; what follows it waits again.
TEST(SampleOutbox, AFullBatchGoesAtOnce) {
    asio::io_context loop{1};
    asio::io_context daemon;
    auto channel = std::make_shared<serve::ServeSampleChannel>(daemon, 64);
    auto outbox = std::make_shared<serve::SampleOutbox>(loop.get_executor(), channel);
    asio::post(loop, [&] {
        for (std::size_t i = 0; i <= serve::SampleOutbox::kBatch; ++i) outbox->offer(sample_of(std::to_string(i)));
    });
    loop.run_one();
    daemon.poll();
    const auto first = received(*channel);
    ASSERT_EQ(first.size(), serve::SampleOutbox::kBatch);
    EXPECT_EQ(first.front(), "0");

    loop.run();
    daemon.restart();
    daemon.poll();
    EXPECT_EQ(received(*channel), (std::vector<std::string>{std::to_string(serve::SampleOutbox::kBatch)}));
}

}  // namespace
