/*
 * Exercises fetch_artifact from end to end against a fake store. It reads the index, settles the
 * version and the first listed build id that is present, downloads that archive, verifies its
 * digest, unpacks it with the installer given in the request and records the digest in
 * .artifact-sha256 inside the destination. A later fetch whose digest equals that marker asks for
 * the index alone. The tests edit a StoreIndex and must publish it before the fetch, because the
 * client sees only the published manifest.
 */
#include "artifacts/store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "support/archive_builder.hpp"
#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = qelt_core::transport::http;
using qelt_core::ErrorKind;
using qelt_core::Status;
using qelt_core::artifacts::ArtifactRequest;
using qelt_test::ArchiveEntry;
using qelt_test::Misbehaviour;
using qelt_test::read_bytes;

const std::vector<std::string> kCpu = {"linux-x64"};
// The order is the preference: the Vulkan build is tried first and the plain one is the fallback.
const std::vector<std::string> kGpuFirst = {"linux-x64-vulkan", "linux-x64"};

class StoreTest : public ::testing::Test {
protected:
    qelt_test::TempDir tmp;
    qelt_test::FakeStore store;
    qelt_test::EnvGuard env;
    qelt_test::StoreIndex index;
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool{2};
    http::Client client{ctx.get_executor()};
    fs::path dest = tmp.path() / "engines" / "llm" / "llama";
    std::string llama_zip = qelt_test::make_zip({ArchiveEntry::file("build/bin/llama-server", "server-v1", 0755),
                                                 ArchiveEntry::file("build/lib/libggml.so", "ggml")});
    std::string llama_digest;

    void SetUp() override {
        // The added slash must not double up in addresses: the expected texts have base_url()
        // followed by a single slash.
        env.set("QUORVANE_ARTIFACT_BASE", store.base_url() + "/");
        index.set_default("engines", "llama-cpp", "b1000");
        // Puts the archive into the store, lists it in the index and returns its digest, which the
        // tests later compare with the marker.
        llama_digest = index.add_build(store, "engines", "llama-cpp", "b1000", "linux-x64",
                                       "engines/llama-cpp/b1000/llama-linux-x64.zip", llama_zip);
        // Has to come after the edits above; changes made to the index later stay unseen until it
        // is published again.
        index.publish(store);
    }

    Status fetch(ArtifactRequest request) {
        return qelt_test::run_to_end(ctx, qelt_core::artifacts::fetch_artifact(client, pool.get_executor(), std::move(request)));
    }
    // Leaves the version unset, so the default from the index, b1000, applies unless a test sets
    // one.
    ArtifactRequest llama(std::vector<std::string> ids = kCpu) {
        ArtifactRequest r;
        r.capability = "engines";
        r.artifact = "llama-cpp";
        r.dest = dest;
        r.install = qelt_core::archive::install_flat;
        r.build_ids = std::move(ids);
        return r;
    }
};

TEST_F(StoreTest, FetchesVerifiesUnpacksAndMarksThenReusesTheMark) {
    auto first = fetch(llama());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(read_bytes(dest / "llama-server"), "server-v1");
    EXPECT_EQ(read_bytes(dest / "libggml.so"), "ggml");
    // The marker is the bare digest with no line end. It is what lets the second fetch below skip
    // the download.
    EXPECT_EQ(read_bytes(dest / ".artifact-sha256"), llama_digest);
    // The archive is gone once unpacked.
    EXPECT_FALSE(fs::exists(dest.parent_path() / ".llama-linux-x64.zip"));

    auto index_requests = store.requests_for("/index/manifest.v1.json");
    ASSERT_EQ(index_requests.size(), 1u);
    // The index is requested with a cb query value, while the server logs the path without it, so
    // path lookups still match.
    EXPECT_TRUE(index_requests[0].query.starts_with("cb=")) << index_requests[0].query;

    store.clear_requests();
    auto second = fetch(llama());
    ASSERT_TRUE(second) << second.error().text();
    auto requests = store.requests();
    ASSERT_EQ(requests.size(), 1u);  // only the index
    EXPECT_EQ(requests[0].path, "/index/manifest.v1.json");
}

