/*
 * Lets a new run of the agent end the process groups that an earlier run started and did not stop.
 * record_group writes a small file per engine, forget_group removes it, and end_leftover_groups
 * works through the files still there. It must run before this run records groups of its own,
 * because a fresh record also passes still_ours and its group would be ended.
 */
#include "engines/leftover_groups.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engines/sidecar.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/log.hpp"
#include "system/process_group.hpp"

namespace qelt_core::engines {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".group";

struct GroupRecord {
    int pgid = 0;
    // Stays 0 when the leader's start time could not be read; the record then matches only while
    // no start time can be read for that id.
    std::uint64_t leader_start = 0;
    std::string boot;
};

std::optional<GroupRecord> read_record(const fs::path& path) {
    std::ifstream in(path);
    GroupRecord record;
    // To the system's kill call, group 0 means the caller's own group and -1 means every process
    // it may signal, so small ids are refused along with malformed text.
    if (!(in >> record.pgid >> record.leader_start >> record.boot) || record.pgid <= 1) return std::nullopt;
    return record;
}

// Still the group this agent started: same boot, and its leader id either free or held by
// the very process recorded (a process started later under that id leads a stranger's group).
bool still_ours(const GroupRecord& record) {
    // Process ids and start ticks begin afresh at each boot, so equal numbers from another boot
    // prove nothing.
    if (record.boot != system::boot_id()) return false;
    const auto leader = system::process_start_ticks(record.pgid);
    return !leader || *leader == record.leader_start;
}

// Looks every 10 ms, and at least once even with a limit of zero.
bool wait_until_gone(int pgid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (system::group_has_members(pgid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void end_group(const GroupRecord& record, std::string_view engine, std::chrono::milliseconds grace) {
    if (!system::group_has_members(record.pgid)) return;
    log::warn(kEnginesTarget, "ended processes an earlier run left behind",
              {log::field("engine", std::string(engine)), log::field("group", record.pgid)});
    system::signal_group(record.pgid, SIGTERM);
    if (wait_until_gone(record.pgid, grace)) return;
    system::signal_group(record.pgid, SIGKILL);
    // Killed processes take a moment to vanish, and their ports are free only then. The result is
    // not used: the caller removes the record either way.
    wait_until_gone(record.pgid, std::chrono::seconds(1));
}

}  // namespace

fs::path group_record_path(const Root& root, std::string_view engine) {
    return state_dir(root) / (std::string(engine) + std::string(kRecordSuffix));
}

void record_group(const fs::path& record, int pgid) {
    const auto start = system::process_start_ticks(pgid);
    const std::string text = fmt::format("{} {} {}\n", pgid, start.value_or(0), system::boot_id());
    std::error_code ignored;
    fs::create_directories(record.parent_path(), ignored);
    // A directory that could not be created shows up here as a failed save. The record counts only
    // within the same boot, so it need not be durable.
    if (auto saved = save_file_atomic(record, text, AtomicWriteFlags{.owner_only = true, .durable = false}); !saved) {
        log::warn(kEnginesTarget, "could not record a sidecar's process group",
                  {log::field("path", record), log::field("error", saved.error().text())});
    }
}

void forget_group(const fs::path& record) {
    std::error_code ignored;
    fs::remove(record, ignored);
}

Status end_leftover_groups(const Root& root, std::chrono::milliseconds grace) {
    // Paths are gathered first so that records are not removed from a directory still being
    // walked. A missing state directory gives an empty list.
    std::vector<fs::path> records;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_dir(root), ec)) {
        if (entry.path().extension() == kRecordSuffix) records.push_back(entry.path());
    }
    for (const auto& path : records) {
        if (const auto record = read_record(path); record && still_ours(*record)) {
            end_group(*record, path.stem().string(), grace);
        }
        forget_group(path);
    }
    return {};
}

}  // namespace qelt_core::engines
