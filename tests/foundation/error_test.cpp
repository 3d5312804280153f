/*
 * Pins the exact text that CoreError gives for each kind, and how kind and status can be read
 * apart from it. Each table row builds an error through a named factory and compares text() with
 * the whole string, so a changed prefix or separator shows up at once.
 */
#include <gtest/gtest.h>

#include "foundation/error.hpp"

using qelt_core::CoreError;
using qelt_core::ErrorKind;
using qelt_core::HttpError;

TEST(CoreErrorText, EveryKindUsesItsTemplate) {
    struct Case {
        CoreError error;
        std::string text;
    };
    const Case cases[] = {
        {CoreError::io_errno(2), "io: No such file or directory (os error 2)"},
        {CoreError::json({"expected value", 1, 1}), "json: expected value at line 1 column 1"},
        {CoreError::json({"missing field `kind`", 0, 0}), "json: missing field `kind`"},
        {CoreError::checksum_mismatch("m.gguf"), "checksum mismatch for m.gguf"},
        {CoreError::size_mismatch("m.gguf", 1000, 900), "size mismatch for m.gguf: expected 1000, got 900"},
        {CoreError::cancelled(), "cancelled"},
        {CoreError::control_api(404, "not found"), "control api: 404 not found"},
        {CoreError::control_api(404, ""), "control api: 404 "},
        {CoreError::zenoh("link closed"), "zenoh: link closed"},
        {CoreError::invalid_command("unsafe model_name: ../x"), "invalid command: unsafe model_name: ../x"},
        {CoreError::onboarding("missing transport"), "onboarding: missing transport"},
        {CoreError::unsupported_session_schema("4"), "unsupported session schema: 4"},
        {CoreError::not_onboarded(), "not onboarded"},
        {CoreError::unsupported("manifest has no image prep"),
         "unsupported on this platform: manifest has no image prep"},
        {CoreError::artifact_store("x/y/z not in manifest"), "artifact store: x/y/z not in manifest"},
        {CoreError::platform_artifact_missing("x/y/z not in manifest"), "artifact store: x/y/z not in manifest"},
        {CoreError::message("llama-swap port 8150 is already in use by another process"),
         "llama-swap port 8150 is already in use by another process"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Causes are joined with ": ", but one that the text so far already ends with is skipped. "request
// failed: timeout" followed by the causes "timeout" and "C" gives "request failed: timeout: C". An
// empty cause adds nothing, not even a separator.
TEST(CoreErrorText, HttpChainAppendsOnlyNewCauses) {
    struct Case {
        HttpError error;
        std::string text;
    };
    const Case cases[] = {
        {{"A", {"B", "C"}}, "http: A: B: C"},
        {{"request failed: timeout", {"timeout", "C"}}, "http: request failed: timeout: C"},
        {{"A", {"B", "B", "C"}}, "http: A: B: C"},
        {{"A", {"", "C"}}, "http: A: C"},
        {{"A", {}}, "http: A"},
    };
    for (const auto& c : cases) EXPECT_EQ(CoreError::http(c.error).text(), c.text);
}

// The text alone cannot tell these two apart, so code that has to treat a missing platform
// artifact differently must look at kind().
TEST(CoreErrorKind, ArtifactKindsShareTextButNotKind) {
    auto a = CoreError::artifact_store("m");
    auto b = CoreError::platform_artifact_missing("m");
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(a.kind(), ErrorKind::ArtifactStore);
    EXPECT_EQ(b.kind(), ErrorKind::PlatformArtifactMissing);
    // The status stays available as a number, so callers need not parse it out of the text.
    EXPECT_EQ(CoreError::control_api(401, "").status(), 401);
}
