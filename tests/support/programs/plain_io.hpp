// Pieces the stand-alone test programs share. Header-only and plain POSIX, because each
// program is built on its own and the fake engine is copied into engine archives as it is.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace qelt_test_program {

// The argument after `flag`, or empty when it is missing.
inline std::string arg_after(int argc, char** argv, const char* flag) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
    }
    return {};
}

// Writes all of `bytes` unless the peer goes away; MSG_NOSIGNAL so that a closed peer is not
// a SIGPIPE.
inline void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace qelt_test_program
