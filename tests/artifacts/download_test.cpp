/*
 * Drives download_to_file against a local fake server that can be told to cut, stall, lie about
 * lengths or send another body. A test sets the fault first, runs the download to its end, and
 * then looks at the returned status, the destination, the partial file with its resume record, and
 * the requests the server logged. The destination changes only after verification by digest or,
 * without one, by length. An interrupted transfer keeps its partial file for a later Range
 * request, while a failed check or a cancellation removes it.
 */
#include "artifacts/download.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/archive_builder.hpp"
#include "support/async_run.hpp"
#include "support/fake_store.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = qelt_core::transport::http;
using qelt_core::ErrorKind;
using qelt_core::Status;
using qelt_core::artifacts::DownloadOptions;
using qelt_core::artifacts::DownloadProgress;
using qelt_test::Misbehaviour;
using qelt_test::read_bytes;

// 3 MiB, 3145728 bytes: well beyond the 1 MiB at which most faults strike, and six times the small
// disk used by the last test.
constexpr std::uint64_t kSize = 3 << 20;

class DownloadTest : public ::testing::Test {
protected:
    qelt_test::TempDir tmp;
    qelt_test::FakeStore store;
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool{2};
    // Built on the executor of ctx, so ctx has to be declared earlier and is destroyed later.
    http::Client client{ctx.get_executor()};
    // The fixture does not create the models directory, so a successful download has to.
    fs::path dest = tmp.path() / "models" / "m.gguf";
    std::string digest;

    void SetUp() override {
        store.put_pattern("obj.bin", kSize);
        // Computed from the stored bytes, so the expected digest follows the pattern if that ever
        // changes.
        digest = qelt_test::sha256_hex(read_bytes(store.root() / "obj.bin"));
    }

    // Returns only when the transfer has ended. A test that must act in the middle of it therefore
    // does so from the progress callback or from a second thread.
    Status download(DownloadOptions options = {}, std::string path = "obj.bin") {
        return qelt_test::run_to_end(ctx, qelt_core::artifacts::download_to_file(client, pool.get_executor(),
                                                                            http::Request("GET", store.url(path)),
                                                                            dest, std::move(options)));
    }
    DownloadOptions with_digest(std::string d = {}) {
        DownloadOptions o;
        // An empty argument means the digest of obj.bin, so this helper cannot be used to request
        // an empty digest.
        o.expected_sha256 = d.empty() ? digest : d;
        return o;
    }
    // True if either file is there, so expecting false asserts that both are gone. A test that
    // expects kept data checks the two paths separately.
    bool leftovers() const {
        return fs::exists(qelt_core::artifacts::partial_path(dest)) ||
               fs::exists(qelt_core::artifacts::resume_record_path(dest));
    }
};

// The suffix is added to the whole name and does not replace the extension, so archive.tar.gz and
// archive.zip would not share a partial file.
TEST(DownloadPathsTest, PartialFileIsTheDestinationWithPartAppended) {
    EXPECT_EQ(qelt_core::artifacts::partial_path("models/m.gguf"), "models/m.gguf.part");
    EXPECT_EQ(qelt_core::artifacts::partial_path("models/m"), "models/m.part");
    EXPECT_EQ(qelt_core::artifacts::partial_path("models/archive.tar.gz"), "models/archive.tar.gz.part");
}

TEST_F(DownloadTest, StreamsVerifiesReportsProgressAndInstalls) {
    for (const bool hashed : {true, false}) {
        SCOPED_TRACE(hashed ? "by digest" : "by length");
        // The second round must not succeed on the file installed by the first. Removing a missing
        // file is not an error.
        fs::remove(dest);
        std::vector<DownloadProgress> seen;
        DownloadOptions options = hashed ? with_digest() : DownloadOptions{};
        // Captures seen by reference, which is sound because download() returns only after the
        // transfer is over.
        options.progress = [&](const DownloadProgress& p) { seen.push_back(p); };
        auto result = download(std::move(options));
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(read_bytes(dest), read_bytes(store.root() / "obj.bin"));
        EXPECT_FALSE(leftovers());
        ASSERT_FALSE(seen.empty());
        // Strictly greater: a report without new bytes would fail here.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].bytes_done, seen[i - 1].bytes_done);
        EXPECT_EQ(seen.back(), (DownloadProgress{kSize, kSize}));
    }
}

