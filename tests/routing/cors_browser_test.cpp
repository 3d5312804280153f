// The cross-origin rules as a real browser applies them: Debian's Chromium, headless, opens a
// page from one origin that calls an API answered with our preflight and reply headers, and
// reports whether it could read the answers. Host names under ".test" are mapped to 127.0.0.1
// inside the browser, so every request stays on this machine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "routing/cors.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "system/process.hpp"

namespace {

using namespace qelt_core;
using namespace qelt_core::routing;
using qelt_test::FakeHttpServer;
using qelt_test::RecordedRequest;
using qelt_test::Reply;
namespace http = boost::beast::http;

std::optional<std::string> chromium_path() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (std::filesystem::exists(candidate)) return candidate;
    return std::nullopt;
}

http::fields beast_fields(const RecordedRequest& request) {
    http::fields fields;
    for (const auto& header : request.headers) fields.insert(header.name, header.value);
    return fields;
}

Reply with_fields(Reply reply, const http::fields& fields) {
    for (const auto& field : fields) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return reply;
}

// The API side: every reply carries the cross-origin headers, OPTIONS gets the preflight.
struct CorsApi {
    FakeHttpServer server;
    SharedOrigins origins = std::make_shared<const std::set<std::string>>();  // read at each request

    CorsApi() {
        auto preflight = [this](const RecordedRequest& request) {
            const auto fields = beast_fields(request);
            const auto reply = answer_cors_preflight(fields, cors_context(fields, origins));
            return with_fields(Reply::empty(static_cast<unsigned>(reply.result_int())), reply.base());
        };
        auto answer = [this](const RecordedRequest& request) {
            http::fields headers;
            headers.set(http::field::vary, "Accept-Encoding");  // replaced, as an upstream's would be
            add_cors_headers(cors_context(beast_fields(request), origins), headers);
            return with_fields(Reply::json(R"({"answer":"secret"})"), headers);
        };
        server.on("OPTIONS", "/v1/chat/completions", preflight);
        server.on("POST", "/v1/chat/completions", answer);
        server.on("GET", "/v1/models", answer);
    }
};

// The page side: a page that calls the API with a preflighted POST and a simple GET, then
// reports what it could read to its own origin.
struct ProbePage {
    FakeHttpServer server;

    explicit ProbePage(std::uint16_t api_port) {
        const std::string page = fmt::format(R"(<!doctype html><html><body><script>
const api = "http://127.0.0.1:{}";
async function attempt(call) {{
  try {{ const r = await call(); return "read:" + (await r.text()); }} catch (e) {{ return "blocked"; }}
}}
(async () => {{
  const post = await attempt(() => fetch(api + "/v1/chat/completions", {{method: "POST",
      headers: {{"content-type": "application/json", "x-probe": "1"}}, body: "{{}}"}}));
  const get = await attempt(() => fetch(api + "/v1/models"));
  await fetch("/report?" + new URLSearchParams({{post, get}}));
}})();
</script></body></html>)",
                                             api_port);
        server.on("GET", "/page", Reply::text(page, 200, "text/html"));
        server.on("GET", "/report", Reply::text("ok"));
    }

    // The report's query, once the browser sent it.
    std::optional<std::string> report() const {
        for (const auto& request : server.requests())
            if (request.path == "/report") return request.target.substr(request.target.find('?') + 1);
        return std::nullopt;
    }
};

std::string run_browser(const std::string& chromium, const std::string& url, ProbePage& page) {
    qelt_test::TempDir profile;
    system::ProcessSpec spec;
    spec.program = chromium;
    spec.args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
                 "--disable-background-networking", "--disable-sync", "--disable-component-update",
                 "--user-data-dir=" + (profile.path() / "profile").string(),
                 "--host-resolver-rules=MAP *.test 127.0.0.1", url};
    spec.env = {{"HOME", profile.path().string()},
                {"XDG_CONFIG_HOME", (profile.path() / "config").string()},
                {"XDG_CACHE_HOME", (profile.path() / "cache").string()}};
    spec.stdin_null = true;
    spec.stdout_to = system::Redirect::null();
    spec.stderr_to = system::Redirect::null();
    auto browser = system::Process::spawn(spec);
    if (!browser) return "spawn failed: " + browser.error().text();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::optional<std::string> report;
    while (!(report = page.report()) && browser->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    browser->kill_and_reap();
    return report.value_or("no report");
}

TEST(CorsInBrowser, AllowedPagesReadRepliesOthersAreBlocked) {
    const auto chromium = chromium_path();
    if (!chromium) GTEST_SKIP() << "Chromium is not installed (scripts/install-deps installs it)";

    struct Case {
        const char* host;  // the page's host; its port is the page server's
        bool readable;
    };
    const std::vector<Case> cases{
        {"localhost", true},
        {"listed.test", true},
        {"evil.test", false},
        {"localhost.evil.test", false},
    };
    for (const auto& c : cases) {
        CorsApi api;
        ProbePage probe(api.server.port());
        const std::string origin = fmt::format("http://{}:{}", c.host, probe.server.port());
        // As a serving pipeline's origins would list it: exactly, with the page's port.
        api.origins = std::make_shared<const std::set<std::string>>(
            std::set<std::string>{fmt::format("http://listed.test:{}", probe.server.port())});

        const std::string report = run_browser(*chromium, origin + "/page", probe);
        const std::string expected = c.readable
                                         ? "post=read%3A%7B%22answer%22%3A%22secret%22%7D&get=read%3A%7B%22answer%22%3A%22secret%22%7D"
                                         : "post=blocked&get=blocked";
        EXPECT_EQ(report, expected) << origin;

        bool preflighted = false;
        bool posted = false;
        for (const auto& request : api.server.requests()) {
            if (request.headers.get("Origin") != origin) continue;
            preflighted = preflighted || request.method == "OPTIONS";
            posted = posted || request.method == "POST";
        }
        EXPECT_TRUE(preflighted) << origin << ": the custom header asks for a preflight";
        // A refused preflight keeps the POST from ever being sent.
        EXPECT_EQ(posted, c.readable) << origin;
    }
}

}  // namespace
