/*
 * Loads a model file with LiteRT, compiles it for the CPU and runs inferences on raw tensor bytes.
 * load_litert_model builds a LoadedModel under the output capture; load stores each handle in a
 * member as soon as it exists, so a load that stops half-way is cleaned up by release through the
 * destructor. infer copies the input into a buffer made at load time, runs the model and copies
 * the output back. Both buffers are reused by every call, so a lock admits one inference at a
 * time.
 */
#include "engines/classifier/litert.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "foundation/utf8.hpp"

namespace qelt_core::engines::classifier {
namespace {

// 67,108,864 elements. The limit counts elements, not bytes, so a tensor of four-byte floats may
// still take 256 MiB.
constexpr std::uint64_t kMaxElements = std::uint64_t(1) << 26;
constexpr LiteRtHwAcceleratorSet kCpuAccelerator = 1;
constexpr LiteRtTensorBufferLockMode kLockRead = 0;
constexpr LiteRtTensorBufferLockMode kLockWrite = 1;

// spec is what callers of the model see; ranked keeps the library's own form of the type, which
// creating a buffer needs.
struct DescribedTensor {
    TensorSpec spec;
    LiteRtRankedTensorType ranked{};
};

// A plain pair that frees nothing when it goes away: the handle has to reach a member of
// LoadedModel for release to destroy it. size is what the library asks for and may exceed the
// tensor's own bytes.
struct Buffer {
    LiteRtTensorBuffer handle = nullptr;
    std::size_t size = 0;
};

class LoadedModel final : public InferenceModel {
public:
    explicit LoadedModel(SharedRuntime runtime) : runtime_(std::move(runtime)) {}
    ~LoadedModel() override { release(); }

    const TensorSpec& input_spec() const override { return input_; }
    const TensorSpec& output_spec() const override { return output_; }
    Result<std::vector<std::uint8_t>> infer(std::span<const std::uint8_t> input) override;

    Status load(const std::filesystem::path& path);

private:
    Result<DescribedTensor> describe_tensor(LiteRtTensor tensor, std::string_view role) const;
    Result<Buffer> create_buffer(bool input, const LiteRtRankedTensorType& ranked) const;
    Status copy_in(std::span<const std::uint8_t> input);
    Status copy_out(std::vector<std::uint8_t>& result);
    void release();

    const LitertFunctions& fn() const { return runtime_->functions(); }

    TensorSpec input_;
    TensorSpec output_;
    // Keeps the library and its environment alive for as long as the handles below exist.
    SharedRuntime runtime_;
    LiteRtModel model_ = nullptr;
    LiteRtOptions options_ = nullptr;
    LiteRtCompiledModel compiled_ = nullptr;