TEST_F(DownloadTest, CutTransferResumesWithARangeRequestAndIsVerifiedWhole) {
    // Closes the first reply after 1048576 bytes. The fault is used up by one request, so the
    // second attempt meets a normal server.
    store.misbehave("obj.bin", Misbehaviour{.times = 1, .cut_after = 1 << 20});
    auto first = download(with_digest());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ErrorKind::Http);
    EXPECT_FALSE(fs::exists(dest));
    // The received bytes stay on disk; without them the next call would have nothing to continue
    // from.
    EXPECT_GT(fs::file_size(qelt_core::artifacts::partial_path(dest)), 0u);

    std::vector<DownloadProgress> seen;
    auto options = with_digest();
    options.progress = [&](const DownloadProgress& p) { seen.push_back(p); };
    auto second = download(std::move(options));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(read_bytes(dest), read_bytes(store.root() / "obj.bin"));
    EXPECT_FALSE(leftovers());

    auto requests = store.requests_for("/obj.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].headers.contains("range"));
    ASSERT_TRUE(requests[1].headers.contains("range"));
    // An open-ended range that starts at the first missing byte: after 1048576 kept bytes,
    // numbered from 0, that is byte 1048576.
    EXPECT_EQ(requests[1].headers.at("range"), "bytes=" + std::to_string(1 << 20) + "-");
    // If-Range carries a validator from the first reply, so a server whose file has changed sends
    // it whole instead of a part that does not fit the kept bytes.
    EXPECT_FALSE(requests[1].headers.at("if-range").empty());
    EXPECT_EQ(requests[1].status, 206u);
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.front().bytes_done, std::uint64_t{1} << 20);  // counted from the kept bytes on
}

// After a crash the partial file may hold bytes past the last point known to be on disk;
// only the recorded length is kept, and the digest still covers the whole file.
TEST_F(DownloadTest, ResumeKeepsOnlyTheRecordedLengthOfThePartialFile) {
    store.misbehave("obj.bin", Misbehaviour{.times = 1, .cut_after = 1 << 20});
    ASSERT_FALSE(download(with_digest()));
    const auto partial = qelt_core::artifacts::partial_path(dest);
    // Read before the garbage is added, so it is the length that the resume record should hold.
    const auto kept = fs::file_size(partial);
    {
        // Adds 70000 bytes behind the record's back, as an unclean stop could. With 1048576 bytes
        // kept the file grows to 1118576, yet the next range must still start at 1048576.
        std::ofstream garbage(partial, std::ios::binary | std::ios::app);
        garbage << std::string(70000, '#');
    }
    auto resumed = download(with_digest());
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(store.requests_for("/obj.bin").back().headers.at("range"), "bytes=" + std::to_string(kept) + "-");
    // Any '#' left in place would show here and would already have failed the digest.
    EXPECT_EQ(read_bytes(dest), read_bytes(store.root() / "obj.bin"));
}

TEST_F(DownloadTest, ServerThatWillNotContinueMakesItStartOver) {
    struct Case {
        const char* what;
        // Runs after the cut transfer and before the retry, to change how the server answers the
        // range request.
        std::function<void()> between;
    } cases[] = {
        {"ranges refused", [&] { store.misbehave("obj.bin", Misbehaviour{.times = 1, .refuse_ranges = true}); }},
        {"file changed", [&] { store.put_pattern("obj.bin", kSize + 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dest);
        store.put_pattern("obj.bin", kSize);
        store.clear_requests();
        store.misbehave("obj.bin", Misbehaviour{.times = 1, .cut_after = 1 << 20});
        // No digest is given, so only the length check guards the result; mixing old and new bytes
        // has to be avoided by the restart itself.
        ASSERT_FALSE(download());
        c.between();
        auto result = download();
        ASSERT_TRUE(result) << result.error().text();
        // In the changed case this is the new object of 3145733 bytes, not the one the kept bytes
        // came from.
        EXPECT_EQ(read_bytes(dest), read_bytes(store.root() / "obj.bin"));
        auto requests = store.requests_for("/obj.bin");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[1].headers.contains("range"));
        // The client asked for a range but got 200, a full body from byte 0. Appending it to the
        // kept 1 MiB would corrupt the file, so the partial file must be restarted.
        EXPECT_EQ(requests[1].status, 200u);
        EXPECT_FALSE(leftovers());
    }
}

TEST_F(DownloadTest, WrongDigestLeavesTheDestinationUntouched) {
    qelt_test::write_bytes(dest, "the installed model");
    // The same length as the real object, so only the digest can tell them apart. No times value
    // is set, so the fault stays until behave() is called.
    store.misbehave("obj.bin", Misbehaviour{.body = std::string(kSize, 'x')});
    auto result = download(with_digest());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::ChecksumMismatch);
    EXPECT_EQ(result.error().text(), "checksum mismatch for " + store.url("obj.bin"));
    EXPECT_EQ(read_bytes(dest), "the installed model");
    // Unlike a cut transfer, a wrong digest leaves nothing to resume: continuing from complete but
    // wrong bytes would fail again.
    EXPECT_FALSE(leftovers());

    // An uppercase digest is a different text and never matches.
    store.behave("obj.bin");
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto shouting = download(with_digest(upper));
    ASSERT_FALSE(shouting);
    EXPECT_EQ(shouting.error().kind(), ErrorKind::ChecksumMismatch);
    EXPECT_EQ(read_bytes(dest), "the installed model");
}

