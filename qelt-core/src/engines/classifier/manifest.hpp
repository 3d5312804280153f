#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

// The manifest that may come with a classifier model (models/<name>.manifest.json): what it
// classifies, how its input is prepared and which label each output carries.
namespace qelt_core::engines::classifier {

enum class InputKind : std::uint8_t { Image, Audio };

struct ImagePrep {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<float, 3> mean{};  // per channel (r, g, b), on the scale 0 to 1
    std::array<float, 3> std_dev{};  // the key "std": v -> (v / 255 - mean) / std
    bool nchw = true;             // channels first: [1, 3, h, w]; else [1, h, w, 3]
    bool operator==(const ImagePrep&) const = default;
};

struct AudioPrep {
    std::uint32_t sample_rate = 16000;
    float hop_seconds = 0.48f;  // how far the window moves between two classifications
    bool operator==(const AudioPrep&) const = default;
};

struct ClassifierManifest {
    InputKind input = InputKind::Image;
    std::vector<std::string> labels;  // empty: a default list for the class count, or numbers
    std::size_t top_k = 5;
    std::optional<ImagePrep> image;
    std::optional<AudioPrep> audio;
    bool operator==(const ClassifierManifest&) const = default;
};

constexpr auto json_declare(json::Tag<InputKind>) {
    return json::unit_enum<InputKind>("InputKind", {{InputKind::Image, "image"}, {InputKind::Audio, "audio"}});
}

constexpr auto json_declare(json::Tag<ImagePrep>) {
    using json::required;
    return json::record<ImagePrep>("ImagePrep", required("width", &ImagePrep::width),
                                   required("height", &ImagePrep::height), required("mean", &ImagePrep::mean),
                                   required("std", &ImagePrep::std_dev), json::defaulted("nchw", &ImagePrep::nchw));
}

constexpr auto json_declare(json::Tag<AudioPrep>) {
    return json::record<AudioPrep>("AudioPrep", json::defaulted("sample_rate", &AudioPrep::sample_rate),
                                   json::defaulted("hop_seconds", &AudioPrep::hop_seconds));
}

// `image` and `audio` accept null, but their array positions must be there.
constexpr auto json_declare(json::Tag<ClassifierManifest>) {
    using M = ClassifierManifest;
    return json::record<M>("ClassifierManifest", json::required("input", &M::input),
                           json::defaulted("labels", &M::labels), json::defaulted("top_k", &M::top_k).expecting("usize"),
                           json::optional("image", &M::image), json::optional("audio", &M::audio));
}

// Reads the whole manifest file.
std::expected<ClassifierManifest, json::JsonError> parse_classifier_manifest(std::string_view text);

}  // namespace qelt_core::engines::classifier
