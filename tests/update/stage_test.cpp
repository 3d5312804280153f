/*
 * Exercises self-update at three levels: the pure helpers that name assets, judge version text and
 * pick a checksum, the file steps that unpack a package and run the staged executable, and the
 * whole check_and_stage_update job. The executables are small shell scripts, so verification
 * really starts a process. In the job tests one fake server gives both the latest-version answer
 * and the release files below /releases. A test announces a version, publishes its files, runs the
 * job and then looks at the result, the staged file, the journal and the number of release
 * requests. The expectations rest on 2.0.0 being the running version.
 */
#include "update/stage.hpp"

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reconciler/reconciler.hpp"
#include "support/archive_builder.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/reconciler_support.hpp"
#include "update/boot_guard.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qelt_core::update;
using qelt_test::ArchiveEntry;
using qelt_test::read_bytes;
using qelt_test::Reply;
using qelt_test::write_bytes;
using reconciler_test::await_for;

constexpr std::string_view kHeadlessAsset = "quorvane-qelt-linux-x64-headless.tar.gz";
constexpr std::string_view kDesktopAsset = "quorvane-qelt-linux-x64-desktop.AppImage";

// The release's executable: a script that answers --version as a real build would.
std::string version_script(std::string_view printed, int status = 0) {
    // The text is printed before the exit, so a nonzero status still leaves a report to quote:
    // version_script("2.1.0", 1) prints "quorvane 2.1.0" and then exits with 1.
    return fmt::format("#!/bin/sh\necho \"quorvane {}\"\nexit {}\n", printed, status);
}

TEST(ReleaseNames, AssetNamesAndUrls) {
    qelt_test::EnvGuard env;
    // All three trailing slashes must go before the version is appended, as the expected URLs have
    // a single slash ahead of v2.1.0.
    env.set("QELT_RELEASE_BASE", "https://rel.example/releases///");
    EXPECT_EQ(release_asset_name(true), kHeadlessAsset);
    EXPECT_EQ(release_asset_name(false), kDesktopAsset);
    EXPECT_EQ(release_asset_url("2.1.0", true), "https://rel.example/releases/v2.1.0/quorvane-qelt-linux-x64-headless.tar.gz");
    EXPECT_EQ(checksum_list_url("2.1.0"), "https://rel.example/releases/v2.1.0/checksums.txt");
}