TEST_F(StoreTest, MarkerOfAnotherBuildOrCaseIsReplaced) {
    // Tries two markers that must not match: a plainly different one and the right digest in upper
    // case, since the comparison is by exact text.
    for (const std::string& marker : {std::string("0000"), [&] {
             std::string upper = llama_digest;
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }()}) {
        // Planted by hand before each fetch; in the first round nothing has been installed yet.
        qelt_test::write_bytes(dest / ".artifact-sha256", marker);
        store.clear_requests();
        ASSERT_TRUE(fetch(llama()));
        // One request for the index and one for the archive: the marker did not match, so the
        // build was fetched again.
        EXPECT_EQ(store.requests().size(), 2u);
        EXPECT_EQ(read_bytes(dest / ".artifact-sha256"), llama_digest);
    }
    // A marker followed by a line end still matches.
    qelt_test::write_bytes(dest / ".artifact-sha256", llama_digest + "\n");
    store.clear_requests();
    ASSERT_TRUE(fetch(llama()));
    EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(StoreTest, IndexOverEightMebibytesIsRefusedWhateverItsHeadersSay) {
    // Exactly 8 MiB still passes the size check (and then fails as JSON only when it is not).
    std::string padded = index.json();
    // Inserts a pad member just before the closing brace. The text ,"pad":" has 8 characters and
    // its closing quote makes 9, hence the 9 in the count. An index of 500 bytes would get 8388099
    // fill characters and come to exactly 8388608.
    padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(8388608 - padded.size() - 9, 'x') + "\"");
    ASSERT_EQ(padded.size(), 8388608u);
    store.put("index/manifest.v1.json", padded);
    auto at_limit = fetch(llama());
    ASSERT_TRUE(at_limit) << at_limit.error().text();

    struct Case {
        const char* what;
        Misbehaviour how;
    } cases[] = {
        {"honest length", Misbehaviour{}},
        {"lying Content-Length", Misbehaviour{.declared_length = 1000}},
        {"no Content-Length", Misbehaviour{.no_content_length = true}},
    };
    // One trailing space keeps the JSON valid but makes it 8388609 bytes, so the size is the only
    // ground for refusal.
    store.put("index/manifest.v1.json", padded + " ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.misbehave("index/manifest.v1.json", c.how);
        // Removes the build and marker installed by the fetch at the limit, so the later marker
        // checks speak about this round only.
        fs::remove_all(dest);
        store.clear_requests();
        auto result = fetch(llama());
        ASSERT_FALSE(result);
        // With 1000 bytes announced, the size limit is not what stops the fetch. The kind is the
        // same, but the message about the limit does not apply, so the text is left unchecked.
        if (c.how.declared_length) {
            // The client stops at the announced length: what arrives is a cut document.
            EXPECT_EQ(result.error().kind(), ErrorKind::ArtifactStore);
            EXPECT_FALSE(fs::exists(dest / ".artifact-sha256"));
            continue;
        }
        EXPECT_EQ(result.error().kind(), ErrorKind::ArtifactStore);
        // The cb value differs between runs, so the expected message takes the query from the
        // logged request.
        const auto query = store.requests_for("/index/manifest.v1.json").at(0).query;
        EXPECT_EQ(result.error().text(), "artifact store: manifest at " + store.base_url() +
                                             "/index/manifest.v1.json?" + query + " exceeds 8388608 bytes");
        EXPECT_FALSE(fs::exists(dest / ".artifact-sha256"));
    }
}

TEST_F(StoreTest, IndexSchemaAndShapeAreChecked) {
    struct Case {
        std::string body;
        // Left empty for input that is not JSON: there only the prefix is compared, because the
        // rest comes from the parser.
        std::string text;
    } cases[] = {
        {"not json", ""},
        {R"({"schema":2})", "artifact store: unsupported manifest schema: Some(2) (want 1)"},
        {R"({"schema":"1"})", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"({"schema":1.5})", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"({"defaults":{}})", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"([1])", "artifact store: unsupported manifest schema: None (want 1)"},
        {R"({"schema":1,"defaults":{"engines":{}}})",
         "artifact store: no default version for engines/llama-cpp in manifest"},
        {R"({"schema":1,"defaults":{"engines":{"llama-cpp":"b9"}},"engines":{"llama-cpp":{}}})",
         "artifact store: engines/llama-cpp/b9 not in manifest"},
    };
    // A schema that is missing or is not a whole number is reported as None, so the string "1" and
    // 1.5 read like an absent one, while a real 2 shows as Some(2). The last two bodies pass the
    // schema check and fail at the default version and at the version entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        store.put("index/manifest.v1.json", c.body);
        auto result = fetch(llama());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::ArtifactStore);
        if (c.text.empty()) {
            EXPECT_TRUE(result.error().text().starts_with("artifact store: artifact manifest parse: "))
                << result.error().text();
        } else {
            EXPECT_EQ(result.error().text(), c.text);
        }
    }
}

