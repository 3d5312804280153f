/*
 * Builds a shell script in a temporary directory and steers it through files beside it. Each run
 * appends its process id to "pids" and overwrites "args", then prints "fixed" if that file exists
 * or else copies the named pipe "feed" until its writer closes.
 */
#include "support/fake_nvidia_smi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/file_text.hpp"

namespace fs = std::filesystem;

namespace qelt_test {

FakeNvidiaSmi::FakeNvidiaSmi() : program_(dir_.path() / "nvidia-smi") {
    const std::string d = dir_.path().string();
    if (::mkfifo((dir_.path() / "feed").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // exec replaces the shell without changing its process id, so the recorded id is that of the
    // sleep or cat that stays running.
    write_file(program_, "#!/bin/sh\n"
                         "echo $$ >> '" + d + "/pids'\n"
                         "printf '%s\\n' \"$@\" > '" + d + "/args'\n"
                         "if [ -e '" + d + "/fixed' ]; then cat '" + d + "/fixed'; exec sleep 1000; fi\n"
                         "exec cat '" + d + "/feed'\n");
    fs::permissions(program_, fs::perms::owner_all);
}

FakeNvidiaSmi::~FakeNvidiaSmi() { end_feed(); }

void FakeNvidiaSmi::print_then_stay(const std::string& text) { write_file(dir_.path() / "fixed", text); }

void FakeNvidiaSmi::write_feed(std::string_view text) {
    // Read and write, so that opening does not wait for the tool and the pipe keeps what is
    // written before the tool opens it.
    if (feed_ < 0) feed_ = ::open((dir_.path() / "feed").c_str(), O_RDWR | O_CLOEXEC);
    if (feed_ < 0) throw std::runtime_error("cannot open the feed");
    // Blocks when the pipe is full and no run is reading from it.
    if (::write(feed_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("short write to the feed");
}

void FakeNvidiaSmi::end_feed() {
    // Closing the writing end is what gives cat its end of input. Repeated calls do nothing, so
    // the destructor can call this too.
    if (feed_ >= 0) ::close(feed_);
    feed_ = -1;
}

// Without an execute bit, starting the script fails; runs already going are not affected.
void FakeNvidiaSmi::make_unstartable() { fs::permissions(program_, fs::perms::owner_read | fs::perms::owner_write); }

std::vector<std::string> FakeNvidiaSmi::last_args() const {
    std::vector<std::string> args;
    std::istringstream in(read_file(dir_.path() / "args"));
    // The script writes one argument per line, so an argument containing a newline comes back as
    // several.
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
}

std::vector<int> FakeNvidiaSmi::pids() const {
    std::vector<int> pids;
    std::istringstream in(read_file(dir_.path() / "pids"));
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

}  // namespace qelt_test