TEST_F(DownloadTest, LengthIsCheckedWhenNoDigestIsGiven) {
    // A resumed reply whose Content-Range claims more than arrives.
    store.misbehave("obj.bin", Misbehaviour{.times = 1, .cut_after = 1 << 20});
    ASSERT_FALSE(download());
    store.misbehave("obj.bin", Misbehaviour{.times = 1, .declared_complete_length = kSize + 100});
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::SizeMismatch);
    // The reply announces a total of 3145828 bytes, but the file ends at 3145728. The error
    // carries both numbers.
    EXPECT_EQ(result.error().expected(), kSize + 100);
    EXPECT_EQ(result.error().got(), kSize);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(leftovers());

    // With neither a digest nor a length there is nothing to check the file against, so the
    // download is refused instead of being installed unverified.
    store.misbehave("obj.bin", Misbehaviour{.no_content_length = true});
    auto unknown = download();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "no Content-Length to verify download size: " + store.url("obj.bin"));
    EXPECT_FALSE(leftovers());
    // With a digest the length does not matter.
    auto by_digest = download(with_digest());
    ASSERT_TRUE(by_digest) << by_digest.error().text();
}

TEST_F(DownloadTest, CancellationRemovesThePartialFileAndKeepsTheDestination) {
    qelt_test::write_bytes(dest, "old");
    // The stall holds the transfer open after 1 MiB, so the cancellation surely lands before the
    // body is complete.
    store.misbehave("obj.bin", Misbehaviour{.stall_after = 1 << 20, .stall_for = std::chrono::seconds(10)});
    http::CancelHandle cancel;
    auto options = with_digest();
    options.cancel = cancel;
    options.progress = [&](const DownloadProgress& p) {
        // Cancels from inside the transfer at the first report of 524288 bytes or more. The handle
        // copied into the options must share its state with this one for that to work.
        if (p.bytes_done >= (512u << 10)) cancel.cancel();
    };
    auto result = download(std::move(options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(read_bytes(dest), "old");
    EXPECT_FALSE(leftovers());
}

TEST_F(DownloadTest, StalledTransferFailsAndLaterResumes) {
    store.misbehave("obj.bin",
                    Misbehaviour{.times = 1, .stall_after = 1 << 20, .stall_for = std::chrono::seconds(10)});
    auto options = with_digest();
    // Far shorter than the 10 second stall, so it is the client that gives up and not the server
    // that recovers.
    options.stall_timeout = std::chrono::milliseconds(300);
    auto stalled = download(options);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), ErrorKind::Http);
    // A stall counts as an interruption, not as a cancellation, so the record stays and the next
    // call can continue.
    EXPECT_TRUE(fs::exists(qelt_core::artifacts::resume_record_path(dest)));

    auto resumed = download(with_digest());
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(store.requests_for("/obj.bin").back().status, 206u);
    EXPECT_EQ(read_bytes(dest), read_bytes(store.root() / "obj.bin"));
}

