/*
 * Makes a uniquely named directory on construction and deletes it with everything inside on
 * destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qelt_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelt-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern then holds the real name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace qelt_test
