#pragma once

#include <filesystem>
#include <string>

namespace qelt_test {

// Writes a test file as given, creating its parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace qelt_test
