#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engines/classifier/manifest.hpp"
#include "transport/http/client.hpp"

// The label lists the agent knows for models that come without labels: ImageNet's class
// list for image models of 1000 or 1001 classes, YAMNet's class map for audio models of 521.
namespace qelt_core::engines::classifier {

inline constexpr std::string_view kLabelsTarget = "qelt_core::engines::classifier::labels";

// Settings: where each list is downloaded from and the SHA-256 (lowercase hex) it must have.
inline constexpr std::string_view kImagenetLabelsUrlEnv = "QUORVANE_IMAGENET_LABELS_URL";
inline constexpr std::string_view kImagenetLabelsSha256Env = "QUORVANE_IMAGENET_LABELS_SHA256";
inline constexpr std::string_view kYamnetLabelsUrlEnv = "QUORVANE_YAMNET_LABELS_URL";
inline constexpr std::string_view kYamnetLabelsSha256Env = "QUORVANE_YAMNET_LABELS_SHA256";

enum class LabelFormat : std::uint8_t { Lines, Csv };

struct LabelList {
    std::string file_name;  // "imagenet_labels.txt" or "yamnet_class_map.csv"
    std::string url;
    std::string sha256;
    LabelFormat format = LabelFormat::Lines;
};

// The known list for this input kind and class count, with the settings read now; none
// when no list fits.
std::optional<LabelList> known_label_list(InputKind input, std::uint64_t class_count);

// Cached lists live in a folder of their own under the models folder, so that a deployed
// model never shares a name with one.
std::filesystem::path label_cache_dir(const std::filesystem::path& models_dir);

// Exactly 1001 lines ("\n", an "\r" before it dropped; no empty last line): all of them, or
// the last 1000 for 1000 classes. None for any other line count.
std::optional<std::vector<std::string>> parse_label_lines(std::string_view text, std::uint64_t class_count);

// A header line, then one row per class: the label is everything after the second comma,
// trimmed, without leading and trailing quotes. Blank rows are skipped. None unless there
// are exactly `class_count` labels.
std::optional<std::vector<std::string>> parse_label_csv(std::string_view text, std::uint64_t class_count);

// The labels of `list` from the cache when its digest matches, else downloaded, checked and
// cached. Without a pin (an empty sha256) nothing is read or fetched: no labels, with one log
// line saying why. Never fails: what goes wrong is warned of and gives no labels.
boost::asio::awaitable<std::vector<std::string>> fetch_known_labels(transport::http::Client client,
                                                                    boost::asio::any_io_executor pool, LabelList list,
                                                                    std::filesystem::path models_dir,
                                                                    std::uint64_t class_count);

}  // namespace qelt_core::engines::classifier
