/*
 * Checks the embedded web files against the web build's output folder, which must still be there
 * when the tests run. The helpers list the paths on both sides, decode a file by its path and find
 * a file by its name without the content hash, so the tests need not change when a rebuild alters
 * the hashes. On top of these, the tests compare names, bytes, script hashes and references
 * between files, then look at the pages' markup and at lookups that must miss. The last test feeds
 * damaged streams straight to the Brotli decoder.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "app_context/brotli_decode.hpp"
#include "app_context/web_assets.hpp"
#include "support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::app_context::embedded_web_assets;
using quorvane::app_context::PolicyHashKind;

const fs::path kDist = QELT_WEB_DIST_DIR;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A path that is not in the set gives an empty string, the same as an empty file would.
std::string decoded(std::string_view path) {
    auto body = embedded_web_assets().lookup_asset(path);
    return body ? text_of(*body) : std::string();
}

std::set<std::string> dist_paths() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(kDist))
        if (e.is_regular_file()) out.insert((fs::path("/") / fs::relative(e.path(), kDist)).generic_string());
    return out;
}

std::set<std::string> set_paths() {
    std::set<std::string> out;
    for (const auto& a : embedded_web_assets().assets()) out.insert(std::string(a.path));
    return out;
}

// The stem of a built file: "/assets/inter-tight-700-DX-nOvPD.woff2" gives "inter-tight-700".
std::string stem_of(const std::string& path) {
    // The hash is exactly eight characters and may itself hold a hyphen. For
    // "inter-tight-700-DX-nOvPD" the greedy group first tries to end at "-DX", but "nOvPD" is only
    // five long, so it backs up and leaves "DX-nOvPD" as the hash. The result keeps the extension,
    // "inter-tight-700.woff2", and is empty for a path of another shape.
    static const std::regex built(R"(^/assets/(.+)-[A-Za-z0-9_-]{8}\.(js|css|woff2|svg)$)");
    std::smatch m;
    return std::regex_match(path, m, built) ? m[1].str() + "." + m[2].str() : std::string();
}

// Gives the first match in path order, or an empty string when no file has that stem.
std::string path_with_stem(const std::string& stem_and_ext) {
    for (const auto& p : set_paths())
        if (stem_of(p) == stem_and_ext) return p;
    return {};
}

// What an independent tool says the policy source of a file is.
std::string openssl_policy_source(const fs::path& file) {
    // The -w0 option keeps base64 from adding line breaks, which would end up inside the quoted
    // source.
    std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | base64 -w0";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        // Reads until fread returns 0. If the command yields nothing, the digest stays empty and
        // the comparison in the hash test fails.
        std::array<char, 256> buf{};
        while (auto n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        pclose(p);
    }
    return "'sha256-" + out + "'";
}

TEST(WebAssets, HoldsExactlyTheFilesOfTheWebBuild) {
    EXPECT_EQ(set_paths(), dist_paths());
    // The fixed count also catches a build that gained or lost a file, where both sides would
    // still agree.
    EXPECT_EQ(set_paths().size(), 18u);
}

TEST(WebAssets, NamesThePagesAtTheRootAndBuiltFilesByStemAndContentHash) {
    // A multiset, so that two files with the same stem, such as a leftover from an earlier build,
    // show up as one too many.
    std::multiset<std::string> stems;
    for (const auto& p : set_paths()) {
        // These four keep their plain names; together with the 14 stems below they make up the 18
        // files.
        if (p == "/setup.html" || p == "/preferences.html" || p == "/popover.html" || p == "/favicon.ico") continue;
        std::string stem = stem_of(p);
        EXPECT_FALSE(stem.empty()) << p;
        stems.insert(stem);
    }
    std::multiset<std::string> expected{
        "setup.js", "preferences.js", "popover.js", "Checkbox.js", "deployTracker.js", "quorvane-mark-white.js",
        "Checkbox.css", "setup.css", "preferences.css", "popover.css", "inter-400.woff2", "inter-tight-700.woff2",
        "jetbrains-mono-400.woff2", "quorvane-mark-white.svg"};
    EXPECT_EQ(stems, expected);
}

TEST(WebAssets, DecodesEveryFileToTheBytesOfTheWebBuild) {
    for (const auto& a : embedded_web_assets().assets()) {
        std::string plain = qelt_test::read_file(kDist / std::string(a.path).substr(1));
        EXPECT_EQ(decoded(a.path), plain) << a.path;
        // Incompressible files (the fonts) come out as uncompressed blocks, a few bytes longer.
        EXPECT_LE(a.body.size(), plain.size() + 4) << a.path;
    }
}

TEST(WebAssets, CarriesOneScriptHashPerScriptAndNoneForOtherFiles) {
    // The hashes are taken from the files on disk by a separate program, so an error in the
    // embedding tool's own digest or base64 code cannot cancel itself out.
    std::set<std::string> expected;
    for (const auto& p : set_paths())
        if (p.ends_with(".js")) expected.insert(openssl_policy_source(kDist / p.substr(1)));
    std::set<std::string> actual;
    for (const auto& h : embedded_web_assets().global_hashes()) {
        EXPECT_EQ(h.kind, PolicyHashKind::script);
        // The opening quote and "sha256-" take 8 characters, the base64 of a 32-byte digest 44 and
        // the closing quote 1, which makes 53.
        EXPECT_EQ(h.source.size(), 53u) << h.source;
        actual.insert(std::string(h.source));
    }
    EXPECT_EQ(expected.size(), 6u);
    EXPECT_EQ(actual, expected);
    for (auto page : {"/setup.html", "/preferences.html", "/popover.html"}) {
        auto for_page = embedded_web_assets().policy_hashes_for(page);
        // A page gets the hashes of all six scripts, not just of those it loads.
        ASSERT_EQ(for_page.size(), 6u);
    }
}

TEST(WebAssets, EveryReferenceInsideAFileResolvesInsideTheSet) {
    static const std::regex absolute(R"(/assets/[A-Za-z0-9_.-]+)");
    static const std::regex relative_import(R"(["']\./([A-Za-z0-9_-]+\.js)["'])");
    const auto paths = set_paths();
    std::size_t references = 0;
    for (const auto& p : paths) {
        // Fonts and the icon are binary, so a match in them would mean nothing.
        if (p.ends_with(".woff2") || p.ends_with(".ico")) continue;
        std::string body = decoded(p);
        // The comma expression counts each match as the iterator moves on, and the total is
        // checked at the end.
        for (std::sregex_iterator it(body.begin(), body.end(), absolute), end; it != end; ++it, ++references)
            EXPECT_TRUE(paths.count(it->str())) << p << " names " << it->str();
        // The capture leaves out the "./", and imports are looked up beside the importing script:
        // "./a.js" must exist as "/assets/a.js".
        for (std::sregex_iterator it(body.begin(), body.end(), relative_import), end; it != end; ++it, ++references)
            EXPECT_TRUE(paths.count("/assets/" + (*it)[1].str())) << p << " imports " << (*it)[1].str();
    }
    // Guards against patterns that have stopped matching, with which the loops above would pass
    // without checking a thing.
    EXPECT_GT(references, 20u);
}

// Which page pulls in which file: entry script, preloads and style sheets, each crossorigin.
TEST(WebAssets, PagesLoadTheirEntryPreloadsAndStyleSheets) {
    struct Case {
        std::string page, title;
        std::vector<std::string> preloads, styles;
        bool mark;
    };
    const std::vector<Case> cases{
        {"setup", "Quorvane Qelt Setup", {"Checkbox.js", "deployTracker.js", "quorvane-mark-white.js"}, {"Checkbox.css", "setup.css"}, true},
        {"preferences", "Quorvane Qelt Preferences", {"Checkbox.js", "deployTracker.js"}, {"Checkbox.css", "preferences.css"}, false},
        {"popover", "Quorvane Qelt", {"Checkbox.js", "quorvane-mark-white.js"}, {"Checkbox.css", "popover.css"}, true},
    };
    for (const auto& c : cases) {
        std::string html = decoded("/" + c.page + ".html");
        SCOPED_TRACE(c.page);
        EXPECT_NE(html.find("<!doctype html>"), std::string::npos);
        EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
        EXPECT_NE(html.find("<meta charset=\"UTF-8\" />"), std::string::npos);
        EXPECT_NE(html.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
        EXPECT_NE(html.find("<title>" + c.title + "</title>"), std::string::npos);
        EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
        EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"" + path_with_stem(c.page + ".js") + "\">"), std::string::npos);
        std::size_t preloads = 0, sheets = 0;
        // The search stores the match position in at, and the increment steps past it so that the
        // same match is not counted twice. The counts matter because the lookups below would not
        // notice an extra link.
        for (std::size_t at = 0; (at = html.find("rel=\"modulepreload\"", at)) != std::string::npos; ++at) ++preloads;
        for (std::size_t at = 0; (at = html.find("rel=\"stylesheet\"", at)) != std::string::npos; ++at) ++sheets;
        EXPECT_EQ(preloads, c.preloads.size());
        EXPECT_EQ(sheets, c.styles.size());
        for (const auto& s : c.preloads)
            EXPECT_NE(html.find("<link rel=\"modulepreload\" crossorigin href=\"" + path_with_stem(s) + "\">"), std::string::npos) << s;
        for (const auto& s : c.styles)
            EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href=\"" + path_with_stem(s) + "\">"), std::string::npos) << s;
        EXPECT_EQ(html.find("favicon.ico"), std::string::npos);
        // No inline script or style that a content-security policy would refuse.
        EXPECT_EQ(html.find("<style"), std::string::npos);
        EXPECT_EQ(html.find("style="), std::string::npos);
        // The lookahead finds a script tag with no src before its closing bracket, which is an
        // inline script.
        EXPECT_EQ(std::regex_search(html, std::regex("<script(?![^>]*src=)")), false);
    }
    // The product-mark module exports the image's absolute path, nothing else.
    std::string mark_path = path_with_stem("quorvane-mark-white.svg");
    // With the quotes included, the path must be a complete string literal in the module, not part
    // of a longer one.
    std::string quoted = std::string(1, '"').append(mark_path).append(1, '"');
    EXPECT_NE(decoded(path_with_stem("quorvane-mark-white.js")).find(quoted), std::string::npos);
}

TEST(WebAssets, FindsAFileByItsExactPathOnly) {
    const auto& set = embedded_web_assets();
    auto setup = set.lookup_asset("/setup.html");
    ASSERT_TRUE(setup);
    // One missing leading slash is tolerated, while a doubled one is among the misses below. Case,
    // query strings and trailing slashes are not normalised either.
    EXPECT_EQ(set.lookup_asset("setup.html"), setup);
    for (auto miss : {"/Setup.html", "/", "", "/index.html", "/setup.html?theme=dark", "/setup.html/", "//setup.html",
                      "/assets/", "/assets", "/setup", "/SETUP.HTML"})
        EXPECT_FALSE(set.lookup_asset(miss)) << miss;
    EXPECT_TRUE(set.lookup_asset("/favicon.ico"));
}

TEST(WebAssets, FontsComeBackUnchangedFromTheirUncompressedBlocks) {
    for (auto font : {"inter-400.woff2", "inter-tight-700.woff2", "jetbrains-mono-400.woff2"}) {
        std::string path = path_with_stem(font);
        std::string plain = qelt_test::read_file(kDist / path.substr(1));
        // Without this, an empty file and a failed lookup would compare equal on the next line.
        ASSERT_FALSE(plain.empty()) << font;
        EXPECT_EQ(decoded(path), plain);
        for (const auto& a : embedded_web_assets().assets()) {
            if (a.path != path) continue;
            // Exact here, where the test over all files only sets an upper limit: a font is stored
            // in its plain size plus 4 bytes.
            EXPECT_EQ(a.body.size(), plain.size() + 4) << font;
        }
    }
}

TEST(BrotliDecode, RefusesCorruptTruncatedAndOverlongStreams) {
    auto assets = embedded_web_assets().assets();
    const auto& first = assets.front();
    std::vector<std::uint8_t> stream(first.body.begin(), first.body.end());
    // The untouched stream must decode first, so that the refusals below can be put down to the
    // change made to each copy.
    ASSERT_TRUE(quorvane::app_context::brotli_decode(stream));

    auto truncated = stream;
    truncated.resize(stream.size() / 2);
    EXPECT_FALSE(quorvane::app_context::brotli_decode(truncated));

    auto overlong = stream;
    // One byte after a complete stream is enough for refusal: the decoder must use up its input
    // exactly.
    overlong.push_back(0);
    EXPECT_FALSE(quorvane::app_context::brotli_decode(overlong));

    std::vector<std::uint8_t> garbage(64, 0xff);
    EXPECT_FALSE(quorvane::app_context::brotli_decode(garbage));
}

}  // namespace
