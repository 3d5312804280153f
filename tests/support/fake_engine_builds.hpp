#pragma once

#include "support/fake_store.hpp"

namespace qelt_test {

// Publishes the fake engine program as the llama-cpp, llama-swap and whisper-cpp engine
// builds, version 1.0.0 for linux-x64; `with_vulkan` adds linux-x64-vulkan builds of the two
// that have one (llama-swap has none).
void publish_fake_engine_builds(FakeStore& store, bool with_vulkan = false);

}  // namespace qelt_test
