/*
 * Runs one input through a classifier and returns its best class. Frames are first prepared by the
 * manifest's image settings, while sound windows go straight to encoding; both then meet in the
 * same run, decode and rank path. Each stage returns its error at once, so a later stage only sees
 * good data.
 */
#include "engines/classifier/classify.hpp"

#include "engines/classifier/input_prep.hpp"

namespace qelt_core::engines::classifier {
namespace {

// An empty ranking is a success without a value, which callers can tell apart from a failed run.
Result<std::optional<ClassScore>> best_of(const ClassifierModel& classifier, std::span<const std::uint8_t> input) {
    auto ranked = run_and_rank(classifier, input, 1);
    if (!ranked) return fail(std::move(ranked.error()));
    if (ranked->empty()) return std::optional<ClassScore>();
    return std::optional<ClassScore>(std::move(ranked->front()));
}

}  // namespace

Result<std::vector<ClassScore>> run_and_rank(const ClassifierModel& classifier, std::span<const std::uint8_t> input,
                                             std::size_t k) {
    auto output = classifier.model->infer(input);
    if (!output) return fail(std::move(output.error()));
    auto scores = decode_output_scores(*output, classifier.model->output_spec());
    if (!scores) return fail(std::move(scores.error()));
    // Softmax needs the scores of the whole output, so it has to come before the cut to k classes.
    const std::vector<float> ranked = softmax_if_needed(std::move(*scores));
    return top_k_classes(ranked, k, classifier.settings.labels);
}

Result<std::optional<ClassScore>> classify_frame(const ClassifierModel& classifier, const RgbFrame& frame) {
    if (!classifier.settings.image) return fail(CoreError::unsupported("manifest has no image prep"));
    auto values = prepare_image(frame, *classifier.settings.image);
    if (!values) return fail(std::move(values.error()));
    auto bytes = encode_input(*values, classifier.model->input_spec());
    if (!bytes) return fail(std::move(bytes.error()));
    return best_of(classifier, *bytes);
}

// The window is encoded as it is, without resampling or scaling here, so the caller must supply
// samples that already suit the model's input.
Result<std::optional<ClassScore>> classify_window(const ClassifierModel& classifier, std::span<const float> window) {
    auto bytes = encode_input(window, classifier.model->input_spec());
    if (!bytes) return fail(std::move(bytes.error()));
    return best_of(classifier, *bytes);
}

}  // namespace qelt_core::engines::classifier
