/*
 * Checks the context built around the embedded web assets: its product data, its decoded icon and
 * its window permissions. Each test generates a context of its own, so the tests share no state
 * and can run in any order. The expected values are written out literally, so a deliberate change
 * of version, icon size or permission sets has to be made here as well.
 */
#include <gtest/gtest.h>

#include "app_context/context.hpp"

namespace {

using quorvane::app_context::embedded_web_assets;
using quorvane::app_context::generate_context;

TEST(AppContext, CarriesTheProductNameVersionAndPackage) {
    auto c = generate_context(embedded_web_assets());
    EXPECT_EQ(c.config.product_name, "Quorvane Qelt");
    EXPECT_EQ(c.config.identifier, quorvane::app_context::kApplicationId);
    EXPECT_EQ(c.config.bundle_icons, (std::vector<std::string_view>{"icons/icon.png", "icons/icon.ico"}));
    EXPECT_EQ(c.package.name, "Quorvane Qelt");
    EXPECT_EQ(c.package.version_text, "2.0.0");
    EXPECT_EQ(c.package.version.major, 2u);
    EXPECT_EQ(c.package.version.minor, 0u);
    EXPECT_EQ(c.package.version.patch, 0u);
    EXPECT_TRUE(c.package.version.pre_release.empty());
    EXPECT_TRUE(c.package.version.build.empty());
    EXPECT_EQ(c.package.authors, "");
    EXPECT_EQ(c.package.description, "");
    EXPECT_EQ(c.package.package_name, "qelt");
    // Compares addresses: the context must point at the very asset set it was given, not at a
    // copy.
    EXPECT_EQ(c.assets, &embedded_web_assets());
}

TEST(AppContext, HoldsTheWindowIconDecoded) {
    auto icon = generate_context(embedded_web_assets()).default_window_icon;
    EXPECT_EQ(icon.width, 512u);
    EXPECT_EQ(icon.height, 512u);
    // 512 x 512 pixels of 4 bytes make 1,048,576. This is an ASSERT because the lambda below
    // indexes the buffer without a bounds check.
    ASSERT_EQ(icon.rgba.size(), 1'048'576u);
    // Rows run from the top, and alpha is the fourth byte of a pixel: (256, 20) reads byte (20 *
    // 512 + 256) * 4 + 3 = 41,987.
    auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 512 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);       // the rounded corner is transparent
    EXPECT_EQ(alpha(256, 20), 255);  // the tile is opaque
}

TEST(AppContext, GrantsTheDefaultSetsToTheThreeWindowsOfLocalPagesOnly) {
    const auto p = generate_context(embedded_web_assets()).permissions;
    // Vectors compare in order, so a reordered list of sets fails too.
    EXPECT_EQ(p.core_default, (std::vector<std::string_view>{"core:path:default", "core:event:default", "core:window:default",
                                                             "core:webview:default", "core:app:default", "core:image:default",
                                                             "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(p.capability.permission, "core:default");
    EXPECT_EQ(p.manifests.size(), 10u);
    struct Case {
        std::string_view group, command, label;
        bool local, allowed;
    };
    // Labels must match exactly: another case, a suffix, a trailing space, a literal "*" and an
    // empty label are all refused. The same listen call on "setup" passes for a local page and
    // fails for a remote one.
    const Case cases[] = {
        {"core:event", "listen", "setup", true, true},
        {"core:event", "unlisten", "preferences", true, true},
        {"core:event", "listen", "popover", true, true},
        {"core:event", "listen", "Setup", true, false},
        {"core:event", "listen", "setup2", true, false},
        {"core:event", "listen", "preferences ", true, false},
        {"core:event", "listen", "*", true, false},
        {"core:event", "listen", "", true, false},
        {"core:event", "listen", "setup", false, false},
        {"core:event", "nonexistent", "setup", true, false},
        {"core:window", "close", "setup", true, false},  // changing a window is not in any default set
        {"core:app", "version", "setup", true, true},
        {"core:other", "listen", "setup", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.allows(c.group, c.command, c.label, c.local), c.allowed) << c.group << "|" << c.command << " in " << c.label;
}

}  // namespace
