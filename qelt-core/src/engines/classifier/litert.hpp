#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/classifier/litert_api.hpp"
#include "engines/classifier/tensor.hpp"
#include "foundation/error.hpp"
#include "system/shared_library.hpp"

// The LiteRT runtime opened at run time: the bound library with its one environment, and
// models loaded and compiled for the CPU with one input and one output tensor.
namespace qelt_core::engines::classifier {

inline constexpr std::string_view kLitertTarget = "qelt_core::engines::classifier::litert";

// The started runtime. Shared: whoever starts it holds one reference and every loaded model
// one more; the last release destroys the environment (its output captured as "stop
// LiteRT") and then closes the library.
class LitertRuntime {
public:
    LitertRuntime(system::SharedLibrary library, LitertFunctions functions, LiteRtEnvironment environment)
        : library_(std::move(library)), functions_(functions), environment_(environment) {}
    ~LitertRuntime();
    LitertRuntime(const LitertRuntime&) = delete;
    LitertRuntime& operator=(const LitertRuntime&) = delete;

    const LitertFunctions& functions() const { return functions_; }
    LiteRtEnvironment environment() const { return environment_; }

    // Success for status 0; else "LiteRT {step}: {text}", the text from
    // LiteRtGetStatusString or "status {}" when the library has none.
    Status check(std::string_view step, LiteRtStatus status) const;

private:
    system::SharedLibrary library_;  // closed last, after the environment is gone
    LitertFunctions functions_;
    LiteRtEnvironment environment_;
};
using SharedRuntime = std::shared_ptr<LitertRuntime>;

// What the rest of the engine uses of a loaded model. infer runs one inference at a time per
// model; different models run in parallel.
class InferenceModel {
public:
    virtual ~InferenceModel() = default;
    virtual const TensorSpec& input_spec() const = 0;
    virtual const TensorSpec& output_spec() const = 0;
    // The output tensor's bytes for these input bytes (copied to the start of the input).
    virtual Result<std::vector<std::uint8_t>> infer(std::span<const std::uint8_t> input) = 0;
};

// The status text for a status as the library's own function gives it (null: absent).
std::string litert_status_text(LiteRtGetStatusStringFn get_status_string, LiteRtStatus status);

// Opens the library (lazy binding), resolves the 26 functions in order and creates the
// environment. Blocking; not captured (start_litert captures it).
Result<SharedRuntime> bind_litert_library(const std::filesystem::path& library);

// bind_litert_library under the output capture "start LiteRT". Blocking.
Result<SharedRuntime> start_litert(const std::filesystem::path& library);

// Loads and compiles one model under the output capture "load model". Blocking. A failed
// load leaves no LiteRT object behind.
Result<std::shared_ptr<InferenceModel>> load_litert_model(SharedRuntime runtime, const std::filesystem::path& model);

// The capture file's name: "quorvane-litert-{pid}-{sub-second nanoseconds}.log".
std::string litert_capture_file_name(long pid, std::uint64_t nanoseconds);

// Runs `step` with standard error captured into a private file in TMPDIR (else /tmp). The
// captured text, trimmed, is appended to a failed step's free-text error as
// "{}\nLiteRT output:\n{}"; after a success it is logged at debug level as "LiteRT {label}".
// Steps are serialised process-wide. A capture that cannot be set up runs the step plainly.
Status capture_litert_output(std::string_view label, const std::function<Status()>& step);

}  // namespace qelt_core::engines::classifier
