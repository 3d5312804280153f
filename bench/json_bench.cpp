// Reads and writes a status-like document of about 1 MiB with the agent's JSON engine (into a
// declared record and into a parsed value) and, in the same run, with RapidJSON (its DOM:
// Document::Parse and Document::Accept), simdjson (its DOM parser, reused from one read to the
// next as it is meant to be) and nlohmann::json; then a bus command of about 350 bytes, read
// into a value, and decoded into its command both ways the agent can (through the value, and
// straight from the bytes) against RapidJSON's parse plus typed extraction into the same
// command. It prints the ratios: anchor time / our time, above 1 means ours is faster; with
// --benchmark_repetitions (and --benchmark_enable_random_interleaving, which spreads a busy
// machine's slow spells over every contender alike) each time is the best of the repetitions.
// RapidJSON and simdjson are bench dependencies (QELT_BENCH=1 scripts/install-deps); without
// them their figures are left out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(QELT_BENCH_RAPIDJSON)
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif
#if defined(QELT_BENCH_SIMDJSON)
#include <simdjson.h>
#endif

#include "commands/command_decode.hpp"
#include "json/json.hpp"

namespace bench_records {

namespace json = qelt_core::json;
using json::defaulted;
using json::optional;
using json::required;

// The four phases and their JSON spellings are paired in the declaration below. That declaration
// sits in the same namespace as the type, so an unqualified call taking json::Tag<Phase> can find
// it by argument-dependent lookup. The other types here are arranged the same way.
enum class Phase { NeedsSetup, Idle, Deploying, Serving };
constexpr auto json_declare(json::Tag<Phase>) {
    return json::unit_enum<Phase>("AgentPhase", {{Phase::NeedsSetup, "needs_setup"},
                                                 {Phase::Idle, "idle"},
                                                 {Phase::Deploying, "deploying"},
                                                 {Phase::Serving, "serving"}});
}

// make_status fills this by position as {kind, running, models, contexts}, so reordering the
// members changes what that initialiser means. GpuView, Problem, Failing, Progress and Metrics are
// also filled by position.
struct EngineHealth {
    std::string kind;
    bool running = false;
    std::vector<std::string> models;
    std::map<std::string, std::uint32_t> contexts;
};
constexpr auto json_declare(json::Tag<EngineHealth>) {
    // Each member is tied to its JSON key by a member pointer. contexts alone is defaulted and
    // dropped from the output when empty; make_status gives each engine 20 entries, so the key
    // does appear in the benchmark document.
    return json::record<EngineHealth>("EngineHealth", required("kind", &EngineHealth::kind),
                                      required("running", &EngineHealth::running),
                                      required("models", &EngineHealth::models),
                                      defaulted("contexts", &EngineHealth::contexts).left_out_when_empty());
}

// The counters are 64 bits wide because the totals used here pass the 32-bit limit: make_status
// sets bytes_total to 4,500,000,000, above 4,294,967,295.
struct Progress {
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::optional<std::uint64_t> bytes_per_sec;
    std::optional<std::uint64_t> eta_secs;
};
constexpr auto json_declare(json::Tag<Progress>) {
    return json::record<Progress>("ProgressView", required("bytes_done", &Progress::bytes_done),
                                  required("bytes_total", &Progress::bytes_total),
                                  optional("bytes_per_sec", &Progress::bytes_per_sec).left_out_when_none(),
                                  optional("eta_secs", &Progress::eta_secs).left_out_when_none());
}

// Most of the document consists of these records. The optional fields are filled on different
// cycles of the model index, so readers and writers meet many combinations of present and absent
// members instead of one repeated shape.
struct ModelView {
    std::string pipeline_id;
    std::string model_name;
    std::string kind;
    bool installed = false;
    bool serving = false;
    std::optional<std::string> alias;
    std::optional<std::uint16_t> port;
    std::optional<bool> inference;
    std::optional<Progress> progress;
    std::optional<std::uint32_t> context;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::uint64_t> retry_at;
};
constexpr auto json_declare(json::Tag<ModelView>) {
    // Only context, size_bytes, state and retry_at carry left_out_when_none. The set of keys
    // therefore varies from one model to the next, and a reader cannot count on a fixed member
    // sequence.
    return json::record<ModelView>(
        "ModelView", required("pipeline_id", &ModelView::pipeline_id), required("model_name", &ModelView::model_name),
        required("kind", &ModelView::kind), required("installed", &ModelView::installed),
        required("serving", &ModelView::serving), optional("alias", &ModelView::alias),
        optional("port", &ModelView::port), optional("inference", &ModelView::inference),
        optional("progress", &ModelView::progress), optional("context", &ModelView::context).left_out_when_none(),
        optional("size_bytes", &ModelView::size_bytes).left_out_when_none(),
        optional("state", &ModelView::state).left_out_when_none(), optional("error", &ModelView::error),
        optional("retry_at", &ModelView::retry_at).left_out_when_none());
}

struct GpuView {
    std::string name;
    std::string vendor;
    std::uint64_t memory_mb = 0;
    float utilisation = 0;
};
constexpr auto json_declare(json::Tag<GpuView>) {
    return json::record<GpuView>("GpuView", required("name", &GpuView::name), required("vendor", &GpuView::vendor),
                                 required("memory_mb", &GpuView::memory_mb),
                                 required("utilisation", &GpuView::utilisation));
}

enum class Severity { Warning, Error };
constexpr auto json_declare(json::Tag<Severity>) {
    return json::unit_enum<Severity>("Severity", {{Severity::Warning, "warning"}, {Severity::Error, "error"}});
}

struct Problem {
    std::uint64_t at = 0;
    Severity severity = Severity::Warning;
    std::string message;
    std::uint32_t count = 0;
};
constexpr auto json_declare(json::Tag<Problem>) {
    return json::record<Problem>("Problem", required("at", &Problem::at), required("severity", &Problem::severity),
                                 required("message", &Problem::message), required("count", &Problem::count));
}

struct Health {
    std::string verdict;
    std::vector<std::string> conditions;
    std::vector<Problem> recent;
};
constexpr auto json_declare(json::Tag<Health>) {
    return json::record<Health>("Health", required("verdict", &Health::verdict),
                                required("conditions", &Health::conditions), required("recent", &Health::recent));
}

// destination is kept as a generic json::Value, so reading a Status into its declared record still
// includes building a small value tree for each of these entries.
struct Failing {
    json::Value destination;
    std::uint32_t failures = 0;
    std::string last_error;
    std::optional<std::uint64_t> since;
};
constexpr auto json_declare(json::Tag<Failing>) {
    return json::record<Failing>("FailingDestination", required("destination", &Failing::destination),
                                 required("failures", &Failing::failures), required("last_error", &Failing::last_error),
                                 optional("since", &Failing::since).left_out_when_none());
}

// Mixes float and double on purpose of coverage: number reading and writing is exercised at both
// precisions within one record.
struct Metrics {
    double timestamp = 0;
    float cpu_usage = 0;
    float ram_usage = 0;
    double ram_headroom_gb = 0;
    double ttft_ms = 0;
};
constexpr auto json_declare(json::Tag<Metrics>) {
    return json::record<Metrics>("Metrics", required("timestamp", &Metrics::timestamp),
                                 required("cpu_usage", &Metrics::cpu_usage), required("ram_usage", &Metrics::ram_usage),
                                 required("ram_headroom_gb", &Metrics::ram_headroom_gb),
                                 required("ttft_ms", &Metrics::ttft_ms));
}

// Root of the benchmark document. The models and samples vectors grow until the text reaches its
// target size; everything else has a fixed number of entries.
struct Status {
    std::string version;
    std::string edition;
    Phase phase = Phase::Idle;
    std::vector<EngineHealth> engines;
    std::vector<ModelView> models;
    std::vector<GpuView> gpus;
    Health health;
    std::vector<Failing> failing_destinations;
    std::vector<Metrics> samples;
    std::optional<std::string> lan_api;
};
constexpr auto json_declare(json::Tag<Status>) {
    return json::record<Status>("StatusSnapshot", required("version", &Status::version),
                                required("edition", &Status::edition), required("phase", &Status::phase),
                                required("engines", &Status::engines), required("models", &Status::models),
                                defaulted("gpus", &Status::gpus), required("health", &Status::health),
                                defaulted("failing_destinations", &Status::failing_destinations),
                                defaulted("samples", &Status::samples),
                                optional("lan_api", &Status::lan_api).left_out_when_none());
}

// Builds the same Status on each call, because all variation comes from loop indices and a
// generator with a fixed seed. The target is a lower bound on the compact text: models and samples
// are added in whole batches, so the result can overshoot by up to one batch.
Status make_status(std::size_t target_bytes) {
    Status s;
    s.version = "2.0.0";
    s.edition = "headless";
    s.phase = Phase::Serving;
    s.lan_api = "http://192.168.1.20:8100/v1";
    std::uint32_t seed = 12345;
    // A linear congruential generator whose unsigned arithmetic wraps modulo 2^32. The low 8 bits
    // are dropped because they repeat with short periods, leaving a value from 0 to 16777215. The
    // first step turns 12345 into 3554416254, so the first draw is 13884438 and the first
    // pipeline_id is "pl-0-13884438".
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    for (int e = 0; e < 3; ++e) {
        EngineHealth h{e == 0 ? "llm" : e == 1 ? "stt" : "classifier", true, {}, {}};
        for (int m = 0; m < 20; ++m) {
            std::string name = "model-" + std::to_string(e) + "-" + std::to_string(m) + ".gguf";
            // The name is copied, not moved, because the next line still needs it as the map key.
            h.models.push_back(name);
            // Context sizes cycle through eight multiples of 4096: m = 0 gives 4096, m = 7 gives
            // 32768, and m = 8 starts again at 4096. The map orders its keys as text, so
            // "model-0-10.gguf" comes before "model-0-2.gguf".
            h.contexts[name] = 4096u * static_cast<std::uint32_t>(1 + m % 8);
        }
        s.engines.push_back(std::move(h));
    }
    for (int g = 0; g < 4; ++g) {
        // Produces names ending in 4060 to 4090, memory from 8192 to 20480 in steps of 4096, and
        // utilisation of 12.5, 25, 37.5 and 50, which a float holds exactly.
        s.gpus.push_back({"NVIDIA GeForce RTX 40" + std::to_string(60 + g * 10), "nvidia",
                          8192u + 4096u * static_cast<std::uint64_t>(g), 12.5f * static_cast<float>(g + 1)});
    }
    s.health.verdict = "warnings";
    for (int i = 0; i < 20; ++i) {
        // The quotes and the backslash must be escaped when written and unescaped when read, so
        // these strings exercise more than a plain copy of bytes.
        s.health.conditions.push_back("disk space below 10% on \"/home\" \\ check " + std::to_string(i));
        // Every third problem, starting with i = 0, is an Error and the others are Warnings, which
        // gives 7 errors among 20. The message adds newline, tab and carriage return escapes to
        // the quotes.
        s.health.recent.push_back({1700000000u + static_cast<std::uint64_t>(i) * 37, i % 3 ? Severity::Warning : Severity::Error,
                                   "download of \"model-" + std::to_string(i) +
                                       ".gguf\" failed:\n\tconnection reset by peer (os error 104)\r\n",
                                   static_cast<std::uint32_t>(i + 1)});
    }
    for (int f = 0; f < 10; ++f) {
        // The index is spliced between two raw strings: f = 3 gives "key_id":"k-3". Only that
        // digit varies, so the text is well-formed JSON on each pass and the result is
        // dereferenced directly.
        auto dest = json::parse_json(R"({"kind":"key","key_id":"k-)" + std::to_string(f) +
                                     R"(","provider":"openai","model":"gpt-4o-mini"})");
        s.failing_destinations.push_back({std::move(*dest), static_cast<std::uint32_t>(f), "upstream 502: bad gateway",
                                          1700000000u + static_cast<std::uint64_t>(f)});
    }
    // Runs on across batches, so the numbered names stay distinct and the modulo patterns below
    // continue without restarting every 50 models.
    std::size_t i = 0;
    // Each check serialises the whole status to measure it, which is why models are added 50 at a
    // time and not singly. This cost falls in building the document, not in a timed loop.
    while (json::to_compact_json(s).size() < target_bytes) {
        for (int batch = 0; batch < 50; ++batch, ++i) {
            ModelView m;
            // Draws from the generator happen in a fixed order: one here, three more when progress
            // is set, then four for the sample. Adding or moving a draw changes the later values
            // and so the document being measured.
            m.pipeline_id = "pl-" + std::to_string(i) + "-" + std::to_string(next());
            m.model_name = "Qwen2.5-7B-Instruct-Q4_K_M-" + std::to_string(i) + ".gguf";
            // Remainders 2 and 3 both fall to the last case, so half of the models are image
            // classifiers and a quarter go to each of the other kinds.
            m.kind = i % 4 == 0 ? "language_model" : i % 4 == 1 ? "audio_transcriber" : "image_classifier";
            m.installed = i % 3 != 0;
            m.serving = i % 2 == 0;
            // Only even indices have an alias and a port. The alias holds a non-ASCII character,
            // so string handling also meets multi-byte text; the port stays between 8200 and 8298.
            if (m.serving) {
                m.alias = "alias/é-" + std::to_string(i);
                m.port = static_cast<std::uint16_t>(8200 + i % 100);
            }
            // Covers the three states of an optional flag: i = 5 leaves it empty, i = 6 gives
            // false and i = 7 gives true. Both arms are spelled as std::optional<bool> so that the
            // conditional has a single type.
            m.inference = i % 5 == 0 ? std::optional<bool>() : std::optional<bool>(i % 2 == 1);
            // This is the same condition that leaves installed false above, so progress appears
            // exactly on the models that are not installed.
            if (i % 3 == 0) {
                // The ull factors widen the 24-bit draws before multiplying; 16777215 * 1000 would
                // not fit in 32 bits. A braced list is evaluated left to right, so the three draws
                // land in the same fields on every build.
                m.progress = Progress{next() * 1000ull, 4'500'000'000ull, next() * 100ull, next() % 3600};
            }
            m.context = i % 2 ? std::optional<std::uint32_t>(8192) : std::nullopt;
            // The base is already above the 32-bit range, so this number needs full 64-bit integer
            // handling.
            m.size_bytes = 4'683'073'536ull + i;
            m.state = i % 2 ? std::optional<std::string>("loaded") : std::nullopt;
            // error and retry_at share one condition, so they appear together, on indices 0, 7, 14
            // and so on.
            if (i % 7 == 0) m.error = "checksum mismatch for \"file\"\n(retrying)";
            if (i % 7 == 0) m.retry_at = 1700000300u + i;
            s.models.push_back(std::move(m));
            // The divisions give numbers with fractions, and dividing by 7 mostly gives doubles
            // without a short decimal form, which is costly work for number formatting and
            // parsing. The floats range from 0 to 99.99.
            Metrics sample{1700000000.123456 + static_cast<double>(i), static_cast<float>(next() % 10000) / 100.0f,
                           static_cast<float>(next() % 10000) / 100.0f, static_cast<double>(next() % 6400) / 100.0,
                           static_cast<double>(next() % 100000) / 7.0};
            s.samples.push_back(sample);
        }
    }
    return s;
}

}  // namespace bench_records

