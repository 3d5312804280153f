#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelt_core::transport::http {

// How far a request follows redirects. Two rules hold whatever the scope: nothing follows a
// redirect from https to http (the reply would come back in the clear), and a request that
// carries a body never follows one to another origin (the body would go to a host it was
// not meant for).
enum class RedirectScope {
    // Any origin, for downloads from stores that hand out signed URLs on other hosts.
    AnyOrigin,
    // The origin (scheme, host and port) of the request only, for calls whose peer is fixed.
    SameOrigin,
};

// A redirect that must not be followed: where it led (resolved against the URL that
// answered) and why it was refused.
struct RedirectRefusal {
    std::string location;
    std::string reason;
};

// Judges one redirect from `from` (the URL that answered) to the Location value `location`.
std::optional<RedirectRefusal> judge_redirect(std::string_view from, std::string_view location, bool carries_body,
                                              RedirectScope scope);

}  // namespace qelt_core::transport::http
