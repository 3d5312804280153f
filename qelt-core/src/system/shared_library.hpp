#pragma once

#include <string>

#include "foundation/error.hpp"

// A shared library opened at run time, for the outside libraries that only some runs need:
// loading them at start-up would map them and their dependencies into every process.
namespace qelt_core::system {

class SharedLibrary {
public:
    // dlopen(3) of `soname` with its symbols kept local; the loader's own message on failure.
    static Result<SharedLibrary> open(const std::string& soname);
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of `name` in this library (or the libraries it depends on), null when absent.
    void* symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace qelt_core::system
