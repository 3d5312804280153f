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

    // For a library the package declares and a run needs: `soname` opened for the rest of the
    // process (never closed, since a call may still run on another thread at exit). A library
    // the loader cannot find is a broken installation, which ends the process with the
    // loader's message, as a missing linked library would.
    static const SharedLibrary& open_for_process(const char* soname);
    // The address of `name`, which a library opened for the process must have: a missing one
    // ends the process, naming the library and the function.
    void* required(const char* soname, const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace qelt_core::system