TEST_F(StoreTest, BuildSelectionFollowsThePreferenceOrder) {
    // Only the CPU build published: a GPU machine takes it.
    ASSERT_TRUE(fetch(llama(kGpuFirst)));
    // The digest of the CPU archive in the marker proves that the second id was chosen after the
    // first was not found.
    EXPECT_EQ(read_bytes(dest / ".artifact-sha256"), llama_digest);

    // The first present build decides, even when it is incomplete.
    index.add_raw_build("engines", "llama-cpp", "b1000", "linux-x64-vulkan", R"({"path":"x.zip"})");
    index.publish(store);
    // The Vulkan entry now exists but has no sha256. The fetch fails on it and does not move on to
    // linux-x64, although that build is complete and even installed.
    auto incomplete = fetch(llama(kGpuFirst));
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error().text(),
              "artifact store: manifest engines/llama-cpp/b1000/linux-x64-vulkan missing path/sha256");

    // No build for this platform at all.
    auto other = llama();
    other.version = "b2000";
    // A separate index, so publishing it replaces the manifest as a whole and linux-x64 is gone
    // from it.
    qelt_test::StoreIndex only_arm;
    only_arm.set_default("engines", "llama-cpp", "b2000");
    only_arm.add_raw_build("engines", "llama-cpp", "b2000", "linux-arm64", R"({"path":"a.zip","sha256":"00"})");
    only_arm.publish(store);
    auto missing = fetch(other);
    ASSERT_FALSE(missing);
    // A kind of its own lets callers tell "not built for this platform" from a broken manifest,
    // which is ArtifactStore.
    EXPECT_EQ(missing.error().kind(), ErrorKind::PlatformArtifactMissing);
    EXPECT_EQ(missing.error().text(), "artifact store: engines/llama-cpp/b2000: no artifact for linux-x64 in the store");
}

TEST_F(StoreTest, ObjectPathsThatLeaveTheStoreAreRefused) {
    // Covers a parent step at the start, after a leading slash, in the middle and in
    // percent-encoded form, where %2e%2e stands for two dots.
    for (const std::string path : {"/../x.zip", "../x.zip", "engines/../../x.zip", "engines/%2e%2e/x.zip"}) {
        SCOPED_TRACE(path);
        // The digest is a valid one, so only the path can cause the refusal.
        index.add_raw_build("engines", "llama-cpp", "b1000", "linux-x64",
                            R"({"path":")" + path + R"(","sha256":")" + llama_digest + R"("})");
        index.publish(store);
        auto result = fetch(llama());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::ArtifactStore);
        EXPECT_EQ(result.error().text(),
                  "artifact store: manifest engines/llama-cpp/b1000/linux-x64 has an unsafe path: " + path);
        // The path is checked before anything is written, so not even the destination directory
        // appears.
        EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(StoreTest, LeadingSlashesOfAnObjectPathAreDropped) {
    for (const std::string prefix : {"/", "///"}) {
        SCOPED_TRACE(prefix);
        // Without this the marker from the first prefix would match and the second round would
        // download nothing.
        fs::remove_all(dest);
        store.clear_requests();
        index.add_raw_build("engines", "llama-cpp", "b1000", "linux-x64",
                            R"({"path":")" + prefix + R"(engines/llama-cpp/b1000/llama-linux-x64.zip","sha256":")" +
                                llama_digest + R"("})");
        index.publish(store);
        auto result = fetch(llama());
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(read_bytes(dest / "llama-server"), "server-v1");
        // However many slashes the manifest has, the object is requested under one, so the path is
        // not taken as a different object.
        EXPECT_EQ(store.requests_for("/engines/llama-cpp/b1000/llama-linux-x64.zip").size(), 1u);
    }
}

