#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engines/classifier/classifier_model.hpp"
#include "engines/classifier/frame.hpp"
#include "engines/classifier/scores.hpp"

// One classification of a camera frame or a sound window: prepared, run, ranked.
namespace qelt_core::engines::classifier {

// Runs the model on input bytes and ranks up to k classes.
Result<std::vector<ClassScore>> run_and_rank(const ClassifierModel& classifier, std::span<const std::uint8_t> input,
                                             std::size_t k);

// The best class of a frame (none when the model gives no scores). Needs an ImagePrep
// ("unsupported on this platform: manifest has no image prep").
Result<std::optional<ClassScore>> classify_frame(const ClassifierModel& classifier, const RgbFrame& frame);

// The best class of a window of samples in -1 … 1.
Result<std::optional<ClassScore>> classify_window(const ClassifierModel& classifier, std::span<const float> window);

}  // namespace qelt_core::engines::classifier
