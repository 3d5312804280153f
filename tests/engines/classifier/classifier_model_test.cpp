/*
 * Covers the loading of a single model: which files are refused, how settings follow from a
 * manifest or from the model's own shapes, where the LiteRT library comes from, and how known
 * label lists are downloaded, checked against a SHA-256 pin and cached. The fixture's load() runs
 * the real loader on fake model files, with a local HTTP server for the label lists and a
 * recording fetcher for the library. Environment variables choose the library, the list URLs and
 * the pins, so a test sets them before it loads. The LitertSlot lives through the whole test and
 * carries the runtime, or a remembered failure, from one load to the next.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/sha256.hpp"
#include "engines/classifier/classifier_model.hpp"
#include "engines/classifier/labels.hpp"
#include "support/classifier_fakes.hpp"
#include "support/async_run.hpp"
#include "support/fake_http_server.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace classifier_test;
using qelt_core::Result;

// Gives the pin under which a served list is accepted.
std::string sha256_hex(const std::string& text) { return qelt_core::crypto::sha256_hex(text); }

// Builds a list of exactly `lines` lines, the first being "background". For 1001 the last line is
// "thing 1000", so the line at index i reads "thing i" from 1 on.
std::string imagenet_text(int lines) {
    std::string out = "background\n";
    for (int i = 1; i < lines; ++i) out += "thing " + std::to_string(i) + "\n";
    return out;
}

class ClassifierLoadTest : public testing::Test {
protected:
    // Sets the library and both list URLs but no pins; a test that wants a list accepted sets the
    // pin to the digest of what it serves.
    ClassifierLoadTest() {
        fs::create_directories(models());
        env.set(std::string(kLitertLibraryEnv), qelt_test::fake_litert_library().string())
            .set(std::string(kImagenetLabelsUrlEnv), server.url("/imagenet.txt"))
            .set(std::string(kYamnetLabelsUrlEnv), server.url("/yamnet.csv"));
    }
    ~ClassifierLoadTest() override { pool.join(); }

    fs::path models() const { return dir.path() / "root" / "models"; }

    // Runs one load to its end on ctx. Repeated calls share slot, client and fetcher, which is
    // what lets tests tell a first load from a later one.
    Result<LoadedClassifier> load(const std::string& file) {
        ClassifierLoad request{"pipe-1", models() / file, dir.path() / "root" / "engines" / "classify"};
        return qelt_test::run_to_end(ctx, load_classifier_model(request, slot, client, pool.get_executor(),
                                                                recording_fetcher(fetches)));
    }
    void model(const std::string& file, const std::vector<std::string>& lines) { qelt_test::write_fake_model(models() / file, lines); }
    // The manifest's name is the whole model file name with a suffix added: nchw.tflite gets
    // nchw.tflite.manifest.json.
    void manifest(const std::string& file, const std::string& text) {
        std::ofstream(models() / (file + ".manifest.json")) << text;
    }

    qelt_test::TempDir dir;
    qelt_test::EnvGuard env;
    qelt_test::FakeHttpServer server;
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool{2};
    qelt_core::transport::http::Client client{ctx.get_executor()};
    // Holds the runtime once it is loaded, or the failure to get one, for all loads of a test.
    LitertSlot slot;
    std::shared_ptr<FetchLog> fetches = std::make_shared<FetchLog>();
};

TEST_F(ClassifierLoadTest, RefusedBeforeLiteRtIsLookedFor) {
    // No library exists at this path. A load that reached for the runtime would fail with a
    // different error from the ones expected below.
    env.set(std::string(kLitertLibraryEnv), (dir.path() / "no-such-lib.so").string());
    model("birds.onnx", {"input 1 1,4"});
    // A name that is nothing but the suffix is refused too; to std::filesystem it is a stem
    // without an extension.
    model(".tflite", {"input 1 1,4"});
    model("broken.onnx", {"input 1 1,4"});
    // This file is wrong in two ways, and the expected error is the manifest's, so the manifest is
    // parsed before the file type is judged. Column 16 is the closing quote of "video".
    manifest("broken.onnx", R"({"input":"video"})");
    struct Case {
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"birds.onnx", (models() / "birds.onnx").string() + ": only .tflite classifiers are supported in this build"},
        {".tflite", (models() / ".tflite").string() + ": only .tflite classifiers are supported in this build"},
        {"broken.onnx", "classifier manifest: unknown variant `video`, expected `image` or `audio` at line 1 column 16"},
    };
    for (const Case& c : cases) {
        auto loaded = load(c.file);
        ASSERT_FALSE(loaded) << c.file;
        EXPECT_EQ(loaded.error().text(), c.error);
    }
    EXPECT_FALSE(slot.runtime);
}

TEST_F(ClassifierLoadTest, ManifestAndDerivedSettings) {
    // The suffix is accepted in any mix of case seen here, and the model id keeps the spelling of
    // the stem: "Birds".
    model("Birds.TFLite", {"input 3 1,224,224,3 0.00392156863 0", "output 1 1,10"});
    model("nchw.tflite", {"input 1 1,3,224,224", "output 1 1,10"});
    // The tensor has its three channels first, while the manifest says they come last. It
    // describes [1, 224, 224, 3], which does not match [1, 3, 224, 224].
    manifest("nchw.tflite", R"({"input":"image","image":{"width":224,"height":224,"mean":[0,0,0],"std":[1,1,1],"nchw":false}})");
    // With 1001 classes this model would qualify for the known list, so the empty request log
    // below shows that the manifest's labels take precedence. Two labels for 1001 classes are
    // accepted.
    model("labelled.tflite", {"input 1 1,2,2,3", "output 1 1,1001"});
    manifest("labelled.tflite", R"({"input":"image","labels":["a","b"],"top_k":2,
        "image":{"width":2,"height":2,"mean":[0,0,0],"std":[1,1,1],"nchw":false}})");
    model("voice.tflite", {"input 1 1,96", "output 1 1,4"});
    model("nosection.tflite", {"input 1 1,96", "output 1 1,4"});
    // Same shapes as voice.tflite, which loads with default audio settings because it has no
    // manifest. Once a manifest names an input kind, the section for that kind is required.
    manifest("nosection.tflite", R"({"input":"audio"})");

    qelt_test::LogCapture logs;
    auto birds = load("Birds.TFLite");
    ASSERT_TRUE(birds) << birds.error().text();
    EXPECT_EQ(birds->model_id, "Birds");
    ASSERT_TRUE(birds->classifier->settings.image);
    // The channel dimension of [1, 224, 224, 3] is the last one, so the layout is read from the
    // shape.
    EXPECT_FALSE(birds->classifier->settings.image->nchw);
    EXPECT_TRUE(birds->classifier->settings.labels.empty());  // 10 classes: no known list
    const auto no_manifest = logs.with_message("no classifier manifest; using the model's input shape and default scaling");
    ASSERT_EQ(no_manifest.size(), 1u);
    EXPECT_EQ(no_manifest[0].field("model"), (models() / "Birds.TFLite").string());
    EXPECT_TRUE(logs.with_message("could not fetch labels; reporting class numbers").empty());

    auto nchw = load("nchw.tflite");
    ASSERT_FALSE(nchw);
    EXPECT_EQ(nchw.error().text(), "manifest does not match the model's input [1, 3, 224, 224]");

    auto labelled = load("labelled.tflite");
    ASSERT_TRUE(labelled);
    EXPECT_EQ(labelled->classifier->settings.labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(server.requests().empty());  // a manifest's labels are used as they are

    auto voice = load("voice.tflite");
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->classifier->settings.audio, (AudioPrep{16000, 0.48f}));

    auto nosection = load("nosection.tflite");
    ASSERT_FALSE(nosection);
    EXPECT_EQ(nosection.error().text(), "classifier manifest lacks the image/audio section for its input kind");

    // Every load used the one runtime of the configured library; nothing was fetched.
    EXPECT_EQ(fetches->calls, 0);
    // The results birds, labelled and voice are still in scope and each holds the runtime; the two
    // failed loads hold nothing.
    EXPECT_EQ(slot.runtime.use_count(), 1 + 3);  // the slot and the three loaded models
}

TEST_F(ClassifierLoadTest, RuntimeFromTheStoreAndAMissingBuildRemembered) {
    env.unset(std::string(kLitertLibraryEnv));
    model("a.tflite", {"input 1 1,96", "output 1 1,4"});
    fetches->failure = qelt_core::CoreError::platform_artifact_missing("no litert build for linux-x86_64");
    auto first = load("a.tflite");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "LiteRT runtime unavailable: artifact store: no litert build for linux-x86_64");
    auto second = load("a.tflite");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), first.error().text());
    // The second load took its error from the slot and did not ask the store again.
    EXPECT_EQ(fetches->calls, 1);

    // Another fetch failure is not remembered; a fetched build then serves.
    LitertSlot fresh;
    // An empty slot forgets the missing build; with the old one the next load would return the
    // remembered error without a fetch.
    slot = std::move(fresh);
    fetches->failure = qelt_core::CoreError::artifact_store("index unreachable");
    EXPECT_FALSE(load("a.tflite"));
    EXPECT_FALSE(slot.runtime_failure);
    fetches->failure.reset();
    auto fetched = load("a.tflite");
    ASSERT_TRUE(fetched) << fetched.error().text();
    // One call for the missing build, one for the unreachable index and one that succeeded.
    EXPECT_EQ(fetches->calls, 3);
    EXPECT_TRUE(fs::exists(dir.path() / "root" / "engines" / "classify" / "libLiteRt.so"));
}

TEST_F(ClassifierLoadTest, KnownLabelsAreDownloadedCheckedAndCached) {
    const std::string list = imagenet_text(1001);
    // The pin has to be the digest of the exact bytes served, or the list is refused.
    env.set(std::string(kImagenetLabelsSha256Env), sha256_hex(list));
    server.on("GET", "/imagenet.txt", qelt_test::Reply::text(list));
    model("full.tflite", {"input 1 1,2,2,3", "output 1 1,1001"});
    model("thousand.tflite", {"input 1 1,2,2,3", "output 1 1,1000"});
    // A deployed model called like the list is never touched by the cache.
    std::ofstream(models() / "imagenet_labels.txt") << "a model of this name";

    auto full = load("full.tflite");
    ASSERT_TRUE(full);
    ASSERT_EQ(full->classifier->settings.labels.size(), 1001u);
    EXPECT_EQ(full->classifier->settings.labels.front(), "background");
    // The cache is a place apart from the deployed models, so both files can bear the same name.
    const fs::path cached = label_cache_dir(models()) / "imagenet_labels.txt";
    EXPECT_EQ(qelt_test::read_file(cached), list);
    EXPECT_EQ(qelt_test::read_file(models() / "imagenet_labels.txt"), "a model of this name");

    auto thousand = load("thousand.tflite");
    ASSERT_TRUE(thousand);
    ASSERT_EQ(thousand->classifier->settings.labels.size(), 1000u);
    // A model with 1000 classes has no background class. The first line of the same list is left
    // out, and its class 0 is "thing 1".
    EXPECT_EQ(thousand->classifier->settings.labels.front(), "thing 1");
    EXPECT_EQ(server.requests().size(), 1u);  // the second load read the cache

    // A damaged copy is downloaded again and replaced.
    std::string damaged = list;
    // Turns "background" into "bacXground". Length and line count stay the same, so it takes the
    // digest to notice the damage.
    damaged[3] = 'X';
    std::ofstream(cached, std::ios::trunc) << damaged;
    ASSERT_TRUE(load("full.tflite"));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(qelt_test::read_file(cached), list);
}

TEST_F(ClassifierLoadTest, UnusableLabelListsLeaveClassNumbers) {
    model("full.tflite", {"input 1 1,2,2,3", "output 1 1,1001"});
    const fs::path cached = label_cache_dir(models()) / "imagenet_labels.txt";
    // What is served and pinned, the warning expected, and the error field where its text can be
    // foretold.
    struct Case {
        const char* name;
        std::optional<std::string> served;  // none: nothing listens
        std::string pin;
        std::string warning;
        std::optional<std::string> error;
    };
    const std::string good = imagenet_text(1001);
    const std::string long_list = imagenet_text(1002);
    // The order matters: the case without a server points the list URL at a dead port and nothing
    // sets it back, so cases that need the server come before it. The list of 1002 lines is pinned
    // by its own digest, so it passes the checksum and is refused for its length.
    const Case cases[] = {
        {"digest differs", good, std::string(64, '0'), "could not fetch labels; reporting class numbers",
         "checksum mismatch for " + server.url("/imagenet.txt")},
        {"1002 lines", long_list, sha256_hex(long_list), "label list has an unexpected length; reporting class numbers",
         std::nullopt},
        {"no network", std::nullopt, sha256_hex(good), "could not fetch labels; reporting class numbers", std::nullopt},
    };
    for (const Case& c : cases) {
        // Empties the cache so that no case can be answered from a copy an earlier one left.
        fs::remove_all(label_cache_dir(models()));
        env.set(std::string(kImagenetLabelsSha256Env), c.pin);
        if (c.served) {
            server.on("GET", "/imagenet.txt", qelt_test::Reply::text(*c.served));
        } else {
            env.set(std::string(kImagenetLabelsUrlEnv), "http://127.0.0.1:1/imagenet.txt");
        }
        qelt_test::LogCapture logs;
        auto loaded = load("full.tflite");
        // Labels are optional: the model loads all the same and reports class numbers.
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_TRUE(loaded->classifier->settings.labels.empty()) << c.name;
        const auto warned = logs.with_message(c.warning);
        ASSERT_EQ(warned.size(), 1u) << c.name;
        EXPECT_EQ(warned[0].field("file"), "imagenet_labels.txt");
        if (c.error) {
            EXPECT_EQ(warned[0].field("error"), *c.error) << c.name;
        }
        // A download that fails its digest must not reach the cache.
        if (c.pin == std::string(64, '0')) {
            EXPECT_FALSE(fs::exists(cached)) << c.name;
        }
    }
}

// Without a pin a fetched list could never be accepted: nothing is asked of the network, the
// classes go by number with one line saying why, and a pin set later fetches the list.
TEST_F(ClassifierLoadTest, LabelListWithoutAPinIsNotFetchedUntilOneIsSet) {
    // One header line and 521 rows, as many as the model below has classes.
    std::string csv = "index,mid,display_name\n";
    for (int i = 0; i < 521; ++i) csv += std::to_string(i) + ",/m/" + std::to_string(i) + ",Sound\n";
    server.on("GET", "/yamnet.csv", qelt_test::Reply::text(csv));
    model("yamnet.tflite", {"input 1 1,15600", "output 1 1,521"});
    // Guards against a pin already set in the environment the tests run in.
    env.unset(std::string(kYamnetLabelsSha256Env));
    {
        qelt_test::LogCapture logs;
        auto loaded = load("yamnet.tflite");
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_TRUE(loaded->classifier->settings.labels.empty());
        EXPECT_EQ(server.request_count(), 0u);
        const auto said = logs.with_message("no checksum pin for the label list; not fetched, reporting class numbers");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].field("file"), "yamnet_class_map.csv");
    }
    env.set(std::string(kYamnetLabelsSha256Env), sha256_hex(csv));
    auto loaded = load("yamnet.tflite");
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The earlier load without labels left nothing behind in the slot that would keep this one
    // from fetching.
    EXPECT_EQ(loaded->classifier->settings.labels.size(), 521u);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ClassifierLoadTest, YamnetDisplayNamesForAudioModels) {
    std::string csv = "index,mid,display_name\n";
    // Row 0 has a quoted name with a comma in it. Splitting the row at each comma would cut the
    // name in two, so this needs real CSV quoting.
    for (int i = 0; i < 521; ++i) csv += std::to_string(i) + ",/m/" + std::to_string(i) + (i == 0 ? ",\"Speech, loud\"\n" : ",Sound\n");
    env.set(std::string(kYamnetLabelsSha256Env), sha256_hex(csv));
    server.on("GET", "/yamnet.csv", qelt_test::Reply::text(csv));
    model("yamnet.tflite", {"input 1 1,15600", "output 1 1,521"});
    auto loaded = load("yamnet.tflite");
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->classifier->settings.labels.size(), 521u);
    // The quotes are gone and the comma is kept.
    EXPECT_EQ(loaded->classifier->settings.labels[0], "Speech, loud");
}

}  // namespace
