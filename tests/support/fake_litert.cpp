#include "support/fake_litert.hpp"

#include <fstream>

#include <dlfcn.h>

namespace qelt_test {

std::filesystem::path fake_litert_library(std::string_view variant) {
    return std::filesystem::path(QELT_FAKE_LITERT_DIR) / std::string(variant) / "libLiteRt.so";
}

void write_fake_model(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "qelt-fake-model\n";
    for (const auto& line : lines) out << line << "\n";
}

int fake_litert_live_objects(std::string_view variant) {
    // RTLD_NOLOAD yields a handle just for a library that is already loaded. It still adds a
    // reference, which dlclose has to give back.
    void* handle = ::dlopen(fake_litert_library(variant).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return -1;
    auto* count = reinterpret_cast<int (*)()>(::dlsym(handle, "qelt_fake_litert_live_objects"));
    // A library without this symbol also gives -1.
    const int live = count ? count() : -1;
    ::dlclose(handle);
    return live;
}

bool fake_litert_loaded(std::string_view variant) {
    void* handle = ::dlopen(fake_litert_library(variant).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

}  // namespace qelt_test
