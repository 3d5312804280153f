#include "transport/http/detail/curl_library.hpp"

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
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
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

struct Loaded {
    std::optional<system::SharedLibrary> library;  // kept open for the life of the process
    CurlApi api;
    std::optional<CoreError> failure;
};

template <typename Function>
bool bind(const system::SharedLibrary& library, const char* name, Function& slot, std::string& missing) {
    slot = reinterpret_cast<Function>(library.symbol(name));
    if (!slot && missing.empty()) missing = name;
    return slot != nullptr;
}

Loaded open_curl() {
    Loaded loaded;
    auto library = system::SharedLibrary::open(kSoname);
    if (!library) {
        loaded.failure = library.error();
        return loaded;
    }
    CurlApi& api = loaded.api;
    std::string missing;
    bind(*library, "curl_global_init", api.global_init, missing);
    bind(*library, "curl_easy_init", api.easy_init, missing);
    bind(*library, "curl_easy_cleanup", api.easy_cleanup, missing);
    bind(*library, "curl_easy_setopt", api.easy_setopt, missing);
    bind(*library, "curl_easy_getinfo", api.easy_getinfo, missing);
    bind(*library, "curl_easy_pause", api.easy_pause, missing);
    bind(*library, "curl_easy_strerror", api.easy_strerror, missing);
    bind(*library, "curl_multi_init", api.multi_init, missing);
    bind(*library, "curl_multi_cleanup", api.multi_cleanup, missing);
    bind(*library, "curl_multi_setopt", api.multi_setopt, missing);
    bind(*library, "curl_multi_add_handle", api.multi_add_handle, missing);
    bind(*library, "curl_multi_remove_handle", api.multi_remove_handle, missing);
    bind(*library, "curl_multi_info_read", api.multi_info_read, missing);
    bind(*library, "curl_multi_socket_action", api.multi_socket_action, missing);
    bind(*library, "curl_multi_strerror", api.multi_strerror, missing);
    bind(*library, "curl_slist_append", api.slist_append, missing);
    bind(*library, "curl_slist_free_all", api.slist_free_all, missing);
    if (!missing.empty()) {
        loaded.failure = CoreError::message(std::string(kSoname) + ": no function " + missing);
        return loaded;
    }
    loaded.library = std::move(*library);
    return loaded;
}

// Never closed: a transfer or a static destructor may still call into the library at exit.
const Loaded& loaded() {
    static const Loaded* instance = new Loaded(open_curl());
    return *instance;
}

// The bound functions once the library is usable; null before a successful load_curl(),
// which the client always calls before its first curl_* call.
const CurlApi* api() {
    const Loaded& state = loaded();
    return state.failure ? nullptr : &state.api;
}

}  // namespace

Status load_curl() {
    const Loaded& state = loaded();
    if (state.failure) return fail(*state.failure);
    return {};
}

}  // namespace qelt_core::transport::http::detail

using qelt_core::transport::http::detail::api;

// libcurl's functions, each handed to the opened library. A call made when libcurl could not
// be opened fails the way libcurl itself reports a failure of that call.
extern "C" {

CURLcode curl_global_init(long flags) { return api() ? api()->global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return api() ? api()->easy_init() : nullptr; }

void curl_easy_cleanup(CURL* easy) {
    if (api()) api()->easy_cleanup(easy);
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
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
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