TEST_F(StoreTest, WrongObjectDigestLeavesTheInstalledBuildAlone) {
    ASSERT_TRUE(fetch(llama()));
    const std::string v2 = qelt_test::make_zip({ArchiveEntry::file("llama-server", "server-v2", 0755)});
    // The index now names the digest of v2, so the marker of the installed build no longer matches
    // and a download is attempted.
    index.add_build(store, "engines", "llama-cpp", "b1000", "linux-x64", "engines/llama-cpp/b1000/v2.zip", v2);
    index.publish(store);
    // Keeps the length of the real archive, so nothing but the digest can expose the change.
    store.misbehave("engines/llama-cpp/b1000/v2.zip", Misbehaviour{.body = std::string(v2.size(), 'x')});
    auto result = fetch(llama());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::ChecksumMismatch);
    // Verification comes before unpacking; otherwise the old server file could already have been
    // replaced.
    EXPECT_EQ(read_bytes(dest / "llama-server"), "server-v1");
    EXPECT_EQ(read_bytes(dest / ".artifact-sha256"), llama_digest);
}

TEST_F(StoreTest, UnreachableStoreFallsBackToAMarkedInstalledBuildWithOneWarning) {
    // This install, with its marker, is what the offline fetch falls back on.
    ASSERT_TRUE(fetch(llama()));
    // Starts after the first fetch, so that only events of the offline fetches are counted.
    qelt_test::LogCapture logs("warn");
    store.stop();

    auto offline = fetch(llama());
    ASSERT_TRUE(offline) << offline.error().text();
    auto warnings = logs.with_message("artifact store unreachable; using the installed build", "qelt_core::store");
    EXPECT_EQ(warnings.size(), 1u);
    // The total is one as well, so no other event at this level accompanied the fallback.
    EXPECT_EQ(logs.events().size(), 1u);

    // Another artifact, or another version than the installed one, is not covered.
    auto other_version = llama();
    other_version.version = "b2000";
    auto refused = fetch(other_version);
    ASSERT_FALSE(refused);
    // The original connection failure is passed on, not replaced by a store error.
    EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
    auto swap = llama();
    // The destination still holds a marked build, but of llama-cpp. A marker in the directory is
    // not enough; it must belong to the requested artifact.
    swap.artifact = "llama-swap";
    EXPECT_FALSE(fetch(swap));
    // Nothing installed: the failure stands.
    auto elsewhere = llama();
    elsewhere.dest = tmp.path() / "engines" / "stt" / "whisper";
    auto none = fetch(elsewhere);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::Http);
}

TEST_F(StoreTest, TreeInstallerUnpacksFrameworks) {
    const std::string fw = qelt_test::make_tar_gz({ArchiveEntry::file("server.py", "print()\n", 0755),
                                                   ArchiveEntry::file("pkg/__init__.py", "")});
    index.set_default("frameworks", "crew", "1.0.0");
    index.add_build(store, "frameworks", "crew", "1.0.0", "linux-x64", "frameworks/crew-1.0.0.tar.gz", fw);
    index.publish(store);
    ArtifactRequest r;
    r.capability = "frameworks";
    r.artifact = "crew";
    r.dest = tmp.path() / "frameworks" / "crew";
    // The nested pkg directory has to survive, which the flat installer would not allow.
    r.install = qelt_core::archive::install_tree;
    r.build_ids = kCpu;
    auto result = fetch(r);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(read_bytes(r.dest / "server.py"), "print()\n");
    // The file is empty, so its existence is the only thing to check: entries without data must
    // still be created.
    EXPECT_TRUE(fs::exists(r.dest / "pkg" / "__init__.py"));
}

TEST(StoreNamesTest, AddressesAndDownloadFiles) {
    EXPECT_EQ(qelt_core::artifacts::manifest_url("https://a.example", 42),
              "https://a.example/index/manifest.v1.json?cb=42");
    // The download goes beside the destination, not into it, under the last component of the
    // object path with a dot in front.
    EXPECT_EQ(qelt_core::artifacts::download_file_for("/r/engines/llm/llama", "x/y/llama.zip"), "/r/engines/llm/.llama.zip");
    // The bytes FF FE are not valid UTF-8, so the name falls back to .artifact, as it does for an
    // empty path.
    EXPECT_EQ(qelt_core::artifacts::download_file_for("/r/engines/llm/llama", "x/\xff\xfe"), "/r/engines/llm/.artifact");
    EXPECT_EQ(qelt_core::artifacts::download_file_for("/r/engines/llm/llama", ""), "/r/engines/llm/.artifact");
    // Each suffix is appended to the platform name in the given order, so "-vulkan" and "" give
    // linux-x64-vulkan and linux-x64. The expected list is fixed, so this holds only where the
    // platform name is linux-x64.
    EXPECT_EQ(qelt_core::artifacts::engine_builds_for({"-vulkan", ""}), kGpuFirst);
}

}  // namespace
