/*
 * Replaces known secrets in text by a fixed mask, from a list given per call or from a set shared
 * between threads. Both ways drop short values and order the rest by length before searching. The
 * shared set keeps its list in that order, so masking needs only a shared lock.
 */
#include "telemetry/secret_values.hpp"

#include <algorithm>
#include <mutex>

namespace qelt_core::telemetry {
namespace {

void order_longest_first(std::vector<std::string>& values) {
    std::erase_if(values, [](const std::string& v) { return v.size() < kMinMaskedValueBytes; });
    // With `abcdefgh` masked before `abcdefghij`, the text would keep `***ij`.
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

void mask_one(std::string& text, std::string_view value) {
    if (value.size() < kMinMaskedValueBytes) return;
    std::size_t at = 0;
    while ((at = text.find(value, at)) != std::string::npos) {
        text.replace(at, value.size(), kMaskedValue);
        // Continues behind the mask, so replaced text is not searched again.
        at += kMaskedValue.size();
    }
}

}  // namespace

void mask_secret_values(std::string& text, const std::vector<std::string>& values) {
    std::vector<std::string> ordered = values;
    order_longest_first(ordered);
    for (const auto& v : ordered) mask_one(text, v);
}

void SecretValues::set(std::vector<std::string> values) {
    // Sorted before locking, so readers wait only for the move.
    order_longest_first(values);
    std::unique_lock lock(mutex_);
    values_ = std::move(values);
}

void SecretValues::add(std::string value) {
    if (value.size() < kMinMaskedValueBytes) return;
    std::unique_lock lock(mutex_);
    values_.push_back(std::move(value));
    order_longest_first(values_);
}

void SecretValues::mask(std::string& text) const {
    std::shared_lock lock(mutex_);
    for (const auto& v : values_) mask_one(text, v);
}

std::vector<std::string> SecretValues::values() const {
    std::shared_lock lock(mutex_);
    return values_;
}

}  // namespace qelt_core::telemetry
