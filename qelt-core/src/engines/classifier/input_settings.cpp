/*
 * Decides how a model is fed, from its file name, its manifest and the shape of its input tensor.
 * With a manifest, check_manifest_against_input compares the declared layout with the tensor;
 * without one, derive_prep_from_input builds equivalent settings from the tensor alone. Both share
 * is_audio_window, so they accept the same audio shapes. The scaling derived for quantized images
 * is the inverse of what encode_input applies later, so the two formulas must change together.
 */
#include "engines/classifier/input_settings.hpp"

#include <fmt/format.h>

#include "foundation/utf8.hpp"

namespace qelt_core::engines::classifier {
namespace {

// Folds A to Z alone and ignores the locale; bytes outside ASCII must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_audio_window(const TensorSpec& input) {
    if (input.kind != ElementKind::F32) return false;
    const auto& d = input.dims;
    if (d.size() == 2) return d[0] == 1 && d[1] >= 2;
    if (d.size() == 1) return d[0] >= 2;
    return false;
}

CoreError mismatch(const TensorSpec& input) {
    return CoreError::message("manifest does not match the model's input " + dims_text(input.dims));
}

}  // namespace

std::filesystem::path manifest_path_for(const std::filesystem::path& model_path) {
    std::filesystem::path out = model_path;
    // The += operator appends to the name without a separator, where /= would start a new path
    // component: "a.tflite" becomes "a.tflite.manifest.json".
    out += ".manifest.json";
    return out;
}

bool is_tflite_file(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".tflite" alone is refused.
    if (dot == std::string::npos || dot == 0) return false;
    return iequals_ascii(std::string_view(name).substr(dot + 1), "tflite");
}

std::string classifier_model_id(const std::filesystem::path& model_path, const std::string& pipeline_id) {
    const std::string name = model_path.filename().string();
    if (name.empty() || name == "." || name == "..") return pipeline_id;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return utf8_lossy(name);
    // Cutting at the last dot keeps earlier ones: "net.v2.tflite" gives "net.v2".
    return utf8_lossy(std::string_view(name).substr(0, dot));
}

Status check_manifest_against_input(const ClassifierManifest& manifest, const TensorSpec& input) {
    constexpr std::string_view kLacks = "classifier manifest lacks the image/audio section for its input kind";
    if (manifest.input == InputKind::Image) {
        if (!manifest.image) return fail(CoreError::message(std::string(kLacks)));
        const ImagePrep& p = *manifest.image;
        // The comparison is exact in rank, order and batch size 1, so a tensor with height and
        // width swapped is refused unless they are equal.
        const std::vector<std::uint64_t> want =
            p.nchw ? std::vector<std::uint64_t>{1, 3, p.height, p.width} : std::vector<std::uint64_t>{1, p.height, p.width, 3};
        if (input.dims != want) return fail(mismatch(input));
        return {};
    }
    if (!manifest.audio) return fail(CoreError::message(std::string(kLacks)));
    // Just the tensor is tested here; the values inside the audio section are not compared with
    // it.
    if (!is_audio_window(input)) return fail(mismatch(input));
    return {};
}

Result<ClassifierManifest> derive_prep_from_input(const TensorSpec& input) {
    ClassifierManifest out;
    out.top_k = 5;
    const auto& d = input.dims;
    // The bounds make the narrowing casts below lossless. When both d[1] and d[3] are 3,
    // channels-first wins.
    if (d.size() == 4 && d[0] == 1 && (d[1] == 3 || d[3] == 3) && d[1] <= UINT32_MAX && d[2] <= UINT32_MAX &&
        d[3] <= UINT32_MAX) {
        ImagePrep prep;
        prep.nchw = d[1] == 3;
        prep.height = std::uint32_t(prep.nchw ? d[2] : d[1]);
        prep.width = std::uint32_t(prep.nchw ? d[3] : d[2]);
        // These defaults spread bytes 0 to 255 over -1 to 1.
        float mean = 0.5f;
        float std_dev = 0.5f;
        if (input.kind != ElementKind::F32 && input.quantization) {
            // With these values encode_input's scale and zero point cancel out, leaving v for U8
            // and v - 128 for I8. For I8 with scale 1/255 and zero point -128, mean is 0 and
            // std_dev 1: byte 200 becomes 200/255, quantizes to 200 - 128 = 72, which is the byte
            // shifted into the signed range.
            const float offset = input.kind == ElementKind::I8 ? 128.0f : 0.0f;
            mean = (float(input.quantization->zero_point) + offset) / 255.0f;
            std_dev = 1.0f / (255.0f * input.quantization->scale);
        }
        prep.mean = {mean, mean, mean};
        prep.std_dev = {std_dev, std_dev, std_dev};
        out.input = InputKind::Image;
        out.image = prep;
        return out;
    }
    if (is_audio_window(input)) {
        out.input = InputKind::Audio;
        out.audio = AudioPrep{16000, 0.48f};
        return out;
    }
    return fail(CoreError::message(fmt::format("can't tell how to feed input {} ({}); add a manifest", dims_text(input.dims),
                                               element_kind_name(input.kind))));
}

}  // namespace qelt_core::engines::classifier
