/*
 * Lays out the directory of an enrolled agent with two pipelines, and registers the control-plane
 * replies it needs. The session, the desired state and the model files must agree with each other,
 * so they are all written here.
 */
#include "support/engine_agent_root.hpp"

#include <fstream>
#include <optional>

#include "desired/records.hpp"
#include "onboard/session_file.hpp"

namespace qelt_test {

qelt_core::Status write_engine_agent(const std::filesystem::path& root, FakeControlPlane& plane,
                                     const FakeZenohRouter& router, const std::string& device_id,
                                     const std::string& key) {
    namespace fs = std::filesystem;
    namespace desired = qelt_core::desired;
    qelt_core::session::Session session;
    session.identity = {device_id, key, plane.api_base(), std::string("box"), std::string("org-1")};
    // Takes the endpoint from the fake router, so that router must exist before this call.
    session.transport = {"zenoh", {router.endpoint()}, "", ""};
    session.created_unix = 1'700'000'000;
    fs::create_directories(root / "models");
    // A failed save is returned at once, before any model file or route is made.
    if (auto saved = qelt_core::onboard::save_session(root, session); !saved) return saved;
    desired::DesiredState state;
    // The file names here match the placeholder files written below under models.
    state.pipelines.push_back({desired::LanguageModel{"p1", "tiny.gguf", {}, desired::Serving{"tiny", {}}}});
    state.pipelines.push_back(
        {desired::AudioTranscriber{"t1", "whisper.bin", {}, desired::SttServing{"listen", {}, std::nullopt}}});
    std::ofstream(root / "models/tiny.gguf") << "weights";
    std::ofstream(root / "models/whisper.bin") << "weights";
    fs::create_directories(root / "state");
    std::ofstream(root / "state/desired.json") << desired::write_desired_state(state);
    // Status reports get an empty 204, and the catalogue holds no models.
    plane.on("PUT", "/agent/" + device_id + "/status", Reply::empty(204));
    plane.on("GET", "/agent/" + device_id + "/available-models", Reply::json(R"({"models":[]})"));
    return {};
}

}  // namespace qelt_test
