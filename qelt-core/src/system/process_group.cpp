#include "system/process_group.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>

namespace qelt_core::system {

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::optional<std::uint64_t> process_start_ticks(int pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields are counted after its end.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t at = close + 2;  // field 3, the state
    for (int field = 3; field < 22; ++field) {
        at = text.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), ticks);
    if (ec != std::errc()) return std::nullopt;
    return ticks;
}

namespace {

// State (field 3) and group (field 5) of /proc/<pid>/stat.
struct StatHead {
    char state = '?';
    int pgrp = 0;
};

std::optional<StatHead> stat_head(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    StatHead head;
    int parent = 0;
    if (!(rest >> head.state >> parent >> head.pgrp)) return std::nullopt;
    return head;
}

}  // namespace

bool process_running(int pid) {
    if (pid <= 0) return false;
    const auto head = stat_head(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    return head && head->state != 'Z' && head->state != 'X';
}

bool group_has_members(int pgid) {
    if (pgid <= 1) return false;
    if (::kill(-pgid, 0) != 0 && errno != EPERM) return false;
    // Zombies answer the signal test too, and nobody may reap an orphan's soon: only a member
    // that still runs counts.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto head = stat_head(entry.path() / "stat");
        if (head && head->pgrp == pgid && head->state != 'Z' && head->state != 'X') return true;
    }
    return false;
}

bool signal_group(int pgid, int signo) {
    // Never the whole session or every process: only a real group id is signalled.
    if (pgid <= 1) return false;
    return ::kill(-pgid, signo) == 0;
}

}  // namespace qelt_core::system