TEST(ReleaseVersion, OnlyDigitsDotDigitsDotDigits) {
    for (std::string_view v : {"2.0.1", "10.20.30", "0.0.0"}) EXPECT_TRUE(is_release_version(v)) << v;
    // The version becomes part of a URL path, so anything beyond three plain numbers is refused,
    // "2.0.1/../x" included. The last entry is all digits and dots, but its first number is larger
    // than 18446744073709551615, the most 64 bits can hold.
    for (std::string_view v : {"v2.0.1", "2.0", "2.0.1.4", "2.0.1-rc1", "2..1", "", "2.0.x", "+2.0.1", " 2.0.1",
                               "2.0.1/../x", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(is_release_version(v)) << v;
    }
}

TEST(AssetChecksum, FirstWellFormedLineForTheAsset) {
    const std::string upper(64, 'A');
    const std::string lower(64, 'a');
    const std::string other(64, 'b');
    struct Case {
        std::string list;
        std::optional<std::string> digest;
    };
    // A digest is 64 hex digits and comes back in lower case, whatever the list used. A bad line
    // is passed over, not fatal: in the third row the 63-character digest is skipped and the next
    // line gives the answer. The name is the last field, so a word between digest and name does no
    // harm, and one leading "*" and then "./" are taken off it in that order.
    const std::vector<Case> table = {
        {upper + "  *./" + std::string(kHeadlessAsset) + "\n", lower},
        {lower + "\t" + std::string(kHeadlessAsset) + "\r\n", lower},
        {std::string(63, 'c') + " " + std::string(kHeadlessAsset) + "\n" + other + " " + std::string(kHeadlessAsset), other},
        {lower + " " + std::string(kDesktopAsset) + "\n", std::nullopt},
        {lower + " ./*" + std::string(kHeadlessAsset) + "\n", std::nullopt},  // "./" first leaves "*name"
        {std::string(64, 'g') + " " + std::string(kHeadlessAsset), std::nullopt},
        {lower + " size-ignored " + std::string(kHeadlessAsset), lower},
        {std::string(kHeadlessAsset) + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : table) EXPECT_EQ(find_asset_checksum(c.list, kHeadlessAsset), c.digest) << c.list;
}

class StageFilesTest : public ::testing::Test {
protected:
    // Declared ahead of staged, whose initializer uses this directory; members are initialized in
    // the order of declaration.
    qelt_test::TempDir dir;
    fs::path staged = dir.path() / "quorvane-staged";
};

TEST_F(StageFilesTest, ExecutableIsFoundInItsOwnDirectoryAfterOtherEntries) {
    const fs::path package = dir.path() / std::string(kHeadlessAsset);
    // The executable comes last, so the search has to get past a plain file, a symlink with a
    // similar name and a directory entry before it reaches quorvane-2.1.0/quorvane.
    write_bytes(package, qelt_test::make_tar_gz({ArchiveEntry::file("README", "read me"),
                                                 ArchiveEntry::symlink("bin/quorvane-link", "/etc/passwd"),
                                                 ArchiveEntry::directory("quorvane-2.1.0"),
                                                 ArchiveEntry::file("quorvane-2.1.0/quorvane", version_script("2.1.0"), 0755)}));
    ASSERT_TRUE(stage_update(package, staged, "2.1.0"));
    EXPECT_EQ(read_bytes(staged), version_script("2.1.0"));
    // A successful staging uses the package up, leaving the executable alone on disk.
    EXPECT_FALSE(fs::exists(package));
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, so the permissions alone are
    // compared.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(StageFilesTest, ArchiveWithoutTheExecutableFailsAndIsRemoved) {
    const fs::path package = dir.path() / "pkg.tar.gz";
    // Two entries come close: a symlink with exactly the right name, and a regular file whose path
    // climbs out through "..". Neither is taken as the executable, so the error is the same as for
    // an archive that has none.
    write_bytes(package, qelt_test::make_tar_gz({ArchiveEntry::file("README", "x"),
                                                 ArchiveEntry::symlink("quorvane", "README"),
                                                 ArchiveEntry::file("../quorvane", version_script("2.1.0"))}));
    auto staged_result = stage_update(package, staged, "2.1.0");
    ASSERT_FALSE(staged_result);
    EXPECT_EQ(staged_result.error().text(), "no quorvane binary in the update archive");
    EXPECT_FALSE(fs::exists(package));
    EXPECT_FALSE(fs::exists(staged));
}

TEST_F(StageFilesTest, UpperCaseZipExtensionIsReadAsZip) {
    const fs::path package = dir.path() / "pkg.ZIP";
    write_bytes(package, qelt_test::make_zip({ArchiveEntry::file("dist/quorvane", version_script("3.0.0"))}));
    ASSERT_TRUE(unpack_update_package(package, staged));
    EXPECT_EQ(read_bytes(staged), version_script("3.0.0"));

    // The same path now holds other bytes. The extension alone picks the reader, so the error
    // carries the "zip " prefix and the content is not tried as another format.
    write_bytes(package, "not a zip at all");
    auto broken = unpack_update_package(package, staged);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("zip ")) << broken.error().text();
}

TEST_F(StageFilesTest, VerificationNeedsSuccessAndTheVersionInTheOutput) {
    write_bytes(staged, version_script("2.1.0"));
    EXPECT_TRUE(verify_staged_binary(staged, "2.1.0"));

    write_bytes(staged, version_script("2.1.0", 1));
    auto failed = verify_staged_binary(staged, "2.1.0");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "staged binary failed verification (reported: quorvane 2.1.0)");
    // A failed verification deletes the staged file, which is why the next case has to write it
    // again.
    EXPECT_FALSE(fs::exists(staged));

    write_bytes(staged, version_script("2.0.9"));
    failed = verify_staged_binary(staged, "2.1.0");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "staged binary failed verification (reported: quorvane 2.0.9)");

    // The check sets APPIMAGE_EXTRACT_AND_RUN for a self-mounting image.
    write_bytes(staged, "#!/bin/sh\necho \"v=$APPIMAGE_EXTRACT_AND_RUN 2.1.0\"\n");
    // The expected version is looked for as text within the output, so passing "v=1 2.1.0" also
    // proves that the variable was set to 1 when the script ran.
    EXPECT_TRUE(verify_staged_binary(staged, "v=1 2.1.0"));
}

