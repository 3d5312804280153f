#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qelt_test {

// The stand-in LiteRT library of one variant: "full", "no_status_string", "no_lock" or
// "failing_environment".
std::filesystem::path fake_litert_library(std::string_view variant = "full");

// Writes a model file of the stand-in's own format ("qelt-fake-model" and the given lines).
void write_fake_model(const std::filesystem::path& path, const std::vector<std::string>& lines);

// The LiteRT objects the stand-in of this variant holds now (environments, models, options,
// compiled models, buffers); -1 when the library is not loaded in this process.
int fake_litert_live_objects(std::string_view variant = "full");

// Whether this variant's library is loaded in this process.
bool fake_litert_loaded(std::string_view variant = "full");

}  // namespace qelt_test
