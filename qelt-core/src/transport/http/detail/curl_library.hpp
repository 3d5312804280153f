#pragma once

#include "foundation/error.hpp"

// libcurl is opened by the first transfer rather than linked: linked, it and the forty
// libraries it depends on are mapped into every process at start-up, the agent waiting for
// its set-up and the command-line client asking for the status included. The curl_* functions
// this client calls are defined over the opened library (curl_library.cpp), so the callers
// use libcurl's own API unchanged.
namespace qelt_core::transport::http::detail {

// Keeps libcurl open and set up (curl_global_init) while it lives. The first holder opens
// it; when the last one goes, libcurl is cleaned up and closed, which unmaps it and the
// libraries under it. Every curl_* call is made while a holder lives: no handle, list or
// string of libcurl's may outlive the last holder.
class CurlUse {
public:
    // Opens libcurl when no holder has it open; the loader's message when the library or one
    // of its functions is missing, or its set-up fails. Thread-safe.
    static Result<CurlUse> acquire();
    ~CurlUse();
    CurlUse(CurlUse&& other) noexcept : held_(other.held_) { other.held_ = false; }
    CurlUse& operator=(CurlUse&&) = delete;
    CurlUse(const CurlUse&) = delete;
    CurlUse& operator=(const CurlUse&) = delete;

private:
    CurlUse() = default;
    bool held_ = true;
};

// Whether libcurl is open in this process now.
bool curl_is_open();

}  // namespace qelt_core::transport::http::detail
