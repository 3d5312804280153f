#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/env_guard.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_store.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/program_run.hpp"

// The agent executable run against the real llama-server and whisper-server, built from the
// oracle trees by scripts/build-oracle-engines. The store serves them as the agent's engine
// builds (with the tests' llama-swap in front of llama-server), the control plane serves the
// tiny models the tests write, and commands arrive over the fake bus.
namespace oracle_test {

// Why these tests cannot run here (an engine not built, no GGUF writer); empty when they can.
std::string skip_reason();

// The tiny models: a llama GGUF written with the llama.cpp tree's GGUF writer, and a whisper
// model of zero weights. Written once per test program.
const std::string& tiny_llama_gguf();
const std::string& tiny_whisper_model();
// The built whisper-server.
std::filesystem::path whisper_server_program();
// A short WAV file of speech (the whisper tree's sample).
std::filesystem::path speech_sample();

struct HttpResult {
    long status = 0;
    std::string body;
};

// A request with curl; `body` empty sends none.
HttpResult http(const std::string& method, const std::string& url, const std::string& body = "",
                const std::string& content_type = "application/json");
// A multipart POST of the file under the form field "file", asking the server to close the
// connection (so that the server's side of it lingers on its port, as for a browser's upload).
HttpResult post_file(const std::string& url, const std::filesystem::path& file);

// The process ids of running programs whose executable is `program`.
std::vector<int> processes_of(const std::filesystem::path& program);

class RealAgent {
public:
    RealAgent();
    ~RealAgent();

    // Extra environment of the agent (before start()).
    void set_env(const std::string& name, const std::string& value);
    void start();
    bool running() { return agent_ && agent_->running(); }
    std::string output() const;  // its standard output and error so far, and the engines' logs

    // Injects the command {"id": id, ...fields} and waits for its result; none when none came.
    std::optional<qelt_core::json::Value> command(const std::string& id, const std::string& fields,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(120));
    // The control plane serves `bytes` as the model file of the pipeline.
    void serve_model(const std::string& pipeline_id, const std::string& bytes);

    // Waits until the status names the engine of `kind` running with `alias` among its models.
    bool wait_serving(const std::string& kind, const std::string& alias,
                      std::chrono::milliseconds limit = std::chrono::seconds(120));

    // How many times the control plane was asked for the pipeline's model file.
    std::size_t model_requests(const std::string& pipeline_id) const;

    // The usage records published so far (model_output_metadata of each).
    std::vector<qelt_core::json::Value> usage_records() const;

    std::string gateway_url() const;
    std::string llm_backend_url() const { return "http://127.0.0.1:" + std::to_string(llm_port_); }
    std::uint16_t stt_port() const { return stt_port_; }
    const std::filesystem::path& root() const { return root_; }
    qelt_test::FakeStore& store() { return store_; }

private:
    qelt_test::SandboxHome home_;
    qelt_test::FakeZenohRouter router_;
    qelt_test::FakeControlPlane plane_;
    qelt_test::FakeStore store_;
    std::filesystem::path root_;
    std::uint16_t serve_port_ = 0;
    std::uint16_t llm_port_ = 0;
    std::uint16_t stt_port_ = 0;
    qelt_test::EnvChanges env_;
    std::unique_ptr<qelt_test::Program> agent_;
};

}  // namespace oracle_test
