#include "transport/http/detail/curl_library.hpp"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "system/shared_library.hpp"

namespace qelt_core::transport::http::detail {

namespace {

constexpr const char* kSoname = "libcurl.so.4";

// The functions of the opened library, taken with the types of libcurl's own declarations.
struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_global_cleanup) global_cleanup = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

template <typename Function>
bool bind(const system::SharedLibrary& library, const char* name, Function& slot, std::string& missing) {
    slot = reinterpret_cast<Function>(library.symbol(name));
    if (!slot && missing.empty()) missing = name;
    return slot != nullptr;
}

Result<CurlApi> bind_all(const system::SharedLibrary& library) {
    CurlApi api;
    std::string missing;
    bind(library, "curl_global_init", api.global_init, missing);
    bind(library, "curl_global_cleanup", api.global_cleanup, missing);
    bind(library, "curl_easy_init", api.easy_init, missing);
    bind(library, "curl_easy_cleanup", api.easy_cleanup, missing);
    bind(library, "curl_easy_reset", api.easy_reset, missing);
    bind(library, "curl_easy_setopt", api.easy_setopt, missing);
    bind(library, "curl_easy_getinfo", api.easy_getinfo, missing);
    bind(library, "curl_easy_pause", api.easy_pause, missing);
    bind(library, "curl_easy_strerror", api.easy_strerror, missing);
    bind(library, "curl_multi_init", api.multi_init, missing);
    bind(library, "curl_multi_cleanup", api.multi_cleanup, missing);
    bind(library, "curl_multi_setopt", api.multi_setopt, missing);
    bind(library, "curl_multi_add_handle", api.multi_add_handle, missing);
    bind(library, "curl_multi_remove_handle", api.multi_remove_handle, missing);
    bind(library, "curl_multi_info_read", api.multi_info_read, missing);
    bind(library, "curl_multi_socket_action", api.multi_socket_action, missing);
    bind(library, "curl_multi_strerror", api.multi_strerror, missing);
    bind(library, "curl_slist_append", api.slist_append, missing);
    bind(library, "curl_slist_free_all", api.slist_free_all, missing);
    if (!missing.empty()) return fail(CoreError::message(std::string(kSoname) + ": no function " + missing));
    return api;
}

// The opened library and its holders: one per process, as libcurl's own global set-up is.
struct OpenCurl {
    std::mutex mutex;
    std::size_t holders = 0;
    std::optional<system::SharedLibrary> library;
    CurlApi api;
    // The functions the curl_* definitions call; null while libcurl is closed.
    std::atomic<const CurlApi*> current{nullptr};
};

OpenCurl& open_curl() {
    // Never destroyed: a static destructor running at exit may still end a transfer.
    static OpenCurl* state = new OpenCurl;
    return *state;
}

// The bound functions while libcurl is open.
const CurlApi* api() { return open_curl().current.load(std::memory_order_acquire); }

}  // namespace

Result<CurlUse> CurlUse::acquire() {
    OpenCurl& state = open_curl();
    std::lock_guard lock(state.mutex);
    if (state.holders == 0) {
        auto library = system::SharedLibrary::open(kSoname);
        if (!library) return fail(library.error());
        auto api = bind_all(*library);
        if (!api) return fail(api.error());
        if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail(CoreError::message("curl_global_init failed"));
        state.library = std::move(*library);
        state.api = *api;
        state.current.store(&state.api, std::memory_order_release);
    }
    ++state.holders;
    return CurlUse();
}

CurlUse::~CurlUse() {
    if (!held_) return;
    OpenCurl& state = open_curl();
    std::lock_guard lock(state.mutex);
    if (--state.holders > 0) return;
    state.api.global_cleanup();
    state.current.store(nullptr, std::memory_order_release);
    state.library.reset();
}

bool curl_is_open() { return api() != nullptr; }

}  // namespace qelt_core::transport::http::detail

using qelt_core::transport::http::detail::api;

// libcurl's functions, each handed to the opened library. A call made while libcurl is closed
// fails the way libcurl itself reports a failure of that call. CurlUse sets libcurl up and
// cleans it; nothing else calls curl_global_init or curl_global_cleanup.
// libcurl's prototypes end their named parameters with an enum, which clang reports at
// va_start; the prototypes are libcurl's to fix, and va_start needs only the position.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" {

CURL* curl_easy_init(void) { return api() ? api()->easy_init() : nullptr; }

void curl_easy_cleanup(CURL* easy) {
    if (api()) api()->easy_cleanup(easy);
}

void curl_easy_reset(CURL* easy) {
    if (api()) api()->easy_reset(easy);
}

// Every option takes one argument whose type is told by the option's number range.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    if (!api()) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = api()->easy_setopt(easy, option, va_arg(args, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        rc = api()->easy_setopt(easy, option, va_arg(args, curl_off_t));
    } else {
        rc = api()->easy_setopt(easy, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

// Every piece of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
    if (!api()) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return api()->easy_getinfo(easy, info, out);
}

CURLcode curl_easy_pause(CURL* easy, int bitmask) { return api() ? api()->easy_pause(easy, bitmask) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) {
    return api() ? api()->easy_strerror(code) : "libcurl is not available";
}

CURLM* curl_multi_init(void) { return api() ? api()->multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) { return api() ? api()->multi_cleanup(multi) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
    if (!api()) return CURLM_BAD_HANDLE;
    va_list args;
    va_start(args, option);
    CURLMcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = api()->multi_setopt(multi, option, va_arg(args, long));
    } else if (option >= CURLOPTTYPE_OFF_T) {  // no multi option takes a blob
        rc = api()->multi_setopt(multi, option, va_arg(args, curl_off_t));
    } else {
        rc = api()->multi_setopt(multi, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
    return api() ? api()->multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
    return api() ? api()->multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    if (!api()) {
        *left = 0;
        return nullptr;
    }
    return api()->multi_info_read(multi, left);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t fd, int events, int* running) {
    return api() ? api()->multi_socket_action(multi, fd, events, running) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
    return api() ? api()->multi_strerror(code) : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return api() ? api()->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (api()) api()->slist_free_all(list);
}

}  // extern "C"
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
