#include "ui/gtk/webkit_library.hpp"

#include "system/shared_library.hpp"

namespace quorvane::ui::gtk {

namespace {

// JavaScriptCore and libsoup come in as WebKit's own dependencies: one handle finds them all.
constexpr const char* kSoname = "libwebkit2gtk-4.1.so.0";

WebKitCalls load() {
    const auto& library = qelt_core::system::SharedLibrary::open_for_process(kSoname);
    WebKitCalls calls;
#define QELT_WEBKIT_BIND(name) calls.name = reinterpret_cast<decltype(&::name)>(library.required(kSoname, #name));
    QELT_WEBKIT_CALLS(QELT_WEBKIT_BIND)
#undef QELT_WEBKIT_BIND
    return calls;
}

}  // namespace

const WebKitCalls& webkit() {
    static const WebKitCalls calls = load();
    return calls;
}

}  // namespace quorvane::ui::gtk
