#pragma once

#include "foundation/error.hpp"

// libcurl is opened on the first transfer rather than linked: linked, it and the forty
// libraries it depends on are mapped into every process at start-up, the agent waiting for
// its set-up and the command-line client asking for the status included. The curl_* functions
// this client calls are defined over the opened library (curl_library.cpp), so the callers
// use libcurl's own API unchanged.
namespace qelt_core::transport::http::detail {

// Opens libcurl once and binds every function the client calls; the loader's message when
// the library or one of its functions is missing. Thread-safe; later calls answer the first
// outcome.
Status load_curl();

}  // namespace qelt_core::transport::http::detail
