#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// Secrets known by value (the session's API key, the bus password): whatever text carries
// one of them gets it replaced by "***", whatever the surrounding words look like.
namespace qelt_core::telemetry {

inline constexpr std::string_view kMaskedValue = "***";
// The shortest secret masked by value. A shorter one would turn up inside ordinary words and
// garble every text that carries them; such secrets are still masked by their field names.
inline constexpr std::size_t kMinMaskedValueBytes = 8;

// Replaces every occurrence of each value of at least kMinMaskedValueBytes by "***"; longer
// values are masked first, so a secret that contains another is masked whole.
void mask_secret_values(std::string& text, const std::vector<std::string>& values);

// A thread-safe set of secret values that can be replaced as a whole (a reload brings a new
// session with new secrets).
class SecretValues {
public:
    // Replaces the set; empty values are ignored (they stand for "not given"), and so are
    // values too short to mask by value.
    void set(std::vector<std::string> values);
    void add(std::string value);
    void mask(std::string& text) const;
    std::vector<std::string> values() const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::string> values_;  // longest first
};

}  // namespace qelt_core::telemetry
