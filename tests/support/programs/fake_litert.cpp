// A stand-in for the LiteRT runtime library, built from the agent's own declarations of its
// interface. It loads a small text model format of its own:
//
//   qelt-fake-model
//   input <element type code> <dims, comma-separated, -1 dynamic> [<scale> <zero point>]
//   output <element type code> <dims> [<scale> <zero point>]
//   fail <step> <status>        step: load, compile, run
//   print <step> <text>         written to standard error during that step (load, compile)
//   scores first-byte|fixed <class>
//
// Scores: the winning class (the first input byte modulo the class count, or the fixed
// class) gets 0.9 and the others share 0.1; quantized outputs carry the same values through
// their scale. Variants built with QELT_FAKE_LITERT_NO_STATUS_STRING, _NO_LOCK and
// _FAILING_ENVIRONMENT prove the binding's error texts.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "engines/classifier/litert_api.hpp"

namespace {

// Loads a text description of a model, turns it into buffer sizes at compile time, and on a run
// writes invented class scores into the caller's output buffer. Handles are plain heap structs;
// subgraph, tensor and requirement handles are only addresses inside the model or compiled model,
// so they end with their owner. A compiled model keeps a pointer to its model, which must
// therefore outlive it. Successful create calls raise live_objects and destroy calls lower it, so
// zero means that everything created was destroyed again.
std::atomic<int> live_objects{0};

// One tensor as its line in the model file gives it. Type 1 is treated as a four-byte float and
// other codes as one-byte integers.
struct Tensor {
    LiteRtElementType type = 1;
    std::vector<int> dims;
    bool quantized = false;
    float scale = 0;
    long long zero_point = 0;

    // Product of the dimensions, with a dynamic one counted as 1: "-1,224,224,3" gives 150528. No
    // dimensions at all give 1, and a zero dimension gives 0.
    std::size_t elements() const {
        std::size_t n = 1;
        for (int d : dims) n *= d < 0 ? 1 : std::size_t(d);
        return n;
    }
    // The same 150528 elements take 602112 bytes as type 1 and 150528 bytes as another type.
    std::size_t bytes() const { return elements() * (type == 1 ? 4 : 1); }
};

struct Requirements {
    std::size_t size = 0;
};

}  // namespace

// Carries no state, and the calls that take an environment ignore it. It exists so that there is
// something to count and destroy.
struct LiteRtEnvironmentT {
    int unused = 0;
};
struct LiteRtTensorT {
    Tensor tensor;
};
// Both tensors are held by value, so the tensor handles given out point into the model and need no
// destroy call.
struct LiteRtSubgraphT {
    LiteRtTensorT input;
    LiteRtTensorT output;
};
struct LiteRtModelT {
    LiteRtSubgraphT subgraph;
    // Status to return, by step name; a step without an entry succeeds.
    std::map<std::string, int> failures;
    std::map<std::string, std::string> prints;
    bool fixed = false;
    int fixed_class = 0;
};
struct LiteRtOptionsT {
    int accelerators = 0;
};
struct LiteRtTensorBufferRequirementsT {
    Requirements r;
};
// The model is borrowed, not owned. The two requirement structs live here so that their addresses
// can be handed out as handles.
struct LiteRtCompiledModelT {
    LiteRtModelT* model = nullptr;
    LiteRtTensorBufferRequirementsT input;
    LiteRtTensorBufferRequirementsT output;
};
struct LiteRtTensorBufferT {
    std::vector<unsigned char> bytes;
    bool locked = false;
};

