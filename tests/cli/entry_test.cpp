/*
 * Checks three decisions made around a command: whether a started image has to be copied into
 * place, where log output goes, and whether a failure earns an extra hint. The functions are
 * called directly with values, so no process or network is involved. Only the logging check
 * touches the disk, because its answer depends on a file in the root folder.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "entry.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Entry, InstallSourceIsTheImageUnlessItIsTheInstalledCopy) {
    const fs::path installed = "/home/u/.local/share/quorvane/quorvane";
    struct Case {
        std::optional<fs::path> image;
        bool installs;
    };
    // The comparison goes by path components, so doubled slashes, `.` parts and a trailing slash
    // still name the installed copy. An empty path is a given image that differs, unlike
    // `nullopt`, which means there is no image.
    const Case cases[] = {
        {std::nullopt, false},
        {installed, false},
        {"/home/u/.local/share//quorvane/quorvane", false},
        {"/home/u/./.local/share/quorvane/./quorvane", false},
        {"/home/u/.local/share/quorvane/quorvane/", false},
        {"/home/u/x/../.local/share/quorvane/quorvane", true},  // ".." is compared as written
        {"home/u/.local/share/quorvane/quorvane", true},         // relative is another path
        {"/tmp/Quorvane.AppImage", true},
        {"", true},
    };
    for (const auto& c : cases) {
        const auto source = quorvane::appimage_install_source(c.image, installed);
        EXPECT_EQ(source.has_value(), c.installs) << (c.image ? c.image->string() : "(none)");
        if (source) {
            EXPECT_EQ(*source, *c.image);
        }
    }
}

TEST(Entry, OnlyTheAgentRolesLogToTheFile) {
    qelt_test::TempDir root;
    const auto plain = quorvane::logging_plan(std::nullopt, root.path());
    EXPECT_FALSE(plain.to_file);
    EXPECT_FALSE(plain.console_to_stderr);
    // Without a command the plan turns on this file's presence. The temporary stream closes at the
    // end of the statement, so the file exists before the next call.
    std::ofstream(root.path() / "quorvane") << "installed";
    EXPECT_TRUE(quorvane::logging_plan(std::nullopt, root.path()).to_file);

    const auto run = quorvane::logging_plan(quorvane::CliCommand{quorvane::cli::Run{}}, root.path());
    EXPECT_TRUE(run.to_file);
    EXPECT_FALSE(run.console_to_stderr);
    const auto status = quorvane::logging_plan(quorvane::CliCommand{quorvane::cli::Status{.json = true}}, root.path());
    EXPECT_FALSE(status.to_file);
    EXPECT_TRUE(status.console_to_stderr);
}

}  // namespace

TEST(Entry, AnUnresolvedHostNamesTheControlPlaneVariable) {
    const auto unresolved = qelt_core::CoreError::http(
        {"error sending request for url (https://control.example/api/v1/agent)", {"Couldn't resolve host name"}});
    const auto hint = quorvane::failure_hint(unresolved);
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint->starts_with("hint: ")) << *hint;
    EXPECT_NE(hint->find("QELT_API_BASE"), std::string::npos) << *hint;

    // A host that resolved but refused the connection gets no hint, since another address setting
    // isn't the obvious cure.
    const auto refused = qelt_core::CoreError::http({"error sending request for url (http://127.0.0.1:1/)",
                                                    {"Couldn't connect to server"}});
    EXPECT_FALSE(quorvane::failure_hint(refused));
    EXPECT_FALSE(quorvane::failure_hint(qelt_core::CoreError::message("agent not reachable")));
}
