#include <cstdio>
#include <cstring>

#include "self_check.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "self-check") == 0) return quorvane::run_self_check();
    std::fprintf(stderr, "error: the only subcommand in this build is self-check\n");
    return 1;
}