TEST_F(StageFilesTest, VerificationThatHangsIsCutOff) {
    write_bytes(staged, "#!/bin/sh\nsleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    auto failed = verify_staged_binary(staged, "2.1.0", std::chrono::milliseconds(300));
    ASSERT_FALSE(failed);
    // The bound lies between the 300 ms limit and the script's 30 s sleep: wide enough for a slow
    // machine, yet out of reach if the check waited for the script to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(fs::exists(staged));
}

// Runs the job against a fresh home directory and a fake control plane. The handlers for the
// version answer and the release files are set per test, so a test leaves out or replaces just the
// piece whose failure it wants to see.
class StageJobTest : public ::testing::Test {
protected:
    qelt_test::SandboxHome home;
    qelt_core::Root root = home.data_root();
    qelt_test::FakeControlPlane control;
    asio::io_context ctx;
    asio::thread_pool pool{2};

    void SetUp() override {
        fs::create_directories(root / "state");
        // Points release downloads at the fake server; the files put() registers are served below
        // this base.
        home.env().set("QELT_RELEASE_BASE", control.server().url("/releases"));
        home.env().unset("QELT_VERSION_CHECK_URL");
    }
    // Waits for work still on the pool while the server, the io_context and the home directory
    // exist, since TearDown runs before the fixture's members are destroyed.
    void TearDown() override { pool.join(); }

    // A later call takes the place of an earlier one, which tests that step through several
    // versions depend on.
    void latest(std::string_view version) {
        control.on("GET", "/devices/agent/latest-version",
                   Reply::json(fmt::format(R"({{"latest_version":"{}"}})", version)));
    }

    // Publishes a release whose package holds an executable that reports `printed`.
    std::string publish(std::string_view version, std::string_view printed, bool headless = true) {
        const std::string asset(headless ? kHeadlessAsset : kDesktopAsset);
        // The headless edition wraps the executable in an archive under the name quorvane, while
        // the desktop edition is the executable itself. The version in the path and the one
        // printed are separate arguments so that a test can make them disagree.
        const std::string bytes = headless
            ? qelt_test::make_tar_gz({ArchiveEntry::file("quorvane", version_script(printed), 0755)})
            : version_script(printed);
        put(fmt::format("v{}/{}", version, asset), bytes);
        // Taken over the package as downloaded, not over the executable inside it.
        const std::string digest = qelt_test::sha256_hex(bytes);
        // The list names this one asset, so publishing one edition leaves the other without a
        // digest.
        put(fmt::format("v{}/checksums.txt", version), digest + "  " + asset + "\n");
        return digest;
    }

    // A file of the release store, served below /releases.
    void put(const std::string& path, std::string bytes) {
        control.server().on("GET", "/releases/" + path, Reply::text(std::move(bytes), 200, "application/octet-stream"));
    }
    std::string release_url(std::string_view path) const { return control.server().url("/releases/" + std::string(path)); }
    // Counts package and checksum requests alike but not the version check, whose path lies
    // elsewhere. Zero therefore means that the job stopped before it fetched anything of a
    // release.
    std::size_t release_requests() const {
        std::size_t n = 0;
        for (const auto& r : control.server().requests()) n += r.path.starts_with("/releases/") ? 1 : 0;
        return n;
    }

    // Gives the staged version, an empty optional when there is nothing newer, or the job's error.
    // The request is built anew per call because the job takes it by move, so a test may run the
    // job repeatedly over the same data root.
    qelt_core::Result<std::optional<std::string>> run(bool headless = true) {
        StageRequest request{root,
                             qelt_core::control::new_shared_control_client(
                                 ctx.get_executor(), qelt_core::session::Identity{"dev-1", "k", control.api_base(), {}, {}}),
                             qelt_core::transport::http::Client(ctx.get_executor()), pool.get_executor(), headless};
        auto out = await_for(ctx, check_and_stage_update(std::move(request)));
        // An empty outer result means the wait ran out; it is turned into an error so that callers
        // have one kind of failure to look at.
        if (!out) return qelt_core::fail(qelt_core::CoreError::message("timed out"));
        return std::move(*out);
    }
};

TEST_F(StageJobTest, HeadlessReleaseIsStagedVerifiedAndJournaled) {
    latest("2.1.0");
    publish("2.1.0", "2.1.0");
    auto staged = run();
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(*staged, "2.1.0");
    EXPECT_EQ(read_bytes(root / "quorvane-staged"), version_script("2.1.0"));
    EXPECT_FALSE(fs::exists(root / "state" / std::string(kHeadlessAsset)));
    auto journal = load_update_journal(root);
    ASSERT_TRUE(journal);
    // The journal records the running version, the staged one and a pending phase, with the last
    // field starting at 0.
    EXPECT_EQ(*journal, (Journal{"2.0.0", "2.1.0", UpdatePhase::Pending, 0}));
}

TEST_F(StageJobTest, DesktopImageGoesStraightToTheStagedPath) {
    latest("2.2.0");
    publish("2.2.0", "2.2.0", false);
    auto staged = run(false);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(*staged, "2.2.0");
    EXPECT_EQ(read_bytes(root / "quorvane-staged"), version_script("2.2.0"));
    // One request for the checksum list and one for the image.
    EXPECT_EQ(release_requests(), 2u);
}

TEST_F(StageJobTest, NoNewerVersionTouchesNothing) {
    // None of these is above 2.0.0: "2.0" is read as 2.0.0 and "nonsense" as 0.0.0. They give an
    // empty result and not the error for a malformed version, so the comparison comes before the
    // check of the form.
    for (std::string_view version : {"2.0.0", "v2.0.0", "1.9.9", "2.0", "nonsense"}) {
        latest(version);
        auto staged = run();
        ASSERT_TRUE(staged) << version << ": " << staged.error().text();
        EXPECT_EQ(*staged, std::nullopt) << version;
    }
    EXPECT_EQ(release_requests(), 0u);
    EXPECT_FALSE(fs::exists(root / "quorvane-staged"));
    EXPECT_FALSE(load_update_journal(root));
}

TEST_F(StageJobTest, VersionRolledBackHereIsNotReapplied) {
    // The release is published in full below, so the rolled-back journal is the one thing that can
    // stop this update.
    ASSERT_TRUE(save_update_journal(root, Journal{"2.0.0", "2.1.0", UpdatePhase::RolledBack, 4}));
    latest("2.1.0");
    publish("2.1.0", "2.1.0");
    auto staged = run();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "update to 2.1.0 was rolled back on this device; not reapplying");
    EXPECT_EQ(release_requests(), 0u);

    // A later version goes ahead and its journal replaces the old one.
    latest("2.1.1");
    publish("2.1.1", "2.1.1");
    ASSERT_TRUE(run());
    EXPECT_EQ(load_update_journal(root)->to, "2.1.1");
}