TEST_F(DownloadTest, ALongTransferRecordsItsDurableLengthWhileItRuns) {
    // Long enough in bytes and in time for a checkpoint before the body stalls; a reader
    // slowed by its progress consumer makes it last a few seconds.
    constexpr std::uint64_t size = 40 << 20, stall_at = 36 << 20;
    store.put_pattern("long.bin", size);
    // The body stops at 36 of 40 MiB and is held there for up to a minute, which gives the watcher
    // time to see a record and cancel.
    store.misbehave("long.bin", Misbehaviour{.stall_after = stall_at, .stall_for = std::chrono::seconds(60)});
    http::CancelHandle cancel;
    DownloadOptions options;
    options.expected_sha256 = qelt_test::sha256_hex(read_bytes(store.root() / "long.bin"));
    options.cancel = cancel;
    options.progress = [](const DownloadProgress&) { std::this_thread::sleep_for(std::chrono::milliseconds(80)); };
    // Written by the watcher alone and read here only after join(), so it needs no lock.
    std::uint64_t recorded = 0;
    std::thread watcher([&] {
        // What a crash now would leave: the record's length, which the partial file must hold.
        qelt_test::wait_until([&] {
            // Opened anew on each poll. While the record does not exist the stream fails, the loop
            // reads no line and recorded stays 0.
            std::ifstream in(qelt_core::artifacts::resume_record_path(dest));
            std::string line;
            while (std::getline(in, line))
                if (line.starts_with("length: ")) recorded = std::stoull(line.substr(8));
            return recorded > 0;
        }, std::chrono::seconds(60));
        EXPECT_GE(fs::file_size(qelt_core::artifacts::partial_path(dest)), recorded);
        // Reached even if the wait times out, so the main thread is not left waiting for the
        // stalled body.
        cancel.cancel();
    });
    auto result = download(std::move(options), "long.bin");
    watcher.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    // The first checkpoint is expected no earlier than 16 MiB, 16777216 bytes. The upper bound
    // holds because the server sends no more than 36 MiB before it stalls.
    EXPECT_GE(recorded, 16u << 20);
    EXPECT_LE(recorded, stall_at);
}

TEST_F(DownloadTest, RefusedStatusCreatesNothing) {
    // This name was never put into the store, so the reply is an error status, whose body must not
    // end up in a partial file.
    auto result = download(with_digest(), "missing.bin");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Http);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(leftovers());
}

TEST_F(DownloadTest, FetchUrlToFileVerifiesByDigest) {
    auto ok = qelt_test::run_to_end(
        ctx, qelt_core::artifacts::fetch_url_to_file(client, pool.get_executor(), store.url("obj.bin"), digest, dest));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(read_bytes(dest), read_bytes(store.root() / "obj.bin"));
}

}  // namespace

// A download that fills the disk must not leave a partial file that nothing can resume and
// that keeps the disk full.
TEST(DownloadFullDisk, AWriteThatRunsOutOfSpaceRemovesThePartialFileAndItsRecord) {
    qelt_test::SmallDisk disk(512 << 10);  // before any thread: the mount namespace needs it
    // Where such a disk cannot be set up the test is skipped with the reason, not failed.
    if (!disk.ready()) GTEST_SKIP() << disk.why_not();
    qelt_test::FakeStore store;
    store.put_pattern("obj.bin", kSize);
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool{2};
    http::Client client{ctx.get_executor()};
    const fs::path dest = disk.path() / "models" / "m.gguf";
    DownloadOptions options;
    // A correct digest, so that running out of space is the only thing that can go wrong.
    options.expected_sha256 = qelt_test::sha256_hex(read_bytes(store.root() / "obj.bin"));
    auto result = qelt_test::run_to_end(ctx, qelt_core::artifacts::download_to_file(client, pool.get_executor(),
                                                                               http::Request("GET", store.url("obj.bin")),
                                                                               dest, std::move(options)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    // Error 28 is ENOSPC on Linux. The system's text has to reach the caller, since the Io kind
    // alone does not say that the disk is full.
    EXPECT_NE(result.error().text().find("No space left on device (os error 28)"), std::string::npos)
        << result.error().text();
    EXPECT_FALSE(fs::exists(qelt_core::artifacts::partial_path(dest)));
    EXPECT_FALSE(fs::exists(qelt_core::artifacts::resume_record_path(dest)));
    EXPECT_FALSE(fs::exists(dest));
}
