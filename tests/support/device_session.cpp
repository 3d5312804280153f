/*
 * Sets up a device for command-line tests from three sides: the session saved on disk, the model
 * routes of a fake control plane, and the status line an agent would answer with.
 */
#include "support/device_session.hpp"

#include <optional>

#include "ipc/messages.hpp"
#include "json/json.hpp"
#include "onboard/session_file.hpp"

namespace qelt_test {

qelt_core::Status save_device_session(const std::filesystem::path& root, const std::string& api_base,
                                      const std::string& device_id, const std::string& key) {
    // The device id goes into both the identity and the transport settings.
    qelt_core::session::Identity identity{device_id, key, api_base, std::nullopt, std::nullopt};
    qelt_core::session::TransportConfig transport{"zenoh", {"tcp/127.0.0.1:7447"}, device_id, "pw"};
    return qelt_core::onboard::save_session(root, qelt_core::onboard::new_session(identity, transport));
}

void offer_models(FakeControlPlane& plane, const std::string& models_json, const std::vector<std::string>& deployable) {
    // The JSON is inserted as given, so "[]" yields {"models":[]}.
    plane.on("GET", "/agent/dev-1/available-models", Reply::json(R"({"models":)" + models_json + "}"));
    // An id "m1" registers /agent/dev-1/models/m1/request-deploy with an empty 202 reply.
    for (const std::string& id : deployable) plane.on("POST", "/agent/dev-1/models/" + id + "/request-deploy", Reply::empty(202));
}

std::string agent_status_reply(std::vector<qelt_core::status::ModelView> models) {
    qelt_core::status::StatusSnapshot snapshot;
    snapshot.version = "2.0.0";
    snapshot.models = std::move(models);
    // Goes through the real Response type and serializer, so the line follows the program's own
    // format.
    return qelt_core::json::to_compact_json(qelt_core::ipc::Response(snapshot));
}

}  // namespace qelt_test
