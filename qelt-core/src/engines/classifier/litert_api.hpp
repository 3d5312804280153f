/*
 * Restates by hand the binary interface of a library that is opened at run time, so no compiler or
 * linker checks these declarations against it. Argument types, argument order and record layouts
 * must match the library exactly, or calls corrupt memory without a build error. The signatures
 * imply an order of use: environment, model, subgraph and its tensors, then options and compiled
 * model, then buffers that are locked, filled and run. LitertFunctions holds one pointer for each
 * signature.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The LiteRT runtime's C interface as the agent uses it: opaque handles, status codes and
// the few plain records passed by value. Only these declarations are relied upon; the
// runtime library itself is opened at run time (litert.hpp).
extern "C" {

typedef int LiteRtStatus;  // 0 is success
// The handles point to structs that are not defined here, so they can be passed around but not
// looked into. Distinct struct names let the compiler reject a model passed where a subgraph is
// expected.
typedef struct LiteRtEnvironmentT* LiteRtEnvironment;
typedef struct LiteRtModelT* LiteRtModel;
typedef struct LiteRtSubgraphT* LiteRtSubgraph;
typedef struct LiteRtTensorT* LiteRtTensor;
typedef struct LiteRtOptionsT* LiteRtOptions;
typedef struct LiteRtCompiledModelT* LiteRtCompiledModel;
typedef struct LiteRtTensorBufferRequirementsT* LiteRtTensorBufferRequirements;
typedef struct LiteRtTensorBufferT* LiteRtTensorBuffer;
// Unlike the handles above, this names the struct itself and not a pointer to it. Being
// incomplete, it can be used here just through a pointer.
typedef struct LiteRtEnvOptionT LiteRtEnvOption;

typedef std::size_t LiteRtParamIndex;
typedef int LiteRtElementType;          // 1 float32, 3 uint8, 9 int8, others unsupported here
typedef int LiteRtQuantizationTypeId;   // 1 per-tensor
typedef int LiteRtTensorBufferType;
typedef int LiteRtHwAcceleratorSet;     // 1 the CPU
typedef int LiteRtTensorBufferLockMode; // 0 read, 1 write

// This sets the length of both arrays in LiteRtLayout; another value would move strides and change
// the size of every record that contains the layout.
#define QELT_LITERT_MAX_RANK 8

// The rank is the low 7 bits of the first word; the dimensions are signed, -1 dynamic.
typedef struct {
    // Mask before use: 0x84 & 0x7F gives rank 4. Seven bits can express up to 127 while the arrays
    // hold 8 entries, so a rank must be bounded before it serves as a loop limit.
    std::uint32_t rank_and_flags;
    // Test for negative values before widening to unsigned, as -1 would turn into a huge size.
    std::int32_t dimensions[QELT_LITERT_MAX_RANK];
    std::uint32_t strides[QELT_LITERT_MAX_RANK];
} LiteRtLayout;

// With a 4-byte int this takes 72 bytes: 4 for the type and 68 for the layout (4 + 32 + 32).
typedef struct {
    LiteRtElementType element_type;
    LiteRtLayout layout;
} LiteRtRankedTensorType;

typedef struct {
    float scale;
    // The 64-bit field normally starts at offset 8, leaving 4 bytes of padding after scale.
    std::int64_t zero_point;
} LiteRtQuantizationPerTensor;

typedef const char* (*LiteRtGetStatusStringFn)(LiteRtStatus);
// The int is the number of options in the array that follows. As in the other creating calls, the
// new handle comes back through the last argument and the return value is just the status.
typedef LiteRtStatus (*LiteRtCreateEnvironmentFn)(int, const LiteRtEnvOption*, LiteRtEnvironment*);
// The destroy functions return nothing, so a failed teardown cannot be detected through them.
typedef void (*LiteRtDestroyEnvironmentFn)(LiteRtEnvironment);
typedef LiteRtStatus (*LiteRtCreateModelFromFileFn)(LiteRtEnvironment, const char*, LiteRtModel*);
typedef void (*LiteRtDestroyModelFn)(LiteRtModel);
typedef LiteRtStatus (*LiteRtGetMainModelSubgraphIndexFn)(LiteRtModel, LiteRtParamIndex*);
// Takes the index delivered by the call above; the resulting subgraph is what the input and output
// lookups need.
typedef LiteRtStatus (*LiteRtGetModelSubgraphFn)(LiteRtModel, LiteRtParamIndex, LiteRtSubgraph*);
typedef LiteRtStatus (*LiteRtGetSubgraphInputFn)(LiteRtSubgraph, LiteRtParamIndex, LiteRtTensor*);
typedef LiteRtStatus (*LiteRtGetSubgraphOutputFn)(LiteRtSubgraph, LiteRtParamIndex, LiteRtTensor*);
typedef LiteRtStatus (*LiteRtGetRankedTensorTypeFn)(LiteRtTensor, LiteRtRankedTensorType*);
typedef LiteRtStatus (*LiteRtGetQuantizationTypeIdFn)(LiteRtTensor, LiteRtQuantizationTypeId*);
// Meaningful for a tensor whose quantization type id is 1, so the id has to be asked first.
typedef LiteRtStatus (*LiteRtGetPerTensorQuantizationFn)(LiteRtTensor, LiteRtQuantizationPerTensor*);
typedef LiteRtStatus (*LiteRtCreateOptionsFn)(LiteRtOptions*);
typedef void (*LiteRtDestroyOptionsFn)(LiteRtOptions);
// Options are set before compiling, since LiteRtCreateCompiledModelFn takes them as an argument.
typedef LiteRtStatus (*LiteRtSetOptionsHardwareAcceleratorsFn)(LiteRtOptions, LiteRtHwAcceleratorSet);
typedef LiteRtStatus (*LiteRtCreateCompiledModelFn)(LiteRtEnvironment, LiteRtModel, LiteRtOptions, LiteRtCompiledModel*);
typedef void (*LiteRtDestroyCompiledModelFn)(LiteRtCompiledModel);
// The two indexes are the signature and then the input within it. They share one type, so the
// compiler cannot catch a swap.
typedef LiteRtStatus (*LiteRtGetCompiledModelInputBufferRequirementsFn)(LiteRtCompiledModel, LiteRtParamIndex,
                                                                       LiteRtParamIndex, LiteRtTensorBufferRequirements*);
typedef LiteRtStatus (*LiteRtGetCompiledModelOutputBufferRequirementsFn)(LiteRtCompiledModel, LiteRtParamIndex,
                                                                        LiteRtParamIndex, LiteRtTensorBufferRequirements*);
typedef LiteRtStatus (*LiteRtGetTensorBufferRequirementsBufferSizeFn)(LiteRtTensorBufferRequirements, std::size_t*);
typedef LiteRtStatus (*LiteRtGetTensorBufferRequirementsSupportedTensorBufferTypeFn)(LiteRtTensorBufferRequirements, int,
                                                                                    LiteRtTensorBufferType*);
// The buffer type and the byte size come from the requirements queries above, the tensor type from
// the tensor itself.
typedef LiteRtStatus (*LiteRtCreateManagedTensorBufferFn)(LiteRtEnvironment, LiteRtTensorBufferType,
                                                          const LiteRtRankedTensorType*, std::size_t, LiteRtTensorBuffer*);
typedef void (*LiteRtDestroyTensorBufferFn)(LiteRtTensorBuffer);
// The void** receives the address of the buffer's memory, usable until the matching unlock. Each
// successful lock needs one, before the buffer goes to a run.
typedef LiteRtStatus (*LiteRtLockTensorBufferFn)(LiteRtTensorBuffer, void**, LiteRtTensorBufferLockMode);
typedef LiteRtStatus (*LiteRtUnlockTensorBufferFn)(LiteRtTensorBuffer);
// Each array is preceded by its length: signature index, input count, inputs, output count,
// outputs.
typedef LiteRtStatus (*LiteRtRunCompiledModelFn)(LiteRtCompiledModel, LiteRtParamIndex, std::size_t, LiteRtTensorBuffer*,
                                                 std::size_t, LiteRtTensorBuffer*);

}  // extern "C"

namespace qelt_core::engines::classifier {

// The functions resolved from the library, in the order they are looked up.
struct LitertFunctions {
    // May stay null, so test it before calling; litert_status_text accepts a null one.
    LiteRtGetStatusStringFn get_status_string = nullptr;  // optional
    // These pointers lead into the loaded library and do not keep it open. A copy of the struct is
    // usable just as long as the library is, which is why LitertRuntime stores both together.
    LiteRtCreateEnvironmentFn create_environment = nullptr;
    LiteRtDestroyEnvironmentFn destroy_environment = nullptr;
    LiteRtCreateModelFromFileFn create_model_from_file = nullptr;
    LiteRtDestroyModelFn destroy_model = nullptr;
    LiteRtGetMainModelSubgraphIndexFn get_main_model_subgraph_index = nullptr;
    LiteRtGetModelSubgraphFn get_model_subgraph = nullptr;
    // Subgraphs, tensors and buffer requirements have no destroy function in this table, unlike
    // environments, models, options, compiled models and tensor buffers, which each pair a create
    // with a destroy.
    LiteRtGetSubgraphInputFn get_subgraph_input = nullptr;
    LiteRtGetSubgraphOutputFn get_subgraph_output = nullptr;
    LiteRtGetRankedTensorTypeFn get_ranked_tensor_type = nullptr;
    LiteRtGetQuantizationTypeIdFn get_quantization_type_id = nullptr;
    LiteRtGetPerTensorQuantizationFn get_per_tensor_quantization = nullptr;
    LiteRtCreateOptionsFn create_options = nullptr;
    LiteRtDestroyOptionsFn destroy_options = nullptr;
    LiteRtSetOptionsHardwareAcceleratorsFn set_options_hardware_accelerators = nullptr;
    LiteRtCreateCompiledModelFn create_compiled_model = nullptr;
    LiteRtDestroyCompiledModelFn destroy_compiled_model = nullptr;
    LiteRtGetCompiledModelInputBufferRequirementsFn get_compiled_model_input_buffer_requirements = nullptr;
    LiteRtGetCompiledModelOutputBufferRequirementsFn get_compiled_model_output_buffer_requirements = nullptr;
    LiteRtGetTensorBufferRequirementsBufferSizeFn get_tensor_buffer_requirements_buffer_size = nullptr;
    LiteRtGetTensorBufferRequirementsSupportedTensorBufferTypeFn get_tensor_buffer_requirements_supported_type = nullptr;
    LiteRtCreateManagedTensorBufferFn create_managed_tensor_buffer = nullptr;
    LiteRtDestroyTensorBufferFn destroy_tensor_buffer = nullptr;
    LiteRtLockTensorBufferFn lock_tensor_buffer = nullptr;
    LiteRtUnlockTensorBufferFn unlock_tensor_buffer = nullptr;
    LiteRtRunCompiledModelFn run_compiled_model = nullptr;
};

}  // namespace qelt_core::engines::classifier
