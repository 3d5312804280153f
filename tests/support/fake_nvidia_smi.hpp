#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qelt_test {

// A stand-in for nvidia-smi in its looping mode: a script that records the arguments of each
// run and its process id, then prints either a fixed text (and stays running, as the real tool
// does between cycles) or whatever the test writes into its feed, ending when the test ends
// the feed.
class FakeNvidiaSmi {
public:
    FakeNvidiaSmi();
    ~FakeNvidiaSmi();
    FakeNvidiaSmi(const FakeNvidiaSmi&) = delete;
    FakeNvidiaSmi& operator=(const FakeNvidiaSmi&) = delete;

    const std::filesystem::path& program() const { return program_; }

    // Every later run prints `text` at once and then keeps running.
    void print_then_stay(const std::string& text);
    // Every later run copies the feed to its output until the feed is ended. The feed is
    // opened here (and again after end_feed), so lines written before a run starts wait for it.
    void write_feed(std::string_view text);
    // The running tool sees the end of its input and exits. Wait until it has read what was
    // written before ending the feed, or those lines are lost.
    void end_feed();
    // The tool is there but cannot be started.
    void make_unstartable();

    // The arguments of the latest run, and the process ids of every run so far.
    std::vector<std::string> last_args() const;
    std::vector<int> pids() const;

private:
    TempDir dir_;
    std::filesystem::path program_;
    int feed_ = -1;
};

}  // namespace qelt_test