TEST_F(StageJobTest, PendingJournalForTheSameVersionIsOverwritten) {
    // Only the rolled-back phase bars a version. A pending journal is staged over again, and its
    // last field goes from 2 back to 0.
    ASSERT_TRUE(save_update_journal(root, Journal{"2.0.0", "2.1.0", UpdatePhase::Pending, 2}));
    latest("2.1.0");
    publish("2.1.0", "2.1.0");
    ASSERT_TRUE(run());
    EXPECT_EQ(*load_update_journal(root), (Journal{"2.0.0", "2.1.0", UpdatePhase::Pending, 0}));
}

TEST_F(StageJobTest, VersionThatIsNotPlainDigitsIsRefused) {
    // These all compare as newer than 2.0.0, so they get past the comparison and meet the check of
    // the form, before any release URL is requested.
    for (std::string_view version : {"v2.1.0", "2.1.0-rc1", "2.1.0.1", "3.0.0/../../x"}) {
        latest(version);
        auto staged = run();
        ASSERT_FALSE(staged) << version;
        EXPECT_EQ(staged.error().text(),
                  fmt::format("latest version {} is not of the form digits.digits.digits; not staging it", version));
    }
    EXPECT_EQ(release_requests(), 0u);
}

TEST_F(StageJobTest, WrongChecksumLeavesNothingStaged) {
    latest("2.1.0");
    publish("2.1.0", "2.1.0");
    // Replaces the list from publish() with a well-formed line for the right asset, so the lookup
    // succeeds and it is the comparison with the downloaded bytes that fails.
    put("v2.1.0/checksums.txt", std::string(64, '0') + "  " + std::string(kHeadlessAsset) + "\n");
    auto staged = run();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), qelt_core::ErrorKind::ChecksumMismatch);
    EXPECT_FALSE(fs::exists(root / "quorvane-staged"));
    EXPECT_FALSE(fs::exists(root / "state" / std::string(kHeadlessAsset)));
    EXPECT_FALSE(load_update_journal(root));
}

