/*
 * Wraps a dlopen handle in a move-only owner whose destructor closes it. The two open functions
 * differ in binding mode and fallback message, and both hand the loader's error text back to the
 * caller. open_for_process and required instead print to stderr and abort, for libraries the
 * process cannot go on without.
 */
#include "system/shared_library.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <dlfcn.h>

namespace qelt_core::system {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read, so the text is fetched once and kept.
        const char* why = ::dlerror();
        return fail(CoreError::message(why ? std::string(why) : "cannot load " + soname));
    }
    return SharedLibrary(handle);
}

Result<SharedLibrary> SharedLibrary::open_lazy(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(CoreError::message(why ? std::string(why) : "dlopen failed, but system did not report the error"));
    }
    return SharedLibrary(handle);
}

std::expected<void*, std::string> SharedLibrary::lookup(const char* name) const {
    if (!handle_) return std::unexpected(std::string("library not open"));
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address) return address;
    // Without a loader error here, the name was found but its value is null, which gets its own
    // message.
    const char* why = ::dlerror();
    return std::unexpected(why ? std::string(why) : std::string("symbol resolved to a null address"));
}

SharedLibrary::~SharedLibrary() {
    if (handle_) ::dlclose(handle_);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    // On self-assignment the handle would be closed and then kept, leaving a dangling one.
    if (this != &other) {
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

const SharedLibrary& SharedLibrary::open_for_process(const char* soname) {
    auto library = open(soname);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", soname, library.error().text().c_str());
        std::abort();
    }
    // Never deleted, so the destructor and its dlclose do not run; each call allocates another
    // wrapper.
    return *new SharedLibrary(std::move(*library));
}

void* SharedLibrary::required(const char* soname, const char* name) const {
    void* address = symbol(name);
    if (!address) {
        std::fprintf(stderr, "%s has no function %s\n", soname, name);
        std::abort();
    }
    return address;
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace qelt_core::system
