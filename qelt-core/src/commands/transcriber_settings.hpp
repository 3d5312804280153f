#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "desired/records.hpp"
#include "foundation/error.hpp"

// What a transcriber's engine settings may hold before it is deployed. whisper-server takes
// them only as command-line flags and does not refuse them one by one: an unknown language
// ends it at once, no threads answers every transcription with an error, and counts past
// what an int holds abort it. So they are checked when the command arrives, before anything
// is downloaded.
namespace qelt_core::commands {

// The most decoders whisper runs for one transcription; a beam of more is refused there.
inline constexpr std::uint32_t kWhisperMaxBeam = 8;

// A language whisper knows: one of its codes ("en", "yue"), one of its names as it writes them
// ("english", "haitian creole"), or "auto" for detection. Exact: "English" and "en-US" are not.
bool whisper_knows_language(std::string_view language);

// Every language whisper knows as (code, name), in whisper's own order.
struct WhisperLanguage {
    std::string_view code;
    std::string_view name;
};
std::span<const WhisperLanguage> whisper_languages();

// For a transcriber: the language is one whisper knows, the threads are 1 to this machine's
// cores, the beam size is 1 to kWhisperMaxBeam. Other kinds pass. A refusal is
// InvalidCommand naming the setting, its value and what it may be.
Status check_transcriber_settings(const desired::Pipeline& config);

}  // namespace qelt_core::commands
