#include "system/shared_library.hpp"

#include <utility>

#include <dlfcn.h>

namespace qelt_core::system {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(CoreError::message(why ? std::string(why) : "cannot load " + soname));
    }
    return SharedLibrary(handle);
}

SharedLibrary::~SharedLibrary() {
    if (handle_) ::dlclose(handle_);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace qelt_core::system
