/*
 * Checks a transcriber's language, thread count and beam size against what whisper and this
 * machine accept. The checks run in that order and the first failure is returned, so a command
 * with several bad settings names one at a time. A setting that is not given passes. The language
 * check and the public list read the same constant table, so a language added there reaches both.
 */
#include "commands/transcriber_settings.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "foundation/log.hpp"

namespace qelt_core::commands {
namespace {

// The size is written out, so it must change with the rows: a row too many does not compile, while
// a row removed without lowering 100 leaves an empty code and name, and the empty string would
// then count as a known language. Matching is by these exact spellings; Javanese is "jw" here, so
// "jv" is refused.
constexpr std::array<WhisperLanguage, 100> kLanguages = {{
    {"en", "english"},    {"zh", "chinese"},     {"de", "german"},        {"es", "spanish"},
    {"ru", "russian"},    {"ko", "korean"},      {"fr", "french"},        {"ja", "japanese"},
    {"pt", "portuguese"}, {"tr", "turkish"},     {"pl", "polish"},        {"ca", "catalan"},
    {"nl", "dutch"},      {"ar", "arabic"},      {"sv", "swedish"},       {"it", "italian"},
    {"id", "indonesian"}, {"hi", "hindi"},       {"fi", "finnish"},       {"vi", "vietnamese"},
    {"he", "hebrew"},     {"uk", "ukrainian"},   {"el", "greek"},         {"ms", "malay"},
    {"cs", "czech"},      {"ro", "romanian"},    {"da", "danish"},        {"hu", "hungarian"},
    {"ta", "tamil"},      {"no", "norwegian"},   {"th", "thai"},          {"ur", "urdu"},
    {"hr", "croatian"},   {"bg", "bulgarian"},   {"lt", "lithuanian"},    {"la", "latin"},
    {"mi", "maori"},      {"ml", "malayalam"},   {"cy", "welsh"},         {"sk", "slovak"},
    {"te", "telugu"},     {"fa", "persian"},     {"lv", "latvian"},       {"bn", "bengali"},
    {"sr", "serbian"},    {"az", "azerbaijani"}, {"sl", "slovenian"},     {"kn", "kannada"},
    {"et", "estonian"},   {"mk", "macedonian"},  {"br", "breton"},        {"eu", "basque"},
    {"is", "icelandic"},  {"hy", "armenian"},    {"ne", "nepali"},        {"mn", "mongolian"},
    {"bs", "bosnian"},    {"kk", "kazakh"},      {"sq", "albanian"},      {"sw", "swahili"},
    {"gl", "galician"},   {"mr", "marathi"},     {"pa", "punjabi"},       {"si", "sinhala"},
    {"km", "khmer"},      {"sn", "shona"},       {"yo", "yoruba"},        {"so", "somali"},
    {"af", "afrikaans"},  {"oc", "occitan"},     {"ka", "georgian"},      {"be", "belarusian"},
    {"tg", "tajik"},      {"sd", "sindhi"},      {"gu", "gujarati"},      {"am", "amharic"},
    {"yi", "yiddish"},    {"lo", "lao"},         {"uz", "uzbek"},         {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},  {"tk", "turkmen"},       {"nn", "nynorsk"},
    {"mt", "maltese"},    {"sa", "sanskrit"},    {"lb", "luxembourgish"}, {"my", "myanmar"},
    {"bo", "tibetan"},    {"tl", "tagalog"},     {"mg", "malagasy"},      {"as", "assamese"},
    {"tt", "tatar"},      {"haw", "hawaiian"},   {"ln", "lingala"},       {"ha", "hausa"},
    {"ba", "bashkir"},    {"jw", "javanese"},    {"su", "sundanese"},     {"yue", "cantonese"},
}};

CoreError refused(std::string text) { return CoreError::invalid_command(std::move(text)); }

// hardware_concurrency may return 0 when the count is unknown. Raising that to 1 keeps the range 1
// to cores from being empty, which would refuse every thread count.
std::uint32_t machine_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// The span points into the constant table, so it stays valid for the whole run of the program.
std::span<const WhisperLanguage> whisper_languages() { return kLanguages; }

bool whisper_knows_language(std::string_view language) {
    // "auto" is not a row of the table, so whisper_languages() does not list it and it has to be
    // accepted here.
    if (language == "auto") return true;
    return std::any_of(kLanguages.begin(), kLanguages.end(),
                       [&](const WhisperLanguage& l) { return l.code == language || l.name == language; });
}

Status check_transcriber_settings(const desired::Pipeline& config) {
    // get_if gives null when the pipeline holds another kind, and such a pipeline has nothing to
    // check.
    const auto* transcriber = std::get_if<desired::AudioTranscriber>(&config);
    if (!transcriber) return {};
    const desired::SttEngine& engine = transcriber->engine;
    if (engine.language && !whisper_knows_language(*engine.language)) {
        return fail(refused(fmt::format(
            "engine.language {} is not a language whisper knows: give one of its codes (\"en\"), its name in lower "
            "case (\"english\") or \"auto\"",
            log::debug_quoted(*engine.language))));
    }
    // Both ends are allowed: with 8 cores, 1 and 8 pass while 0 and 9 are refused. The count is
    // taken once, so the test and the message agree on it.
    if (const std::uint32_t cores = machine_cores(); engine.n_threads && (*engine.n_threads < 1 || *engine.n_threads > cores)) {
        return fail(refused(fmt::format("engine.n_threads {} is outside 1 to {}, the cores of this machine",
                                        *engine.n_threads, cores)));
    }
    // With the limit of 8, a beam of 8 passes and 0 or 9 is refused.
    if (engine.beam_size && (*engine.beam_size < 1 || *engine.beam_size > kWhisperMaxBeam)) {
        return fail(refused(fmt::format("engine.beam_size {} is outside whisper's range of 1 to {}", *engine.beam_size,
                                        kWhisperMaxBeam)));
    }
    return {};
}

}  // namespace qelt_core::commands
