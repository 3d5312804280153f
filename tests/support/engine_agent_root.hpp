#pragma once

#include <filesystem>
#include <string>

#include "foundation/error.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_zenoh_router.hpp"

namespace qelt_test {

// An onboarded agent under `root` that serves a language model ("tiny.gguf" as "tiny") and a
// transcriber ("whisper.bin" as "listen"): the session of `device_id` / `key` against `plane`
// and `router`, the desired state and both model files; `plane` answers its status reports
// and model list. The error is the session's, when it could not be saved.
qelt_core::Status write_engine_agent(const std::filesystem::path& root, FakeControlPlane& plane,
                                     const FakeZenohRouter& router, const std::string& device_id,
                                     const std::string& key);

}  // namespace qelt_test
