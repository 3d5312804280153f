/*
 * Loads the LiteRT library at run time, fills a table with the addresses of its C functions and
 * creates an environment through that table. start_litert runs bind_litert_library under the
 * output capture, and library, table and environment then live together in one shared
 * LitertRuntime. Other code calls LiteRT through that table and passes each status code to check,
 * which turns it into an error naming the step. The runtime's destructor destroys the environment,
 * again under the capture.
 */
#include "engines/classifier/litert.hpp"

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/utf8.hpp"

namespace qelt_core::engines::classifier {
namespace {

// A required function: its exact exported name and its slot in the table.
struct RequiredFunction {
    const char* name;
    void (*store)(LitertFunctions&, void*);
};

// The slot is a template argument, so each one gets its own function with the same plain
// signature. That lets slots of different function pointer types share one array. The address is
// cast to the slot's declared type unchecked, so that type must match the library's C signature.
template <auto Member>
void store_function(LitertFunctions& table, void* address) {
    using Fn = std::remove_reference_t<decltype(table.*Member)>;
    table.*Member = reinterpret_cast<Fn>(address);
}

// The exported name and the slot are written side by side because nothing else ties them together:
// a swapped pair would still compile and would call the wrong function.
#define QELT_LITERT_FUNCTION(symbol, member) RequiredFunction{#symbol, &store_function<&LitertFunctions::member>}

// Functions 2 to 26, in the order they are resolved.
const RequiredFunction kRequired[] = {
    QELT_LITERT_FUNCTION(LiteRtCreateEnvironment, create_environment),
    QELT_LITERT_FUNCTION(LiteRtDestroyEnvironment, destroy_environment),
    QELT_LITERT_FUNCTION(LiteRtCreateModelFromFile, create_model_from_file),
    QELT_LITERT_FUNCTION(LiteRtDestroyModel, destroy_model),
    QELT_LITERT_FUNCTION(LiteRtGetMainModelSubgraphIndex, get_main_model_subgraph_index),
    QELT_LITERT_FUNCTION(LiteRtGetModelSubgraph, get_model_subgraph),
    QELT_LITERT_FUNCTION(LiteRtGetSubgraphInput, get_subgraph_input),
    QELT_LITERT_FUNCTION(LiteRtGetSubgraphOutput, get_subgraph_output),
    QELT_LITERT_FUNCTION(LiteRtGetRankedTensorType, get_ranked_tensor_type),
    QELT_LITERT_FUNCTION(LiteRtGetQuantizationTypeId, get_quantization_type_id),
    QELT_LITERT_FUNCTION(LiteRtGetPerTensorQuantization, get_per_tensor_quantization),
    QELT_LITERT_FUNCTION(LiteRtCreateOptions, create_options),
    QELT_LITERT_FUNCTION(LiteRtDestroyOptions, destroy_options),
    QELT_LITERT_FUNCTION(LiteRtSetOptionsHardwareAccelerators, set_options_hardware_accelerators),
    QELT_LITERT_FUNCTION(LiteRtCreateCompiledModel, create_compiled_model),
    QELT_LITERT_FUNCTION(LiteRtDestroyCompiledModel, destroy_compiled_model),
    QELT_LITERT_FUNCTION(LiteRtGetCompiledModelInputBufferRequirements, get_compiled_model_input_buffer_requirements),
    QELT_LITERT_FUNCTION(LiteRtGetCompiledModelOutputBufferRequirements, get_compiled_model_output_buffer_requirements),
    QELT_LITERT_FUNCTION(LiteRtGetTensorBufferRequirementsBufferSize, get_tensor_buffer_requirements_buffer_size),
    QELT_LITERT_FUNCTION(LiteRtGetTensorBufferRequirementsSupportedTensorBufferType,
                         get_tensor_buffer_requirements_supported_type),
    QELT_LITERT_FUNCTION(LiteRtCreateManagedTensorBuffer, create_managed_tensor_buffer),
    QELT_LITERT_FUNCTION(LiteRtDestroyTensorBuffer, destroy_tensor_buffer),
    QELT_LITERT_FUNCTION(LiteRtLockTensorBuffer, lock_tensor_buffer),
    QELT_LITERT_FUNCTION(LiteRtUnlockTensorBuffer, unlock_tensor_buffer),
    QELT_LITERT_FUNCTION(LiteRtRunCompiledModel, run_compiled_model),
};

#undef QELT_LITERT_FUNCTION

}  // namespace

// Falls back to the number, as in "status 3", both when the library has no status function and
// when that function returns null for the code.
std::string litert_status_text(LiteRtGetStatusStringFn get_status_string, LiteRtStatus status) {
    if (get_status_string) {
        if (const char* text = get_status_string(status)) return utf8_lossy(text);
    }
    return fmt::format("status {}", static_cast<unsigned>(status));
}

// Status 0 is success. Without a status function, check("run", 3) gives the error "LiteRT run:
// status 3".
Status LitertRuntime::check(std::string_view step, LiteRtStatus status) const {
    if (status == 0) return {};
    return fail(CoreError::message(fmt::format("LiteRT {}: {}", step, litert_status_text(functions_.get_status_string, status))));
}

LitertRuntime::~LitertRuntime() {
    // Stopping reports nothing: what the library prints is logged by the capture.
    const LiteRtDestroyEnvironmentFn destroy = functions_.destroy_environment;
    // This body runs before the members are destroyed, so the pointer is called while the runtime
    // still holds all it was built with.
    LiteRtEnvironment environment = environment_;
    capture_litert_output("stop LiteRT", [&]() -> Status {
        if (destroy && environment) destroy(environment);
        return {};
    });
}

Result<SharedRuntime> bind_litert_library(const std::filesystem::path& library_path) {
    // The converted text serves the error message; the library is opened with the path's own
    // bytes.
    const std::string path_text = utf8_lossy(library_path.string());
    auto library = system::SharedLibrary::open_lazy(library_path.string());
    if (!library) return fail(CoreError::message(fmt::format("load LiteRT from {}: {}", path_text, library.error().text())));

    LitertFunctions table;
    // The one lookup that may fail without ending the bind, as litert_status_text can do without
    // the function.
    if (auto found = library->lookup("LiteRtGetStatusString")) {
        table.get_status_string = reinterpret_cast<LiteRtGetStatusStringFn>(*found);
    }
    // The first missing function ends the bind, so no function of the table is called before all
    // the required ones are stored.
    for (const RequiredFunction& function : kRequired) {
        auto found = library->lookup(function.name);
        if (!found) {
            return fail(CoreError::message(
                fmt::format("LiteRT is missing {} ({}); unsupported version?", function.name, found.error())));
        }
        function.store(table, *found);
    }

    LiteRtEnvironment environment = nullptr;
    const LiteRtStatus created = table.create_environment(0, nullptr, &environment);
    if (created != 0) {
        return fail(CoreError::message(
            fmt::format("LiteRT create environment: {}", litert_status_text(table.get_status_string, created))));
    }
    // The table's addresses are valid while the library stays loaded, so the library moves into
    // the runtime with them.
    return std::make_shared<LitertRuntime>(std::move(*library), table, environment);
}

Result<SharedRuntime> start_litert(const std::filesystem::path& library) {
    // The captured step can return no more than a Status, so the runtime leaves it through this
    // variable, which needs some value before the step has run.
    Result<SharedRuntime> started = fail(CoreError::message("LiteRT start did not run"));
    const Status captured = capture_litert_output("start LiteRT", [&]() -> Status {
        started = bind_litert_library(library);
        if (!started) return fail(started.error());
        return {};
    });
    // This error is preferred to the one in started because the capture may have added the
    // library's own output to it.
    if (!captured) return fail(captured.error());
    return started;
}

}  // namespace qelt_core::engines::classifier
