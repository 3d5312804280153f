/*
 * Checks that process groups recorded on disk by an earlier run are ended, and that a running
 * group is spared when its record does not match it. Each case starts a real shell with a helper,
 * writes a record of group id, leader start time and boot id, calls end_leftover_groups and then
 * looks at the group, the log and the record file. The record is gone afterwards in every case.
 */
#include "engines/leftover_groups.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "system/process.hpp"
#include "system/process_group.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qelt_core::system::Process;
using qelt_core::system::ProcessSpec;

// A group like a sidecar's: its leader with a helper in the background; `ignore_term` makes
// both shrug off SIGTERM.
Process start_group(bool ignore_term) {
    ProcessSpec spec;
    spec.program = "sh";
    // The trap comes before the helper starts, because an ignored signal stays ignored in child
    // processes; set later, it would not cover sleep.
    const std::string trap = ignore_term ? "trap '' TERM; " : "";
    // wait keeps the shell alive as the group's leader while sleep runs.
    spec.args = {"-c", trap + "sleep 1000 & echo ready; wait"};
    spec.stdin_null = true;
    spec.stdout_to = qelt_core::system::Redirect::capture();
    auto started = Process::spawn(spec);
    EXPECT_TRUE(started) << started.error().text();
    // Once it has spoken, its trap is set and its helper started.
    qelt_core::system::UniqueFd out = started->take_stdout();
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(out.get(), &byte, 1);
    return std::move(*started);
}

// A record an earlier run left: as written by that run, or with its boot or its leader's
// start time changed, as when the ids now name someone else's group.
enum class Record { as_written, other_boot, later_leader };

void write_record(const fs::path& root, int pgid, Record kind) {
    const fs::path path = qelt_core::engines::group_record_path(root, "llm");
    // Written by the real code first; then only one field is changed, so a refusal can come from
    // that field alone.
    qelt_core::engines::record_group(path, pgid);
    if (kind == Record::as_written) return;
    std::ifstream in(path);
    int id = 0;
    std::uint64_t start = 0;
    std::string boot;
    in >> id >> start >> boot;
    in.close();
    if (kind == Record::other_boot) boot = "00000000-0000-0000-0000-000000000000";
    // One unit is enough: the start time has to match exactly, not roughly.
    if (kind == Record::later_leader) start += 1;
    std::ofstream(path, std::ios::trunc) << id << " " << start << " " << boot << "\n";
}

TEST(LeftoverGroups, AGroupOfThisRunsRecordIsEndedAndAStrangersIsLeftAlone) {
    struct Case {
        const char* name;
        Record record;
        bool ignore_term;
        bool ended;
    };
    const Case cases[] = {
        {"ends on SIGTERM", Record::as_written, false, true},
        {"killed after the grace", Record::as_written, true, true},
        {"another boot's record", Record::other_boot, false, false},
        {"a leader started later", Record::later_leader, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qelt_test::TempDir root;
        // The record is kept under state/, so the directory has to exist before it is written.
        fs::create_directories(root.path() / "state");
        Process group = start_group(c.ignore_term);
        write_record(root.path(), group.pid(), c.record);
        qelt_test::LogCapture logs;

        // 300 ms is the grace between SIGTERM and SIGKILL; only the case that ignores SIGTERM has
        // to use it up.
        ASSERT_TRUE(qelt_core::engines::end_leftover_groups(root.path(), 300ms));

        EXPECT_EQ(qelt_core::system::group_has_members(group.pid()), !c.ended);
        EXPECT_EQ(logs.with_message("ended processes an earlier run left behind").size(), c.ended ? 1u : 0u);
        // A stranger's record is removed too, so the next run does not look at it again.
        EXPECT_FALSE(fs::exists(qelt_core::engines::group_record_path(root.path(), "llm")));
        if (c.ended) {
            ASSERT_TRUE(group.wait_for(5s));
            // The signal that ended the leader tells which of the two steps did it.
            EXPECT_EQ(group.exit_status()->signal, c.ignore_term ? SIGKILL : SIGTERM);
        }
    }
}

TEST(LeftoverGroups, NoRecordsAndUnreadableRecordsAreNoTrouble) {
    qelt_test::TempDir root;
    EXPECT_TRUE(qelt_core::engines::end_leftover_groups(root.path(), 100ms));  // no state/ at all
    fs::create_directories(root.path() / "state");
    // Passed to kill as a negative number, group 1 would mean every process the caller may signal,
    // so this record must never be acted on.
    std::ofstream(root.path() / "state/stt.group") << "1 0 whatever\n";  // never the init group
    std::ofstream(root.path() / "state/llm.group") << "not a record";
    EXPECT_TRUE(qelt_core::engines::end_leftover_groups(root.path(), 100ms));
    // Records that cannot be used are deleted and do not make the call fail.
    EXPECT_FALSE(fs::exists(root.path() / "state/stt.group"));
    EXPECT_FALSE(fs::exists(root.path() / "state/llm.group"));
}

}  // namespace