namespace {

// A step without a "fail" line yields 0, the success status, so callers can test the result
// directly.
int failure(const LiteRtModelT* model, const char* step) {
    auto it = model->failures.find(step);
    return it == model->failures.end() ? 0 : it->second;
}

void print(const LiteRtModelT* model, const char* step) {
    auto it = model->prints.find(step);
    if (it != model->prints.end()) std::fprintf(stderr, "%s\n", it->second.c_str());
}

bool parse_tensor(std::istringstream& line, Tensor& t) {
    std::string dims;
    if (!(line >> t.type >> dims)) return false;
    std::stringstream parts(dims);
    std::string part;
    while (std::getline(parts, part, ',')) {
        if (!part.empty()) t.dims.push_back(std::atoi(part.c_str()));
    }
    // Both numbers must be read before the tensor counts as quantized; a line that ends after the
    // dimensions, or after the scale, leaves the flag false.
    if (line >> t.scale >> t.zero_point) t.quantized = true;
    return true;
}

// Dimensions are passed on as written, so a dynamic one stays -1 here although elements() counts
// it as 1.
void fill_ranked(const Tensor& t, LiteRtRankedTensorType* out) {
    std::memset(out, 0, sizeof(*out));
    out->element_type = t.type;
    // The rank goes into the low seven bits and the bits above stay zero: "1,224,224,3" gives 4.
    out->layout.rank_and_flags = std::uint32_t(t.dims.size()) & 0x7f;
    // The second bound keeps the writes inside the fixed-size dimensions array.
    for (std::size_t i = 0; i < t.dims.size() && i < QELT_LITERT_MAX_RANK; ++i) out->layout.dimensions[i] = t.dims[i];
}

}  // namespace

extern "C" {

// Default visibility, here and on the functions below, keeps the symbol exported even when the
// library is built with hidden symbols.
__attribute__((visibility("default"))) int qelt_fake_litert_live_objects() { return live_objects.load(); }

#ifndef QELT_FAKE_LITERT_NO_STATUS_STRING
__attribute__((visibility("default"))) const char* LiteRtGetStatusString(LiteRtStatus status) {
    // Static, so the returned pointer stays valid after the call, and per thread, so that another
    // thread's call cannot overwrite it. The next call on the same thread does.
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "fake status %d", status);
    return text;
}
#endif

__attribute__((visibility("default"))) LiteRtStatus LiteRtCreateEnvironment(int, const LiteRtEnvOption*,
                                                                            LiteRtEnvironment* env) {
#ifdef QELT_FAKE_LITERT_FAILING_ENVIRONMENT
    // This variant leaves *env unset and counts nothing, so there is nothing for the caller to
    // destroy.
    std::fprintf(stderr, "fake LiteRT: no environment today\n");
    (void)env;
    return 5;
#else
    *env = new LiteRtEnvironmentT;
    ++live_objects;
    return 0;
#endif
}

__attribute__((visibility("default"))) void LiteRtDestroyEnvironment(LiteRtEnvironment env) {
    std::fprintf(stderr, "fake LiteRT: environment destroyed\n");
    delete env;
    --live_objects;
}

// Returns 2 when the file cannot be opened or its first line is not exactly the marker. Lines
// starting with an unknown word are skipped. *out is written only on success.
__attribute__((visibility("default"))) LiteRtStatus LiteRtCreateModelFromFile(LiteRtEnvironment, const char* path,
                                                                              LiteRtModel* out) {
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line) || line != "qelt-fake-model") return 2;
    auto* model = new LiteRtModelT;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "input") parse_tensor(in, model->subgraph.input.tensor);
        else if (word == "output") parse_tensor(in, model->subgraph.output.tensor);
        else if (word == "fail") {
            std::string step;
            int status = 0;
            in >> step >> status;
            model->failures[step] = status;
        } else if (word == "print") {
            std::string step;
            in >> step;
            std::string text;
            std::getline(in, text);
            // getline leaves the space after the step name in front: "print load hello" reads "
            // hello" and stores "hello". The empty case is kept apart because substr(1) on an
            // empty string throws.
            model->prints[step] = text.empty() ? text : text.substr(1);
        } else if (word == "scores") {
            std::string mode;
            in >> mode;
            // Any other mode leaves fixed false, which means that the first input byte chooses the
            // class.
            if (mode == "fixed") {
                model->fixed = true;
                in >> model->fixed_class;
            }
        }
    }
    // Printed before the failure check, so that a step set to fail can still write its text first.
    print(model, "load");
    if (int status = failure(model, "load")) {
        // Not counted yet at this point, so it is deleted without lowering live_objects.
        delete model;
        return status;
    }
    ++live_objects;
    *out = model;
    return 0;
}

