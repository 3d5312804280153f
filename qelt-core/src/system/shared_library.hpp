#pragma once

#include <expected>
#include <string>

#include "foundation/error.hpp"

// A shared library opened at run time, for the outside libraries that only some runs need:
// loading them at start-up would map them and their dependencies into every process.
namespace qelt_core::system {

class SharedLibrary {
public:
    // dlopen(3) of `soname` with its symbols kept local; the loader's own message on failure.
    static Result<SharedLibrary> open(const std::string& soname);
    // dlopen(3) of a library path with lazy binding (functions bound on their first call),
    // symbols kept local. The error is the loader's explanation, or "dlopen failed, but
    // system did not report the error" when it gives none.
    static Result<SharedLibrary> open_lazy(const std::string& path);
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of `name` in this library (or the libraries it depends on), null when absent.
    void* symbol(const char* name) const;
    // The same, telling why a name is absent: the loader's text for that lookup (a pending
    // error of an earlier call is cleared first), or "symbol resolved to a null address".
    std::expected<void*, std::string> lookup(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace qelt_core::system
