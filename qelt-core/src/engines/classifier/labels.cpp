/*
 * Finds class names for a model that brought none. known_label_list picks a list by input kind and
 * class count, and fetch_known_labels then tries the cache, falls back to a download, and parses
 * the text into one label per class. The same SHA-256 pin guards both sources, so text reaches the
 * parsers just when its digest matches. Failures on the way end in an empty vector, which the log
 * lines describe as reporting class numbers. Hashing and file access are handed to the pool
 * through run_blocking.
 */
#include "engines/classifier/labels.hpp"

#include <chrono>

#include "crypto/sha256.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "foundation/read_file.hpp"
#include "foundation/settings.hpp"
#include "transport/http/response.hpp"

namespace qelt_core::engines::classifier {
namespace {

constexpr std::string_view kImagenetFile = "imagenet_labels.txt";
constexpr std::string_view kYamnetFile = "yamnet_class_map.csv";
constexpr std::string_view kDefaultImagenetUrl = "https://storage.googleapis.com/download.tensorflow.org/data/ImageNetLabels.txt";
constexpr std::string_view kDefaultYamnetUrl =
    "https://raw.githubusercontent.com/tensorflow/models/master/research/audioset/yamnet/yamnet_class_map.csv";
constexpr auto kDownloadTimeout = std::chrono::seconds(10);

// A variable that is set but empty counts as unset and yields the fallback.
std::string setting(std::string_view name, std::string_view fallback) {
    auto value = env_text(name);
    return value && !value->empty() ? *value : std::string(fallback);
}

// The returned views point into the caller's text, which must outlive them. "x\ny" and "x\ny\n"
// both give two lines, while "x\n\n" gives "x" and an empty one. An "\r" is dropped just where
// "\n" follows, so an unterminated last line keeps its own.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a newline, end is npos and substr takes all that is left.
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::vector<std::string>> parse_list(const LabelList& list, std::string_view text, std::uint64_t count) {
    // The count means different things to the two parsers: the CSV one demands exactly that many
    // labels, the line one uses it to decide whether to drop the first entry.
    return list.format == LabelFormat::Csv ? parse_label_csv(text, count) : parse_label_lines(text, count);
}

// Downloads the list, checks it against its pin and caches it; a list that fails the check
// is never written.
boost::asio::awaitable<Result<std::string>> download_label_list(transport::http::Client& client,
                                                                boost::asio::any_io_executor pool,
                                                                const LabelList& list,
                                                                const std::filesystem::path& cached) {
    transport::http::Request request;
    request.url = list.url;
    request.timeout = kDownloadTimeout;
    auto fetching = client.fetch(std::move(request));
    auto reply = co_await std::move(fetching);
    if (!reply) co_return fail(std::move(reply.error()));
    if (auto refused = transport::http::status_error(reply->status, list.url)) co_return fail(std::move(*refused));
    std::string body = std::move(reply->body);
    // The lambda borrows body, list and cached by reference. That holds because this coroutine
    // waits for the job before it moves on, and its caller in turn keeps list and cached alive
    // while awaiting it.
    auto writing = run_blocking(pool, [&]() -> Status {
        // A plain string comparison, so the case of the hex digits counts. It runs before the
        // save, which keeps a mismatched body out of the cache.
        if (crypto::sha256_hex(body) != list.sha256) return fail(CoreError::checksum_mismatch(list.url));
        return save_file_atomic(cached, body, AtomicWriteFlags{.owner_only = false, .durable = true});
    });
    auto written = co_await std::move(writing);
    if (!written) co_return fail(std::move(written.error()));
    co_return body;
}

}  // namespace

std::optional<LabelList> known_label_list(InputKind input, std::uint64_t class_count) {
    if (input == InputKind::Audio && class_count == 521) {
        return LabelList{std::string(kYamnetFile), setting(kYamnetLabelsUrlEnv, kDefaultYamnetUrl),
                         setting(kYamnetLabelsSha256Env, ""), LabelFormat::Csv};
    }
    // Both counts share one file; parse_label_lines later settles which of its lines apply.
    if (input == InputKind::Image && (class_count == 1000 || class_count == 1001)) {
        return LabelList{std::string(kImagenetFile), setting(kImagenetLabelsUrlEnv, kDefaultImagenetUrl),
                         setting(kImagenetLabelsSha256Env, ""), LabelFormat::Lines};
    }
    return std::nullopt;
}

std::filesystem::path label_cache_dir(const std::filesystem::path& models_dir) { return models_dir / ".labels"; }

std::optional<std::vector<std::string>> parse_label_lines(std::string_view text, std::uint64_t class_count) {
    const auto lines = split_lines(text);
    if (lines.size() != 1001) return std::nullopt;
    // The 1001-line list has one extra entry in front. A 1000-class model's class 0 is therefore
    // the line at index 1, and keeping the first line would shift every name by one. Other counts
    // get the full list, so callers should pass 1000 or 1001, as known_label_list ensures for
    // images.
    const std::size_t first = class_count == 1000 ? 1 : 0;
    return std::vector<std::string>(lines.begin() + std::ptrdiff_t(first), lines.end());
}

std::optional<std::vector<std::string>> parse_label_csv(std::string_view text, std::uint64_t class_count) {
    auto lines = split_lines(text);
    std::vector<std::string> labels;
    // Starting at 1 skips the header; empty text has no lines and the loop does not run. A label's
    // position comes from row order, as the number in the first column is not read.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (trim_blank(line).empty()) continue;
        std::string_view label;
        if (const auto a = line.find(','); a != std::string_view::npos) {
            // Searching for two commas, not splitting on all, keeps commas inside the label:
            // 7,/m/x,"Bark, howl" gives Bark, howl. A row with fewer than two commas still adds an
            // empty label, so later rows keep their positions.
            if (const auto b = line.find(',', a + 1); b != std::string_view::npos) label = line.substr(b + 1);
        }
        label = trim_blank(label);
        while (!label.empty() && label.front() == '"') label.remove_prefix(1);
        while (!label.empty() && label.back() == '"') label.remove_suffix(1);
        labels.emplace_back(label);
    }
    if (labels.size() != class_count) return std::nullopt;
    return labels;
}