__attribute__((visibility("default"))) void LiteRtDestroyModel(LiteRtModel model) {
    delete model;
    --live_objects;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetMainModelSubgraphIndex(LiteRtModel, LiteRtParamIndex* index) {
    *index = 0;
    return 0;
}

// A model has one subgraph, index 0, the one LiteRtGetMainModelSubgraphIndex reports; other
// indexes return 1.
__attribute__((visibility("default"))) LiteRtStatus LiteRtGetModelSubgraph(LiteRtModel model, LiteRtParamIndex index,
                                                                           LiteRtSubgraph* out) {
    if (index != 0) return 1;
    *out = &model->subgraph;
    return 0;
}

// The index is ignored, as it is for outputs: there is one tensor of each kind.
__attribute__((visibility("default"))) LiteRtStatus LiteRtGetSubgraphInput(LiteRtSubgraph subgraph, LiteRtParamIndex,
                                                                           LiteRtTensor* out) {
    *out = &subgraph->input;
    return 0;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetSubgraphOutput(LiteRtSubgraph subgraph, LiteRtParamIndex,
                                                                            LiteRtTensor* out) {
    *out = &subgraph->output;
    return 0;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetRankedTensorType(LiteRtTensor tensor,
                                                                              LiteRtRankedTensorType* out) {
    fill_ranked(tensor->tensor, out);
    return 0;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetQuantizationTypeId(LiteRtTensor tensor,
                                                                                LiteRtQuantizationTypeId* out) {
    *out = tensor->tensor.quantized ? 1 : 0;
    return 0;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetPerTensorQuantization(LiteRtTensor tensor,
                                                                                   LiteRtQuantizationPerTensor* out) {
    out->scale = tensor->tensor.scale;
    out->zero_point = tensor->tensor.zero_point;
    return 0;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtCreateOptions(LiteRtOptions* out) {
    *out = new LiteRtOptionsT;
    ++live_objects;
    return 0;
}

__attribute__((visibility("default"))) void LiteRtDestroyOptions(LiteRtOptions options) {
    delete options;
    --live_objects;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtSetOptionsHardwareAccelerators(LiteRtOptions options,
                                                                                         LiteRtHwAcceleratorSet set) {
    // Stored even when the value is refused with 4, so that LiteRtCreateCompiledModel can check it
    // again.
    options->accelerators = set;
    return set == 1 ? 0 : 4;
}

// Text first, then the configured failure, then the accelerator check. The options are only read
// here and not kept, so they need not outlive the call.
__attribute__((visibility("default"))) LiteRtStatus LiteRtCreateCompiledModel(LiteRtEnvironment, LiteRtModel model,
                                                                              LiteRtOptions options,
                                                                              LiteRtCompiledModel* out) {
    print(model, "compile");
    if (int status = failure(model, "compile")) return status;
    // Also catches options whose accelerators were never set, since they start at 0.
    if (options->accelerators != 1) return 4;
    auto* compiled = new LiteRtCompiledModelT;
    compiled->model = model;
    // Sizes are fixed here: an output of "1,3" needs 12 bytes as type 1 and 3 bytes as type 3.
    compiled->input.r.size = model->subgraph.input.tensor.bytes();
    compiled->output.r.size = model->subgraph.output.tensor.bytes();
    ++live_objects;
    *out = compiled;
    return 0;
}

__attribute__((visibility("default"))) void LiteRtDestroyCompiledModel(LiteRtCompiledModel compiled) {
    delete compiled;
    --live_objects;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetCompiledModelInputBufferRequirements(
    LiteRtCompiledModel compiled, LiteRtParamIndex, LiteRtParamIndex, LiteRtTensorBufferRequirements* out) {
    *out = &compiled->input;
    return 0;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetCompiledModelOutputBufferRequirements(
    LiteRtCompiledModel compiled, LiteRtParamIndex, LiteRtParamIndex, LiteRtTensorBufferRequirements* out) {
    *out = &compiled->output;
    return 0;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetTensorBufferRequirementsBufferSize(
    LiteRtTensorBufferRequirements requirements, std::size_t* size) {
    *size = requirements->r.size;
    return 0;
}

__attribute__((visibility("default"))) LiteRtStatus LiteRtGetTensorBufferRequirementsSupportedTensorBufferType(
    LiteRtTensorBufferRequirements, int index, LiteRtTensorBufferType* type) {
    // One buffer type is offered, at index 0; status 1 for a higher index tells a caller going
    // through the list that it has ended.
    if (index != 0) return 1;
    *type = 1;
    return 0;
}

// Only the size matters; the buffer type and tensor type are ignored. The bytes start at zero, so
// a first-byte model run on an unwritten input picks class 0.
__attribute__((visibility("default"))) LiteRtStatus LiteRtCreateManagedTensorBuffer(LiteRtEnvironment,
                                                                                    LiteRtTensorBufferType,
                                                                                    const LiteRtRankedTensorType*,
                                                                                    std::size_t size,
                                                                                    LiteRtTensorBuffer* out) {
    auto* buffer = new LiteRtTensorBufferT;
    buffer->bytes.assign(size, 0);
    ++live_objects;
    *out = buffer;
    return 0;
}

__attribute__((visibility("default"))) void LiteRtDestroyTensorBuffer(LiteRtTensorBuffer buffer) {
    delete buffer;
    --live_objects;
}

#ifndef QELT_FAKE_LITERT_NO_LOCK
__attribute__((visibility("default"))) LiteRtStatus LiteRtLockTensorBuffer(LiteRtTensorBuffer buffer, void** host,
                                                                           LiteRtTensorBufferLockMode) {
    // Does not wait: a second lock without an unlock between them gets 6, as does unlocking a
    // buffer that is not locked.
    if (buffer->locked) return 6;
    buffer->locked = true;
    *host = buffer->bytes.data();
    return 0;
}
#endif

__attribute__((visibility("default"))) LiteRtStatus LiteRtUnlockTensorBuffer(LiteRtTensorBuffer buffer) {
    if (!buffer->locked) return 6;
    buffer->locked = false;
    return 0;
}

// Needs an output buffer of at least the size given in the output requirements. Of the input only
// the first byte counts, and only when the class is not fixed.
__attribute__((visibility("default"))) LiteRtStatus LiteRtRunCompiledModel(LiteRtCompiledModel compiled,
                                                                           LiteRtParamIndex, std::size_t inputs,
                                                                           LiteRtTensorBuffer* input, std::size_t outputs,
                                                                           LiteRtTensorBuffer* output) {
    const LiteRtModelT* model = compiled->model;
    if (int status = failure(model, "run")) return status;
    if (inputs != 1 || outputs != 1) return 1;
    const Tensor& out = model->subgraph.output.tensor;
    const std::size_t classes = out.elements();
    // Must come before the remainders below, which would divide by zero. The output is left as it
    // was.
    if (classes == 0) return 0;
    // With 3 classes, a first byte of 200 picks class 2 (200 % 3), and so does a fixed class of 5.
    // An empty input buffer picks class 0.
    const std::size_t winner =
        model->fixed ? std::size_t(model->fixed_class) % classes
                     : (input[0]->bytes.empty() ? 0 : std::size_t(input[0]->bytes[0]) % classes);
    // With 3 classes the two losers get 0.05 each. A single class has no losers, and the test
    // avoids dividing by zero.
    const float rest = classes > 1 ? 0.1f / float(classes - 1) : 0.0f;
    for (std::size_t i = 0; i < classes; ++i) {
        const float score = i == winner ? 0.9f : rest;
        unsigned char* dst = output[0]->bytes.data();
        if (out.type == 1) {
            std::memcpy(dst + i * 4, &score, 4);
        } else {
            // With scale 0.00390625 and zero point -128, 0.9 becomes 230 - 128 = 102.
            const long q = std::lround(score / out.scale) + long(out.zero_point);
            // Type 3 is held to 0..255 and other types to -128..127, so a value out of range
            // sticks at the limit and does not wrap: 358 is stored as 255 for type 3.
            const long lo = out.type == 3 ? 0 : -128;
            const long hi = out.type == 3 ? 255 : 127;
            dst[i] = static_cast<unsigned char>(std::max(lo, std::min(hi, q)));
        }
    }
    return 0;
}

}  // extern "C"

// The fake must match the agent's declarations exactly.
static_assert(std::is_same_v<decltype(&LiteRtRunCompiledModel), LiteRtRunCompiledModelFn>);
// C linkage leaves parameter types out of the symbol name, so linking would not notice a changed
// signature; these checks stop the build.
static_assert(std::is_same_v<decltype(&LiteRtCreateManagedTensorBuffer), LiteRtCreateManagedTensorBufferFn>);
static_assert(std::is_same_v<decltype(&LiteRtCreateModelFromFile), LiteRtCreateModelFromFileFn>);
static_assert(std::is_same_v<decltype(&LiteRtCreateEnvironment), LiteRtCreateEnvironmentFn>);
