/*
 * Checks which data root the environment yields, where files lie below it, and how the folder tree
 * is made and guarded. The path tests compare results with literals and create nothing on disk.
 * The folder tests build real trees in temporary directories, bend them with chmod, chown or a
 * stray file, and read modes and error texts back. Creation and tightening are separate steps:
 * ensure_store_dirs makes what is missing, and secure_store_dirs then narrows or refuses what is
 * there. Two tests change owners or user ids and skip themselves unless run as root.
 */
#include <fstream>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/paths.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qelt_core;
using qelt_test::EnvGuard;
using qelt_test::TempDir;

namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// directory's 040700 comes back as 0700. If stat fails, the test is marked as failed and the
// zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process umask for one test.
class UmaskGuard {
public:
    // umask installs the new mask and returns the old one in the same call. The mask belongs to
    // the whole process, so it has to be put back before another test creates files.
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(DataRoot, ResolutionRule) {
    struct Case {
        const char* name;
        // nullopt means the variable is absent, while "" means it is set but empty. The difference
        // decides rows: an empty QELT_ROOT wins and gives the empty root, an absent one passes the
        // choice on to XDG_DATA_HOME.
        std::optional<std::string> qelt_root, xdg_data_home, home;
        fs::path root;
    };
    const Case cases[] = {
        {"absolute QELT_ROOT", "/srv/q", "/x/share", "/home/u", "/srv/q"},
        {"relative QELT_ROOT kept relative", "data", "/x/share", "/home/u", "data"},
        {"empty QELT_ROOT is the working directory", "", "/x/share", "/home/u", ""},
        {"QELT_ROOT untrimmed", " /srv/q ", std::nullopt, "/home/u", " /srv/q "},
        {"absolute XDG_DATA_HOME", std::nullopt, "/x/share", "/home/u", "/x/share/quorvane"},
        {"relative XDG_DATA_HOME ignored", std::nullopt, "rel/share", "/home/u", "/home/u/.local/share/quorvane"},
        {"empty XDG_DATA_HOME ignored", std::nullopt, "", "/home/u", "/home/u/.local/share/quorvane"},
        {"HOME only", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/quorvane"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        // Every row puts all three variables, so values from the shell that started the tests
        // can't decide a result.
        env.put("QELT_ROOT", c.qelt_root).put("XDG_DATA_HOME", c.xdg_data_home).put("HOME", c.home);
        EXPECT_EQ(resolve_data_root(), c.root) << c.name;
    }
}

TEST(DataRoot, WithoutHomeFallsBackToTheUserDatabase) {
    EnvGuard env;
    env.unset("QELT_ROOT").unset("XDG_DATA_HOME").set("HOME", "");
    // The passwd entry of this user decides: its home, or ./quorvane when it has none.
    const auto root = resolve_data_root();
    // An empty HOME must count as no home. Joined as a path it would give ".local/share/quorvane"
    // without a leading slash, which matches neither alternative.
    EXPECT_TRUE(root == fs::path("./quorvane") || root.string().ends_with("/.local/share/quorvane")) << root;
}

TEST(DataRoot, FixedPlaces) {
    const fs::path r = "/srv/q";
    EXPECT_EQ(ipc_socket_path(r), "/srv/q/state/quorvane.sock");
    EXPECT_EQ(status_json_path(r), "/srv/q/state/status.json");
    EXPECT_EQ(desired_json_path(r), "/srv/q/state/desired.json");
    EXPECT_EQ(update_json_path(r), "/srv/q/state/update.json");
    EXPECT_EQ(update_pkg_path(r), "/srv/q/state/update.pkg");
    EXPECT_EQ(ui_state_path(r), "/srv/q/state/ui.json");
    EXPECT_EQ(machine_id_path(r), "/srv/q/state/machine-id");
    EXPECT_EQ(running_marker_path(r), "/srv/q/state/running");
    EXPECT_EQ(test_crash_marker_path(r), "/srv/q/state/test-crash");
    EXPECT_EQ(downloads_resumed_marker_path(r), "/srv/q/state/downloads-resumed");
    EXPECT_EQ(session_json_path(r), "/srv/q/session.json");
    EXPECT_EQ(installed_executable_path(r), "/srv/q/quorvane");
    EXPECT_EQ(staged_executable_path(r), "/srv/q/quorvane-staged");
    EXPECT_EQ(previous_binary_path(r), "/srv/q/previous/quorvane");
    EXPECT_EQ(migrated_from_path(r), "/srv/q/previous/migrated-from.json");
    EXPECT_EQ(engine_dir(r, "llm"), "/srv/q/engines/llm");
    EXPECT_EQ(swap_config_path(r), "/srv/q/engines/llm/swap_config.json");
    EXPECT_EQ(framework_dir(r, "agno"), "/srv/q/frameworks/agno");
    EXPECT_EQ(model_file_path(r, "m.gguf"), "/srv/q/models/m.gguf");
    EXPECT_EQ(agent_log_path(r), "/srv/q/logs/agent.log");
    EXPECT_EQ(llm_log_path(r), "/srv/q/logs/llm.log");
    EXPECT_EQ(stt_log_path(r), "/srv/q/logs/stt.log");
    EXPECT_EQ(executable_path_in("/opt/legacy"), "/opt/legacy/quorvane");
    // The empty root puts every file relative to the working directory.
    EXPECT_EQ(session_json_path(""), "session.json");
    EXPECT_EQ(ipc_socket_path(""), "state/quorvane.sock");
}

TEST(StoreDirs, CreatesAnOwnerOnlySkeletonAndItsMarkerUnderAnyUmask) {
    // A plain mkdir with 0777 gives 0755 under umask 0022 but 0700 under 0077, so a single mask
    // could hide a mode that merely comes from the umask.
    for (const mode_t umask : {0000, 0002, 0007, 0022, 0077}) {
        TempDir tmp;
        UmaskGuard mask(umask);
        // Neither "a" nor "root" exists yet, so the missing parent has to be created as well.
        const auto root = tmp.path() / "a" / "root";
        ASSERT_TRUE(ensure_store_dirs(root));
        // "" checks the root itself, and ".." normalizes to the parent "a", which must be
        // owner-only too although it lies above the root.
        for (const char* dir : {"", "state", "models", "logs", "previous", ".."})
            EXPECT_EQ(mode_of((root / dir).lexically_normal()), 0700u) << "umask " << umask << " " << dir;
        EXPECT_EQ(mode_of(data_root_marker_path(root)), 0600u) << "umask " << umask;
    }
}

TEST(StoreDirs, ExistingTreeIsLeftAlone) {
    TempDir tmp;
    const auto root = tmp.path() / "root";
    ASSERT_TRUE(ensure_store_dirs(root));
    ::chmod(root.c_str(), 0755);  // a root the user opened up keeps its mode
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the second call.
    std::ofstream(root / "state" / "keep") << "x";
    // The second call must succeed on a finished tree and set no modes on folders it finds;
    // narrowing them is left to secure_store_dirs.
    ASSERT_TRUE(ensure_store_dirs(root));
    EXPECT_EQ(mode_of(root), 0755u);
    EXPECT_TRUE(fs::exists(root / "state" / "keep"));
}

TEST(StoreDirs, FirstFailureStopsAndIsAnIoError) {
    TempDir tmp;
    const auto root = tmp.path() / "root";
    fs::create_directories(root);
    // A plain file under the folder's name makes the creation fail with EEXIST, number 17. This
    // works for root as well, whom missing permissions would not stop.
    std::ofstream(root / "models") << "not a directory";
    const auto made = ensure_store_dirs(root);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "cannot create " + (root / "models").string() + ": File exists (os error 17)");
    EXPECT_TRUE(fs::is_directory(root / "state"));  // created before the failure, kept
    EXPECT_FALSE(fs::exists(root / "logs"));         // after it, never tried
}

TEST(SessionFiles, NameRule) {
    struct Case {
        std::string name;
        bool listed;
    };
    // The prefix "session_" must match in case, the ending ".json" may have any case, and the part
    // between may be empty. A name that isn't valid UTF-8 is refused even when both ends fit.
    const Case cases[] = {
        {"session_a.json", true},   {"session_.json", true},      {"session_b.JSON", true},
        {"session_c.Json", true},   {"session.json", false},      {"session_", false},
        {"session_a.json.bak", false}, {"session_.json5", false}, {"session_x", false},
        {"Session_a.json", false},  {"session_\xff.json", false}, {"xsession_a.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_session_file_name(c.name), c.listed) << c.name;
}

TEST(SessionFiles, ListsMatchingEntriesOfADirectory) {
    TempDir tmp;
    for (const char* name : {"session_a.json", "session_b.JSON", "session.json", "other.json"})
        std::ofstream(tmp.path() / name) << "{}";
    fs::create_directory(tmp.path() / "session_dir.json");  // no type check: directories count too
    const auto listed = session_files_in(tmp.path());
    ASSERT_TRUE(listed);
    // Directory entries come in no fixed order, so both sides are compared as sets. The results
    // carry the directory in front, not just the file name.
    const std::set<fs::path> got(listed->begin(), listed->end());
    const std::set<fs::path> want{tmp.path() / "session_a.json", tmp.path() / "session_b.JSON",
                                  tmp.path() / "session_dir.json"};
    EXPECT_EQ(got, want);
}

TEST(SessionFiles, MissingDirectoryIsAnIoError) {
    TempDir tmp;
    // A missing directory is an error and not an empty list, so a caller that accepts its absence
    // has to tell the two apart.
    const auto listed = session_files_in(tmp.path() / "absent");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "io: No such file or directory (os error 2)");
}

TEST(StoreDirs, WiderFoldersAreNarrowedAndOthersWritableOnesRefused) {
    struct Case {
        mode_t root, state, logs;
        std::vector<std::string> narrowed;  // folder names below the root ("" for the root)
        std::string refusal;                // part of the error; empty when accepted
    };
    // Group or other write permission on the root or on state means refusal: 0775 & 022 leaves
    // 020. The sticky bit in 01733 doesn't excuse it. Mere read or search permission is narrowed,
    // and logs is narrowed even from 0777.
    const Case cases[] = {
        {0700, 0700, 0700, {}, ""},
        {0755, 0700, 0755, {"", "logs"}, ""},
        {0711, 0750, 0700, {"", "state"}, ""},
        {0700, 0700, 0777, {"logs"}, ""},
        {0775, 0700, 0700, {}, "can be written by other users (mode 0775)"},
        {0700, 0777, 0700, {}, "can be written by other users (mode 0777)"},
        {0700, 01733, 0700, {}, "can be written by other users (mode 1733)"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const Root root(tmp.path() / "root");
        ASSERT_TRUE(ensure_store_dirs(root));
        ::chmod(root.c_str(), c.root);
        ::chmod((root / "state").c_str(), c.state);
        ::chmod((root / "logs").c_str(), c.logs);
        // chmod isn't filtered by the umask, so the three folders carry exactly the modes of the
        // row at this point.
        auto secured = secure_store_dirs(root);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(secured) << c.refusal;
            EXPECT_EQ(secured.error().kind(), ErrorKind::Message);
            EXPECT_NE(secured.error().text().find(c.refusal), std::string::npos) << secured.error().text();
            continue;
        }
        ASSERT_TRUE(secured) << secured.error().text();
        std::vector<fs::path> expected;
        // Joining an empty name to a path adds a trailing slash, and the result would compare
        // unequal to the root's own path. The root is therefore pushed as it is.
        for (const auto& name : c.narrowed) expected.push_back(name.empty() ? fs::path(root) : root / name);
        // Vectors compare in order, so the root has to be reported before the folders below it.
        EXPECT_EQ(*secured, expected);
        for (const auto& dir : {fs::path(root), root / "state", root / "logs"}) EXPECT_EQ(mode_of(dir) & 077, 0u) << dir;
        // The first call has narrowed everything, so a repeated one succeeds with nothing to
        // report.
        EXPECT_TRUE(secure_store_dirs(root)->empty());
    }
}

TEST(StoreDirs, FoldersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    for (const char* below : {"", "state"}) {
        TempDir tmp;
        const Root root(tmp.path() / "root");
        ASSERT_TRUE(ensure_store_dirs(root));
        // `below` is never null here; the test looks at its first character, so "" selects the
        // root itself.
        const fs::path dir = *below ? root / below : fs::path(root);
        // chown takes plain numbers, so no account with this id has to exist.
        ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
        auto secured = secure_store_dirs(root);
        ASSERT_FALSE(secured) << below;
        EXPECT_EQ(secured.error().text(),
                  fmt::format("{} belongs to another user (uid 4242), not to this one (uid 0); refusing to use it",
                              dir.string()));
    }
}

TEST(StoreDirs, AFolderThatCannotBeMadeIsNamedWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TempDir tmp;
    const Root root(tmp.path() / "root");
    ASSERT_TRUE(ensure_store_dirs(root));
    // With state gone the child has a folder to make, inside a root of mode 0700 owned by uid 0.
    // The temporary directory is opened to 0755 so that the other user gets through it and is
    // stopped at the root.
    fs::remove_all(root / "state");
    ::chmod(tmp.path().c_str(), 0755);
    // The second user's side runs in a child: a process can't take its own uid back.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path. Returning would run the rest of the tests
    // twice, and the copied TempDir would clean up the parent's directory.
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. On failure nothing is written, and the empty text fails the comparison in
        // the parent.
        if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(2);
        const auto made = ensure_store_dirs(root);
        const std::string text = made ? "made" : made.error().text();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    // Reads until the child's end is closed. The parent must have closed its own write end before
    // this, or read would wait forever.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The message names the folder that was to be made and also its existing parent, whose owner
    // is the reason for error 13.
    EXPECT_EQ(text, fmt::format("cannot create {}: Permission denied (os error 13); {} is owned by uid 0, not you (uid 4242)",
                                (root / "state").string(), root.string()));
}
