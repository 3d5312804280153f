/*
 * Checks that a thread name is cut to at most 15 bytes without splitting a UTF-8 character, and
 * that the kernel then holds the cut name.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "system/thread_name.hpp"

namespace {

using qelt_core::system::name_current_thread;
using qelt_core::system::thread_name_prefix;

TEST(ThreadName, CutToFifteenBytesAtACharacterBoundary) {
    struct Case {
        std::string name;
        std::string cut;
    };
    // "classify-ab" is 11 bytes and a euro sign 3, so one brings it to 14 and a second would reach
    // 17.
    const Case cases[] = {
        {"classify-birds", "classify-birds"},
        {"classify-mobilenet_v2", "classify-mobile"},
        {"classify-\xC3\xA9\xC3\xA9\xC3\xA9", "classify-\xC3\xA9\xC3\xA9\xC3\xA9"},   // exactly 15 bytes
        {"classify-ab\xE2\x82\xAC\xE2\x82\xAC", "classify-ab\xE2\x82\xAC"},        // the second euro sign would split
        {"classify-abcd\xF0\x9F\x90\xA6", "classify-abcd"},                         // a 4-byte bird at bytes 13 to 16
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thread_name_prefix(c.name), c.cut) << c.name;
        EXPECT_LE(thread_name_prefix(c.name).size(), 15u);
    }
}

TEST(ThreadName, TheKernelTakesTheCutName) {
    std::string seen;
    // A thread of its own keeps the test runner's name unchanged, and join() makes seen ready to
    // read.
    std::thread([&] {
        name_current_thread("classify-ab\xE2\x82\xAC\xE2\x82\xAC");
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen = buffer;
    }).join();
    EXPECT_EQ(seen, "classify-ab\xE2\x82\xAC");
}

}  // namespace