namespace {

const std::string& document() {
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so the returned reference stays valid. Benchmarks call this before their loops, which keeps
    // the generation out of the measured time.
    static const std::string text = qelt_core::json::to_compact_json(bench_records::make_status(1 << 20));
    return text;
}

const std::string& indented_document() {
    // Builds the status again from the same seed, so it holds the same data as document(). The
    // target size is checked on the compact form, so this text is longer than 1 MiB by its extra
    // whitespace.
    static const std::string text = qelt_core::json::to_indented_json(bench_records::make_status(1 << 20));
    return text;
}

// Times text to typed record. The result lives inside the loop body, so freeing it is part of each
// iteration, as it is in the other read benchmarks that return an owned result.
void BM_ReadRecord_Ours(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        auto s = qelt_core::json::from_json_text<bench_records::Status>(text);
        // Marks the run as failed but does not leave the loop by itself. RatioReporter skips
        // failed runs, so such a reading cannot enter a ratio.
        if (!s) state.SkipWithError(s.error().text().c_str());
        // Forces the result to be materialised; without it the compiler could discard work whose
        // outcome is unused.
        benchmark::DoNotOptimize(s);
    }
    // Iterations times input length lets the library print a throughput column. It has no part in
    // the ratios, which use time alone.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Reads the same text as BM_ReadRecord_Ours but into a generic value, so the two differ in the
// destination and not in the input.
void BM_ReadValue_Ours(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        auto v = qelt_core::json::parse_json(text);
        if (!v) state.SkipWithError(v.error().text().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Read_Nlohmann(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        // By default parse throws on malformed text, so there is no result to test here. This one
        // benchmark is the anchor for both the record and the value reads of compact text.
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompactRecord_Ours(benchmark::State& state) {
    // The record is read once before the loop, so only writing is timed.
    auto s = *qelt_core::json::from_json_text<bench_records::Status>(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = qelt_core::json::to_compact_json(s);
        // Write benchmarks count the bytes they produced, not those of document(), so throughput
        // remains right if a writer's output has a different length.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteCompactValue_Ours(benchmark::State& state) {
    auto v = *qelt_core::json::parse_json(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = qelt_core::json::to_compact_json(v);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteCompact_Nlohmann(benchmark::State& state) {
    auto v = nlohmann::json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Without an indent argument dump writes compact text, making this the anchor for the
        // record and the value writers alike.
        auto out = v.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteIndentedRecord_Ours(benchmark::State& state) {
    auto s = *qelt_core::json::from_json_text<bench_records::Status>(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = qelt_core::json::to_indented_json(s);
        // Indented output is longer than compact output for the same data, so its throughput
        // figure should not be set beside the compact one.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteIndented_Nlohmann(benchmark::State& state) {
    auto v = nlohmann::json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = v.dump(2);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Reads the same data as BM_ReadRecord_Ours from the indented text; the additional work is
// skipping the whitespace between tokens.
void BM_ReadIndentedRecord_Ours(benchmark::State& state) {
    const auto& text = indented_document();
    for (auto _ : state) {
        auto s = qelt_core::json::from_json_text<bench_records::Status>(text);
        if (!s) state.SkipWithError(s.error().text().c_str());
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadIndented_Nlohmann(benchmark::State& state) {
    const auto& text = indented_document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A DEPLOY_MODEL command as the control plane sends it.
const std::string& command_text() {
    // The adjacent raw strings join at compile time with no line breaks between them, so the
    // command is one compact line. extract_deploy accepts only "DEPLOY_MODEL" with a
    // "language_model" config, so changing either here makes the RapidJSON command benchmark fail.
    static const std::string text =
        R"({"id":"0b9f6c1e-3a47-4d2b-9a8e-5f1c2d3e4b5a","type":"DEPLOY_MODEL","pipeline_id":"pl-llm-7",)"
        R"("model_name":"Qwen2.5-7B-Instruct-Q4_K_M.gguf","config":{"kind":"language_model","pipeline_id":"pl-llm-7",)"
        R"("model_name":"Qwen2.5-7B-Instruct-Q4_K_M.gguf","engine":{"n_ctx":8192,"n_gpu_layers":99},)"
        R"("serving":{"alias":"qwen-7b","origins":["https://app.example"]}}})";
    return text;
}

// On a short message the fixed cost of a call, such as setup and small allocations, weighs far
// more than on the large document, so this is measured separately.
void BM_ReadSmallValue_Ours(benchmark::State& state) {
    const auto& text = command_text();
    for (auto _ : state) {
        auto v = qelt_core::json::parse_json(text);
        if (!v) state.SkipWithError(v.error().text().c_str());
        benchmark::DoNotOptimize(v);
    }
}

// Times both stages in each iteration: text to value, then value to command. Set against
// BM_ReadSmallValue_Ours, which stops after the first stage, it shows what decoding adds.
void BM_Command_OursThroughValue(benchmark::State& state) {
    const auto& text = command_text();
    for (auto _ : state) {
        auto v = qelt_core::json::parse_json(text);
        auto decoded = qelt_core::commands::control_command_decode(*v);
        if (!decoded.command) state.SkipWithError(decoded.command.error().text().c_str());
        benchmark::DoNotOptimize(decoded);
    }
}

void BM_Command_OursStraight(benchmark::State& state) {
    const auto& text = command_text();
    for (auto _ : state) {
        // Takes the text itself, so this loop has no separate parse step; the result has to
        // convert to true for the run to count.
        auto decoded = qelt_core::commands::control_command_decode_text(text);
        if (!decoded) state.SkipWithError("the command did not decode straight from its bytes");
        benchmark::DoNotOptimize(decoded);
    }
}

#if defined(QELT_BENCH_RAPIDJSON)
void BM_ReadValue_RapidJson(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) {
        // A new Document per iteration means its allocator starts empty and is freed each time, so
        // memory costs are included in the figure.
        rapidjson::Document d;
        // Parsing from a pointer and length leaves the source untouched, which matters because the
        // text is shared with the other benchmarks.
        d.Parse(text.data(), text.size());
        if (d.HasParseError()) state.SkipWithError("RapidJSON refused the document");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompactValue_RapidJson(benchmark::State& state) {
    rapidjson::Document d;
    d.Parse(document().data(), document().size());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The buffer is created anew each time, so its growth is timed, just as the string writers
        // pay for a fresh output string.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        bytes = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReadSmallValue_RapidJson(benchmark::State& state) {
    const auto& text = command_text();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(d);
    }
}

// The typed extraction a hand-written RapidJSON decoder would do for this command: every
// member looked up, checked for its type and copied into the same command record.
bool extract_deploy(const rapidjson::Value& v, qelt_core::commands::command::Deploy& out, std::string& id) {
    namespace desired = qelt_core::desired;
    // Returns false when the member is absent or not a string, leaving the target unchanged; an
    // "id" of 5 is refused. The explicit length keeps any embedded null characters.
    auto text = [](const rapidjson::Value& o, const char* key, std::string& into) {
        auto m = o.FindMember(key);
        if (m == o.MemberEnd() || !m->value.IsString()) return false;
        into.assign(m->value.GetString(), m->value.GetStringLength());
        return true;
    };
    // The object check must come first because FindMember requires an object. Fields are filled as
    // they are checked, so after a false return id and out may be partly written and should not be
    // used.
    if (!v.IsObject() || !text(v, "id", id)) return false;
    std::string type;
    if (!text(v, "type", type) || type != "DEPLOY_MODEL") return false;
    if (!text(v, "pipeline_id", out.pipeline_id) || !text(v, "model_name", out.model_name)) return false;
    auto config = v.FindMember("config");
    if (config == v.MemberEnd() || !config->value.IsObject()) return false;
    const auto& c = config->value;
    std::string kind;
    if (!text(c, "kind", kind) || kind != "language_model") return false;
    desired::LanguageModel model;
    if (!text(c, "pipeline_id", model.pipeline_id) || !text(c, "model_name", model.model_name)) return false;
    // The engine section is optional: if it is missing or not an object, the model keeps its
    // default engine settings. Likewise each number is taken only if it is an unsigned 32-bit
    // integer, so 8192 is stored while -1 or "8192" leaves the default.
    if (auto engine = c.FindMember("engine"); engine != c.MemberEnd() && engine->value.IsObject()) {
        if (auto n = engine->value.FindMember("n_ctx"); n != engine->value.MemberEnd() && n->value.IsUint()) {
            model.engine.n_ctx = n->value.GetUint();
        }
        if (auto n = engine->value.FindMember("n_gpu_layers"); n != engine->value.MemberEnd() && n->value.IsUint()) {
            model.engine.n_gpu_layers = n->value.GetUint();
        }
    }
    // serving may be absent, but once present as an object it must have a string alias. origins
    // may also be absent, yet a single non-string entry in it rejects the whole command.
    if (auto serving = c.FindMember("serving"); serving != c.MemberEnd() && serving->value.IsObject()) {
        desired::Serving s;
        if (!text(serving->value, "alias", s.alias)) return false;
        if (auto origins = serving->value.FindMember("origins");
            origins != serving->value.MemberEnd() && origins->value.IsArray()) {
            for (const auto& o : origins->value.GetArray()) {
                if (!o.IsString()) return false;
                s.origins.emplace_back(o.GetString(), o.GetStringLength());
            }
        }
        model.serving = std::move(s);
    }
    // Assigned last, so out.config changes only when every check has passed.
    out.config = desired::Pipeline(std::move(model));
    return true;
}

void BM_Command_RapidJson(benchmark::State& state) {
    const auto& text = command_text();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        qelt_core::commands::command::Deploy deploy;
        std::string id;
        // The parse error is tested first, so extraction never runs on a document that failed to
        // parse. The command and id are new in each iteration, which includes their string
        // allocations in the time.
        if (d.HasParseError() || !extract_deploy(d, deploy, id)) state.SkipWithError("extraction failed");
        benchmark::DoNotOptimize(deploy);
        benchmark::DoNotOptimize(id);
    }
}
#endif

#if defined(QELT_BENCH_SIMDJSON)
void BM_ReadValue_Simdjson(benchmark::State& state) {
    // simdjson may read a little past the end of its input, so the text is copied once, before
    // timing, into a buffer with the padding it needs. size() still reports the length without
    // that padding.
    const simdjson::padded_string text(document());
    // Kept outside the loop so its internal buffers are reused. The root element points into the
    // parser's memory and is valid only until the next parse, so nothing may hold one across
    // iterations.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(text).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson refused the document");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Stops at the parsed document and extracts no command. RatioReporter uses it as the anchor for
// our value read and also for our straight decode.
void BM_ReadSmallValue_Simdjson(benchmark::State& state) {
    const simdjson::padded_string text(command_text());
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(text).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson refused the command");
        benchmark::DoNotOptimize(root);
    }
}
#endif

// Registration uses the function's name as the benchmark name, and RatioReporter::Finalize looks
// results up by that same text. After a rename the strings there must follow, or the matching
// ratio line silently disappears.
BENCHMARK(BM_ReadSmallValue_Ours);
BENCHMARK(BM_Command_OursThroughValue);
BENCHMARK(BM_Command_OursStraight);
#if defined(QELT_BENCH_RAPIDJSON)
// The unit affects only how the console table shows times; the ratios are computed from the raw
// figures.
BENCHMARK(BM_ReadValue_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompactValue_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSmallValue_RapidJson);
BENCHMARK(BM_Command_RapidJson);
#endif
#if defined(QELT_BENCH_SIMDJSON)
BENCHMARK(BM_ReadValue_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSmallValue_Simdjson);
#endif
BENCHMARK(BM_ReadRecord_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadValue_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIndentedRecord_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIndented_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompactRecord_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompactValue_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndentedRecord_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndented_Nlohmann)->Unit(benchmark::kMillisecond);

// Collects the time per iteration of every run and prints the ratios to the anchor at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Gathers figures as each group of runs is reported, then hands the runs on so the usual table
    // is still printed.
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions, the best of them: on a shared machine a slow reading says more
        // about the neighbours than about the code.
        for (const auto& run : runs) {
            // Repetitions also yield aggregate rows such as mean and standard deviation, which are
            // not readings and must not compete for the best time. The zero test protects the
            // division below.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
            // The accumulated figure is wall time over all iterations: 0.5 s over 250 iterations
            // gives 0.002 s each.
            const double time = run.real_accumulated_time / static_cast<double>(run.iterations);
            // emplace stores the first reading and leaves an existing one alone, so the next line
            // lowers it when a repetition was faster: 2.1, 1.9 and 2.4 end as 1.9. The bare
            // function name is the key, so all repetitions share one entry.
            auto [at, fresh] = times_.emplace(run.run_name.function_name, time);
            if (!fresh && time < at->second) at->second = time;
        }
        // Receives the unfiltered runs, so failed and aggregate ones still appear in the table.
        ConsoleReporter::ReportRuns(runs);
    }
    // Runs after the last benchmark, when times_ is complete; the ratios need both sides of each
    // pair, whatever order they ran in.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nnlohmann::json time / our time (above 1: ours is faster), document %zu bytes\n",
                    document().size());
        ratio("read compact text into the record", "BM_Read_Nlohmann", "BM_ReadRecord_Ours");
        ratio("read compact text into a value", "BM_Read_Nlohmann", "BM_ReadValue_Ours");
        ratio("read indented text into the record", "BM_ReadIndented_Nlohmann", "BM_ReadIndentedRecord_Ours");
        ratio("write the record compact", "BM_WriteCompact_Nlohmann", "BM_WriteCompactRecord_Ours");
        ratio("write a value compact", "BM_WriteCompact_Nlohmann", "BM_WriteCompactValue_Ours");
        ratio("write the record indented", "BM_WriteIndented_Nlohmann", "BM_WriteIndentedRecord_Ours");
#if defined(QELT_BENCH_RAPIDJSON)
        std::printf("\nRapidJSON time / our time\n");
        // The anchor builds a generic document while ours fills the typed record, as RapidJSON has
        // no declared-record read in this benchmark.
        ratio("read compact text into the record", "BM_ReadValue_RapidJson", "BM_ReadRecord_Ours");
        ratio("read compact text into a value", "BM_ReadValue_RapidJson", "BM_ReadValue_Ours");
        ratio("write a value compact", "BM_WriteCompactValue_RapidJson", "BM_WriteCompactValue_Ours");
        ratio("write the record compact", "BM_WriteCompactValue_RapidJson", "BM_WriteCompactRecord_Ours");
        std::printf("  command of %zu bytes:\n", command_text().size());
        ratio("read into a value", "BM_ReadSmallValue_RapidJson", "BM_ReadSmallValue_Ours");
        // This and the next ratio share one anchor, RapidJSON's parse plus extract_deploy, so the
        // two decoding paths can be compared directly.
        ratio("decoded through the value", "BM_Command_RapidJson", "BM_Command_OursThroughValue");
        ratio("decoded straight from the bytes", "BM_Command_RapidJson", "BM_Command_OursStraight");
#else
        std::printf("\nRapidJSON: not built in (QELT_BENCH=1 scripts/install-deps installs it)\n");
#endif
#if defined(QELT_BENCH_SIMDJSON)
        std::printf("\nsimdjson time / our time\n");
        ratio("read compact text into the record", "BM_ReadValue_Simdjson", "BM_ReadRecord_Ours");
        ratio("read compact text into a value", "BM_ReadValue_Simdjson", "BM_ReadValue_Ours");
        std::printf("  command of %zu bytes:\n", command_text().size());
        ratio("read into a value", "BM_ReadSmallValue_Simdjson", "BM_ReadSmallValue_Ours");
        // The anchor here only parses, while our side yields a finished command, so our figure
        // covers more work than simdjson's.
        ratio("decoded straight from the bytes", "BM_ReadSmallValue_Simdjson", "BM_Command_OursStraight");
#else
        std::printf("\nsimdjson: not built in (QELT_BENCH=1 scripts/install-deps installs it)\n");
#endif
    }

private:
    // Divides the anchor's best time by ours: 6 ms against 2 ms prints 3.00x. If either benchmark
    // was filtered out or failed, it has no entry and the line is left out; a time of zero is also
    // skipped to avoid dividing by it.
    void ratio(const char* what, const std::string& anchor, const std::string& ours) {
        auto a = times_.find(anchor);
        auto o = times_.find(ours);
        if (a == times_.end() || o == times_.end() || o->second <= 0) return;
        std::printf("  %-40s %6.2fx\n", what, a->second / o->second);
    }
    // Best wall time per iteration, in seconds, keyed by benchmark function name. Filled by
    // ReportRuns and read by ratio.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Must come before the run, since it takes the library's flags, such as filters and
    // repetitions, out of argv.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Passing the reporter replaces the default console output, and it is through this call that
    // ReportRuns and Finalize are reached.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
