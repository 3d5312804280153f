/*
 * Checks the actions that hand something to the desktop: opening web addresses, showing folders
 * and writing the diagnostics file. Each test that starts a program has its own sandbox home and a
 * fake xdg-open that records its command lines, read back through wait_for_calls. Addresses to be
 * refused are tried before those that are accepted, so a complete list without them shows that
 * they were dropped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/env_guard.hpp"
#include "support/file_text.hpp"
#include "support/fake_tools.hpp"
#include "support/log_capture.hpp"
#include "ui/desktop_actions.hpp"
#include "ui/page_commands.hpp"

namespace {

using namespace quorvane::ui;

// xdg-open is let go, not waited for: its record appears when it has run.
std::vector<std::string> wait_for_calls(const qelt_test::FakeTools& tools, std::size_t count) {
    // Polls every 10 milliseconds for up to 30 seconds. On timeout it returns what has been
    // recorded so far, and the caller's matcher then reports the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tools.calls_of("xdg-open").size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tools.calls_of("xdg-open");
}

TEST(DesktopActions, OnlyWebAddressesAreOpened) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.net/page", true},
        {"HTTPS://example.net", true},
        {"Http://x", true},
        {"http://", false},
        {"mailto:someone@example.net", false},
        {"file:///etc/passwd", false},
        {"ftp://example.net/?next=http://x", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& [url, web] : cases) EXPECT_EQ(is_web_url(url), web) << url;

    qelt_test::SandboxHome home;
    qelt_test::FakeTools tools(home.env());
    qelt_test::LogCapture logs("warn");
    open_url("file:///etc/passwd");
    open_url("HTTPS://example.net/x");
    EXPECT_THAT(wait_for_calls(tools, 1), ::testing::ElementsAre("xdg-open HTTPS://example.net/x"));
    const auto refused = logs.with_message("refusing to open a non-web URL", "quorvane::ui::windows");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("url"), std::optional<std::string>("file:///etc/passwd"));
}

TEST(DesktopActions, HttpsHostTakesNoUserPartAndNoEmptyHost) {
    // Stricter than is_web_url: the scheme must be lower-case https. A port stays part of the
    // result, so control.example.net:8443 is not equal to control.example.net.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://control.example.net/device?code=1", "control.example.net"},
        {"https://control.example.net:8443", "control.example.net:8443"},
        {"https://user@control.example.net/", std::nullopt},
        {"https:///path", std::nullopt},
        {"http://control.example.net/", std::nullopt},
        {"HTTPS://control.example.net/", std::nullopt},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(https_host(url), host) << url;
}

TEST(DesktopActions, VerificationPagesOpenOnlyOnTheControlPlanesHost) {
    qelt_test::SandboxHome home;
    qelt_test::FakeTools tools(home.env());
    // Only the host of this setting is compared. Its path, /console/, does not have to appear in
    // the address, as the accepted /device shows.
    home.env().set("QELT_CONTROL_URL", "https://control.example.net/console/");
    open_verification_url("http://control.example.net/device");           // not https
    open_verification_url("https://someone@control.example.net/device");  // a user part
    open_verification_url("https://control.example.net.evil.example/x");  // only begins alike
    open_verification_url("https:///device");
    open_verification_url("https://control.example.net/device?code=AB");
    open_verification_url("https://control.quorvane.example/device");  // the built-in host
    // The two programs run independently and may record themselves in either order.
    EXPECT_THAT(wait_for_calls(tools, 2),
                ::testing::UnorderedElementsAre("xdg-open https://control.example.net/device?code=AB",
                                                "xdg-open https://control.quorvane.example/device"));
}

TEST(DesktopActions, LogsFolderIsCreatedAndShown) {
    qelt_test::SandboxHome home;
    qelt_test::FakeTools tools(home.env());
    open_logs_folder(home.data_root());
    EXPECT_TRUE(std::filesystem::is_directory(home.data_root() / "logs"));
    EXPECT_THAT(wait_for_calls(tools, 1), ::testing::ElementsAre("xdg-open " + (home.data_root() / "logs").string()));
    // Shows the folder that holds the file, not the file itself. The record of the first call is
    // still there, so two calls are awaited and the second one is compared.
    reveal_in_folder(home.home() / "Downloads" / "report.txt");
    EXPECT_THAT(wait_for_calls(tools, 2)[1], "xdg-open " + (home.home() / "Downloads").string());
}

TEST(DesktopActions, DiagnosticsGoToTheDownloadsFolderNamedByTheUserDirectories) {
    qelt_test::SandboxHome home;
    const auto config = home.base() / "config";
    home.env().set("XDG_CONFIG_HOME", config.string());
    // Without a user-dirs.dirs file the folder falls back to the home directory.
    EXPECT_EQ(diagnostics_folder(), home.home());
    std::filesystem::create_directories(config);
    // Comments and other entries are skipped, and $HOME in the value is replaced by the home
    // directory. The absolute path further down is taken as it stands.
    qelt_test::write_file(config / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(diagnostics_folder(), home.home() / "Fetched");
    qelt_test::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/drop\"\n");
    EXPECT_EQ(diagnostics_folder(), std::filesystem::path("/srv/drop"));

    std::filesystem::create_directories(home.home() / "Fetched");
    qelt_test::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    const auto written = write_diagnostics_file(home.data_root(), "{\n  \"phase\": \"idle\"\n}");
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(written->parent_path(), home.home() / "Fetched");
    EXPECT_THAT(written->filename().string(), ::testing::MatchesRegex("quorvane-diagnostics-[0-9]+\\.txt"));
    // Only the owner may read and write the file, mode 0600. The mask drops the special bits,
    // which are not part of this check.
    EXPECT_EQ(std::filesystem::status(*written).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THAT(qelt_test::read_file(*written), ::testing::HasSubstr("\"phase\": \"idle\""));
}

}  // namespace