// Parameters are taken by value because a coroutine can outlive the caller's arguments; the copies
// live in its frame across each co_await.
boost::asio::awaitable<std::vector<std::string>> fetch_known_labels(transport::http::Client client,
                                                                    boost::asio::any_io_executor pool, LabelList list,
                                                                    std::filesystem::path models_dir,
                                                                    std::uint64_t class_count) {
    // Without a pin nothing fetched could be accepted: the request is not even made.
    if (list.sha256.empty()) {
        log::info(kLabelsTarget, "no checksum pin for the label list; not fetched, reporting class numbers",
                  {log::field("file", list.file_name)});
        co_return std::vector<std::string>{};
    }
    const std::filesystem::path cached = label_cache_dir(models_dir) / list.file_name;
    // A missing file, a failed read and a digest mismatch all come back as an empty optional, not
    // an error. Each leads to a download, whose save then replaces a stale or damaged copy.
    auto reading = run_blocking(pool, [&]() -> Result<std::optional<std::string>> {
        auto bytes = read_whole_file(cached);
        if (bytes && crypto::sha256_hex(*bytes) == list.sha256) return std::optional<std::string>(std::move(*bytes));
        return std::optional<std::string>();
    });
    auto from_cache = co_await std::move(reading);
    // A failure of the blocking job itself is treated as a cache miss too.
    std::optional<std::string> text = from_cache ? std::move(*from_cache) : std::nullopt;
    if (!text) {
        auto downloading = download_label_list(client, pool, list, cached);
        auto fetched = co_await std::move(downloading);
        if (!fetched) {
            log::warn(kLabelsTarget, "could not fetch labels; reporting class numbers",
                      {log::field("error", fetched.error().text()), log::field("file", list.file_name)});
            co_return std::vector<std::string>{};
        }
        text = std::move(*fetched);
    }
    // A matching digest proves which bytes these are, not that they suit this model, so the length
    // is still checked.
    auto labels = parse_list(list, *text, class_count);
    if (!labels) {
        log::warn(kLabelsTarget, "label list has an unexpected length; reporting class numbers",
                  {log::field("file", list.file_name)});
        co_return std::vector<std::string>{};
    }
    // The explicit move is needed because *labels is an element of an optional, which would
    // otherwise be copied.
    co_return std::move(*labels);
}

}  // namespace qelt_core::engines::classifier
