#pragma once

#include <filesystem>
#include <string>

#include "engines/classifier/manifest.hpp"
#include "engines/classifier/tensor.hpp"
#include "foundation/error.hpp"

// How a loaded model is fed: checked against its manifest, or derived from its input tensor
// when it came without one.
namespace qelt_core::engines::classifier {

// The manifest beside a model: the whole file name with ".manifest.json" appended.
std::filesystem::path manifest_path_for(const std::filesystem::path& model_path);

// A file name whose extension (after the last dot, that dot not first) is "tflite" in any case.
bool is_tflite_file(const std::filesystem::path& path);

// The model file name up to its last dot (whole when it has none or only a leading one);
// the pipeline id when the path has no file name.
std::string classifier_model_id(const std::filesystem::path& model_path, const std::string& pipeline_id);

// Whether the manifest's section for its input kind fits the input tensor: an image of
// [1, 3, h, w] (nchw) or [1, h, w, 3]; audio as F32 [1, N] or [N], N ≥ 2.
Status check_manifest_against_input(const ClassifierManifest& manifest, const TensorSpec& input);

// Settings for a model without a manifest: an image input of 4 dimensions with the channels
// first or last, scaled so that quantized inputs get the camera byte back; or an F32 audio
// window at 16000 Hz with a hop of 0.48 s. top_k 5, no labels.
Result<ClassifierManifest> derive_prep_from_input(const TensorSpec& input);

}  // namespace qelt_core::engines::classifier
