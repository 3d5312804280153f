#pragma once

#include "transport/messages.hpp"

namespace qelt_core::telemetry {

// The device half of a sample (timestamp to power), filled by the telemetry collector; the
// serving fields are left at 0 / -1 / absent. Implementations are thread-safe: the sample
// is taken on the blocking pool.
class DeviceSampler {
public:
    virtual ~DeviceSampler() = default;
    virtual transport::MetricsSample sample_gpu_and_power() = 0;
};

}  // namespace qelt_core::telemetry