TEST_F(StageJobTest, ChecksumListWithoutThisEditionFails) {
    latest("2.1.0");
    // Publishes the desktop edition while the job below asks for the headless one: the list exists
    // but has no line for the asset.
    publish("2.1.0", "2.1.0", false);
    auto staged = run(true);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), fmt::format("no valid sha256 for {} in {}", kHeadlessAsset,
                                                 release_url("v2.1.0/checksums.txt")));
}

TEST_F(StageJobTest, MissingChecksumListIsAnHttpError) {
    latest("2.1.0");
    auto staged = run();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), qelt_core::ErrorKind::Http);
}

TEST_F(StageJobTest, RefusedVersionCheckAsksNothingElse) {
    control.on("GET", "/devices/agent/latest-version", Reply::text("maintenance", 500));
    auto staged = run();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "control api: 500 maintenance");
    EXPECT_EQ(release_requests(), 0u);
}

TEST_F(StageJobTest, ExecutableReportingAnotherVersionIsRemoved) {
    latest("2.1.0");
    // The checksum matches the package, so the download is accepted and the mismatch shows only
    // when the executable is run.
    publish("2.1.0", "2.0.9");
    auto staged = run();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "staged binary failed verification (reported: quorvane 2.0.9)");
    EXPECT_FALSE(fs::exists(root / "quorvane-staged"));
    // The journal is written after verification, so a refused executable leaves no pending update
    // behind.
    EXPECT_FALSE(load_update_journal(root));
}

TEST_F(StageJobTest, ReconcilerAnswersTheStageJobWithItsOutcome) {
    latest("2.1.0");
    publish("2.1.0", "2.1.0");
    qelt_core::reconciler::ReconcilerOptions options;
    options.data_root = root;
    options.pool = pool.get_executor();
    auto handle = qelt_core::reconciler::reconciler_spawn(ctx.get_executor(), std::move(options));
    auto client = qelt_core::control::new_shared_control_client(
        ctx.get_executor(), qelt_core::session::Identity{"dev-1", "k", control.api_base(), {}, {}});
    auto sent = await_for(ctx, handle.jobs.send(qelt_core::reconciler::job::StageUpdate{std::string("u1"), client, true}));
    // Two layers are tested: whether the wait ended in time, then whether the send itself
    // succeeded. The event below is unwrapped the same way.
    ASSERT_TRUE(sent && *sent);
    auto event = await_for(ctx, handle.events.next());
    ASSERT_TRUE(event && *event);
    // The id given with the job, "u1", comes back in the event, which is how a caller matches an
    // outcome to its request. std::get throws if the event is of another kind, and that fails the
    // test too.
    EXPECT_EQ(std::get<qelt_core::reconciler::event::UpdateStageOutcome>(**event),
              (qelt_core::reconciler::event::UpdateStageOutcome{"u1", std::optional<std::string>("2.1.0")}));
}

}  // namespace