    std::mutex lock_;  // around the buffers: one inference at a time
    Buffer input_buffer_;
    Buffer output_buffer_;
    // Once set it stays set: infer then refuses every call, and release leaves the buffers alone.
    bool poisoned_ = false;
};

Result<DescribedTensor> LoadedModel::describe_tensor(LiteRtTensor tensor, std::string_view role) const {
    DescribedTensor out;
    if (auto s = runtime_->check(role, fn().get_ranked_tensor_type(tensor, &out.ranked)); !s) return fail(s.error());
    switch (out.ranked.element_type) {
        case 1: out.spec.kind = ElementKind::F32; break;
        case 3: out.spec.kind = ElementKind::U8; break;
        case 9: out.spec.kind = ElementKind::I8; break;
        default:
            return fail(CoreError::message(fmt::format("unsupported {} element type {}", role, out.ranked.element_type)));
    }
    // The low seven bits hold the rank, so 0x84 means rank 4. The cap keeps the loop inside the
    // fixed dimensions array.
    const unsigned rank = std::min(out.ranked.layout.rank_and_flags & 0x7fu, unsigned(QELT_LITERT_MAX_RANK));
    for (unsigned i = 0; i < rank; ++i) {
        const std::int32_t d = out.ranked.layout.dimensions[i];
        // Buffers are made once, at load, so each size must be known by now. Cast to unsigned, a
        // -1 would also turn into a huge dimension.
        if (d < 0) return fail(CoreError::message(fmt::format("{} has a dynamic dimension", role)));
        out.spec.dims.push_back(std::uint64_t(d));
    }
    LiteRtQuantizationTypeId quantization = 0;
    if (auto s = runtime_->check(role, fn().get_quantization_type_id(tensor, &quantization)); !s) return fail(s.error());
    // Scale and zero point are read for per-tensor quantization; for any other type the spec's
    // quantization is left as it was.
    if (quantization == 1) {
        LiteRtQuantizationPerTensor q{};
        if (auto s = runtime_->check(role, fn().get_per_tensor_quantization(tensor, &q)); !s) return fail(s.error());
        const bool fits = q.zero_point >= INT32_MIN && q.zero_point <= INT32_MAX;
        out.spec.quantization = Quantization{q.scale, fits ? std::int32_t(q.zero_point) : 0};
    }
    // Shape 1 x 3 x 224 x 224 has 150,528 elements and passes; 8192 x 8193 has 67,117,056 and is
    // refused.
    const auto count = checked_element_count(out.spec.dims);
    if (!count || *count > kMaxElements) {
        return fail(CoreError::message(fmt::format("tensor shape {} is too large", dims_text(out.spec.dims))));
    }
    return out;
}

// Needs compiled_, because the compiled model states how large its buffers must be and which types
// it supports. The first supported type is taken.
Result<Buffer> LoadedModel::create_buffer(bool input, const LiteRtRankedTensorType& ranked) const {
    const std::string_view role = input ? "input" : "output";
    LiteRtTensorBufferRequirements requirements = nullptr;
    const LiteRtStatus asked = input ? fn().get_compiled_model_input_buffer_requirements(compiled_, 0, 0, &requirements)
                                     : fn().get_compiled_model_output_buffer_requirements(compiled_, 0, 0, &requirements);
    if (auto s = runtime_->check(role, asked); !s) return fail(s.error());
    Buffer buffer;
    if (auto s = runtime_->check(role, fn().get_tensor_buffer_requirements_buffer_size(requirements, &buffer.size)); !s) {
        return fail(s.error());
    }
    LiteRtTensorBufferType type = 0;
    if (auto s = runtime_->check(role, fn().get_tensor_buffer_requirements_supported_type(requirements, 0, &type)); !s) {
        return fail(s.error());
    }
    const LiteRtStatus created =
        fn().create_managed_tensor_buffer(runtime_->environment(), type, &ranked, buffer.size, &buffer.handle);
    if (auto s = runtime_->check(role, created); !s) return fail(s.error());
    return buffer;
}

Status LoadedModel::load(const std::filesystem::path& path) {
    const std::string path_text = utf8_lossy(path.string());
    // c_str() ends at the first NUL, so LiteRT would otherwise open a shortened path.
    if (path_text.find('\0') != std::string::npos) return fail(CoreError::message("model path contains a NUL byte"));
    const LitertRuntime& rt = *runtime_;
    if (auto s = rt.check("load model", fn().create_model_from_file(rt.environment(), path_text.c_str(), &model_)); !s) {
        return s;
    }
    LiteRtParamIndex index = 0;
    if (auto s = rt.check("main subgraph", fn().get_main_model_subgraph_index(model_, &index)); !s) return s;
    LiteRtSubgraph subgraph = nullptr;
    if (auto s = rt.check("subgraph", fn().get_model_subgraph(model_, index, &subgraph)); !s) return s;
    LiteRtTensor input = nullptr;
    LiteRtTensor output = nullptr;
    // Input 0 and output 0 are the tensors this class works with; infer accordingly passes one
    // buffer for each.
    if (auto s = rt.check("input tensor", fn().get_subgraph_input(subgraph, 0, &input)); !s) return s;
    if (auto s = rt.check("output tensor", fn().get_subgraph_output(subgraph, 0, &output)); !s) return s;
    // Both tensors are described before compiling, so an unsupported type or shape is refused
    // without that work.
    auto in = describe_tensor(input, "input");
    if (!in) return fail(in.error());
    auto out = describe_tensor(output, "output");
    if (!out) return fail(out.error());
    input_ = in->spec;
    output_ = out->spec;
    if (auto s = rt.check("create options", fn().create_options(&options_)); !s) return s;
    if (auto s = rt.check("select CPU", fn().set_options_hardware_accelerators(options_, kCpuAccelerator)); !s) return s;
    if (auto s = rt.check("compile model", fn().create_compiled_model(rt.environment(), model_, options_, &compiled_)); !s) {
        return s;
    }
    auto input_buffer = create_buffer(true, in->ranked);
    if (!input_buffer) return fail(input_buffer.error());
    // Stored before the output buffer is made, so that release destroys it if the next step fails.
    input_buffer_ = *input_buffer;
    auto output_buffer = create_buffer(false, out->ranked);
    if (!output_buffer) return fail(output_buffer.error());
    output_buffer_ = *output_buffer;
    return {};
}

// Destroys in reverse order of creation: buffers, compiled model, options, model. The runtime goes
// last because fn() reads it, and if this was its last reference, the library is stopped here. A
// second call finds no runtime and returns at once.
void LoadedModel::release() {
    if (!runtime_) return;
    if (!poisoned_) {
        if (input_buffer_.handle) fn().destroy_tensor_buffer(input_buffer_.handle);
        if (output_buffer_.handle) fn().destroy_tensor_buffer(output_buffer_.handle);
    }
    if (compiled_) fn().destroy_compiled_model(compiled_);
    if (options_) fn().destroy_options(options_);
    if (model_) fn().destroy_model(model_);
    input_buffer_ = {};
    output_buffer_ = {};
    compiled_ = nullptr;
    options_ = nullptr;
    model_ = nullptr;
    runtime_.reset();
}

// Relies on infer having checked that the input fits the buffer. The host address is used between
// lock and unlock and not kept.
Status LoadedModel::copy_in(std::span<const std::uint8_t> input) {
    void* host = nullptr;
    if (auto s = runtime_->check("lock input", fn().lock_tensor_buffer(input_buffer_.handle, &host, kLockWrite)); !s) {
        return s;
    }
    if (!input.empty()) std::memcpy(host, input.data(), input.size());
    return runtime_->check("unlock input", fn().unlock_tensor_buffer(input_buffer_.handle));
}

// The size of result decides how many bytes are copied, so infer sizes it beforehand.
Status LoadedModel::copy_out(std::vector<std::uint8_t>& result) {
    void* host = nullptr;
    if (auto s = runtime_->check("lock output", fn().lock_tensor_buffer(output_buffer_.handle, &host, kLockRead)); !s) {
        return s;
    }
    if (!result.empty()) std::memcpy(result.data(), host, result.size());
    return runtime_->check("unlock output", fn().unlock_tensor_buffer(output_buffer_.handle));
}

Result<std::vector<std::uint8_t>> LoadedModel::infer(std::span<const std::uint8_t> input) {
    std::lock_guard hold(lock_);
    if (poisoned_) return fail(CoreError::message("LiteRT model poisoned"));
    if (input.size() > input_buffer_.size) {
        return fail(CoreError::message(fmt::format("input is {} bytes; the model takes {}", input.size(), input_buffer_.size)));
    }
    // With four-byte floats, an output of 1 x 1000 needs 4000 bytes. A buffer of 4096 is accepted;
    // one of 2048 is an error.
    const std::uint64_t output_length = element_count(output_) * element_size(output_.kind);
    if (output_length > output_buffer_.size) {
        return fail(CoreError::message(
            fmt::format("output is {} bytes; the buffer holds {}", output_length, output_buffer_.size)));
    }
    // Should anything unwind out of the steps below (the result's allocation), the buffers may
    // be left locked: the model is then unusable, and its buffers are not touched again.
    struct PoisonUnlessFinished {
        // The guard is declared after the lock holder and so destroyed before it: the flag is
        // written while lock_ is still held.
        bool& poisoned;
        bool finished = false;
        ~PoisonUnlessFinished() {
            if (!finished) poisoned = true;
        }
    } guard{poisoned_};
    std::vector<std::uint8_t> result(output_length, 0);
    Status ran = copy_in(input);
    // Each step runs if the one before it succeeded, so a failed run never copies out stale
    // output.
    if (ran) ran = runtime_->check("run", fn().run_compiled_model(compiled_, 0, 1, &input_buffer_.handle, 1, &output_buffer_.handle));
    if (ran) ran = copy_out(result);
    // Also reached when a step returned an error: an ordinary LiteRT failure does not poison the
    // model, and the next call may try again.
    guard.finished = true;
    if (!ran) return fail(ran.error());
    return result;
}

}  // namespace

Result<std::shared_ptr<InferenceModel>> load_litert_model(SharedRuntime runtime, const std::filesystem::path& model) {
    std::shared_ptr<LoadedModel> loaded;
    const Status done = capture_litert_output("load model", [&]() -> Status {
        // Local to the step, so a candidate that fails to load is destroyed inside the capture,
        // along with anything the library prints while doing so.
        auto candidate = std::make_shared<LoadedModel>(runtime);
        if (auto s = candidate->load(model); !s) return s;  // the candidate releases what it made
        loaded = std::move(candidate);
        return {};
    });
    if (!done) return fail(done.error());
    return std::shared_ptr<InferenceModel>(std::move(loaded));
}

}  // namespace qelt_core::engines::classifier
