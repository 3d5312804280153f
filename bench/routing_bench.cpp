// The serving gateway's per-request routing work, measured against a plain std::unordered_map
// lookup of the same breaker key in the same run: a placement plan for a realistic policy (20
// rules with conditions, the active one near the end with a fallback chain), a breaker check,
// and both together as one request does them, each with 1 and 8 threads sharing one router and
// one breaker. Prints the cost of each relative to the map lookup and the throughput at 8
// threads relative to 1 (a shared lock that serialises requests shows as a ratio near 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>

#include "foundation/clock.hpp"
#include "routing/breaker.hpp"
#include "routing/placement.hpp"
#include "routing/router.hpp"

namespace {

using namespace qelt_core;
using namespace qelt_core::routing;

Rule make_rule(int i) {
    Rule rule;
    rule.id = "rule-" + std::to_string(i);
    rule.name = "rule " + std::to_string(i);
    // Two groups of two or three conditions over the device signals; only rule 17 matches the
    // snapshot below, so a plan walks almost the whole list.
    Group hot{{Condition{"device.cpu_pct", Op::Gt, Scalar(99.0 - i * 0.01)},
               Condition{"device.temp_c", Op::Ge, Scalar(85.0)}}};
    Group battery{{Condition{"device.power", Op::Eq, Scalar(std::string("battery-") + std::to_string(i))},
                   Condition{"device.ram_headroom_gb", Op::Lt, Scalar(1.0)},
                   Condition{"llm.ttft_ms", Op::Gt, Scalar(2000.0)}}};
    if (i == 17) battery.all = {Condition{"device.power", Op::Eq, Scalar(std::string("battery"))},
                                Condition{"device.ram_headroom_gb", Op::Lt, Scalar(8.0)}};
    rule.match.any = {hot, battery};
    rule.hold_minutes = static_cast<std::uint32_t>(i % 3);
    rule.to = PeerDestination{"dev-" + std::to_string(i), "llama-3-8b", std::string("http://10.0.0.7:8100")};
    rule.chain = {ChainDestination(KeyDestination{"key-openai", "openai", "gpt-4o-mini"}),
                  ChainDestination(KeyDestination{"key-mistral", "mistral", "mistral-small"}),
                  ChainDestination(DeviceDestination{})};
    rule.exit = i % 2 ? Exit::Sticky : Exit::Leaves;
    return rule;
}

struct Fixture {
    Router router;
    std::shared_ptr<Clock> clock = system_clock();
    Breaker breaker{clock};
    ServingRoutes routes;
    SignalSnapshot signals{{"device.cpu_pct", Scalar(42.0)},       {"device.ram_headroom_gb", Scalar(3.5)},
                           {"device.temp_c", Scalar(61.0)},        {"device.disk_free_gb", Scalar(120.0)},
                           {"device.gpu_pct", Scalar(35.0)},       {"device.power", Scalar(std::string("battery"))},
                           {"llm.tok_s", Scalar(31.0)},            {"llm.ttft_ms", Scalar(240.0)}};
    std::string first_key;
    std::unordered_map<std::string, int> plain_map;

    Fixture() {
        RoutingPolicyDocument policy;
        policy.policy_id = "org-default";
        policy.revision = "41";
        for (int i = 0; i < 20; ++i) policy.rules.push_back(make_rule(i));
        policy.default_destination = DeviceDestination{};
        if (!install_routing_policy(router, policy)) std::abort();
        routes.provider_keys = {{"key-openai", "sk-bench-1"}, {"key-mistral", "sk-bench-2"}};
        routes.backend_port = 8150;
        // Settle the holds, as a running agent's metrics ticks would have.
        evaluate_routing_rules(router, clock->now() - std::chrono::hours(1), signals);
        evaluate_routing_rules(router, clock->now(), signals);
        auto plan = plan_placements(routes, router, signals, clock->now());
        if (!plan || plan->size() != 4 || plan->front().rule_id != "rule-17") std::abort();
        first_key = placement_key(plan->front());
        // A few other destinations failing, so that the breaker is not empty.
        for (int i = 0; i < 4; ++i) {
            const KeyDestination failing{"key-" + std::to_string(i), "openai", "m"};
            const std::string other = placement_key(
                Placement{failing, "rule-3", CloudUpstream{"m", "sk", find_cloud_provider("openai")}});
            record_destination_failure(breaker, other, std::nullopt, std::nullopt, FailureClass::Outage, clock->now());
            plain_map.emplace(other, i);
        }
        plain_map.emplace(first_key, 42);
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void BM_MapLookup(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string key = f.first_key;
    for (auto _ : state) benchmark::DoNotOptimize(f.plain_map.find(key));
    state.SetItemsProcessed(state.iterations());
}

void BM_Plan(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto plan = plan_placements(f.routes, f.router, f.signals, f.clock->now());
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BreakerCheck(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string key = f.first_key;
    for (auto _ : state) benchmark::DoNotOptimize(allow_destination(f.breaker, key));
    state.SetItemsProcessed(state.iterations());
}

// What one request does before and after its first attempt: plan, key, check, success.
void BM_Request(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto plan = plan_placements(f.routes, f.router, f.signals, f.clock->now());
        const std::string key = placement_key(plan->front());
        benchmark::DoNotOptimize(allow_destination(f.breaker, key));
        record_destination_success(f.breaker, key);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MapLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Plan)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BreakerCheck)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Request)->Threads(1)->Threads(8)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) rates_[run.benchmark_name()] = items->second;
            cpu_ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nper-operation cost / unordered_map lookup of the same key (1 thread; lower is better)\n");
        for (const char* name : {"BM_Plan", "BM_BreakerCheck", "BM_Request"}) cost(name, "/real_time/threads:1");
        std::printf("\nthroughput at 8 threads / at 1 thread (above 3: no contention collapse)\n");
        for (const char* name : {"BM_MapLookup", "BM_Plan", "BM_BreakerCheck", "BM_Request"}) scaling(name);
        // On a busy machine eight threads may not get eight cores; the processor time each
        // operation costs does not depend on that, and grows only when threads contend.
        std::printf("\nprocessor time per operation at 8 threads / at 1 thread (near 1: no contention)\n");
        for (const char* name : {"BM_MapLookup", "BM_Plan", "BM_BreakerCheck", "BM_Request"}) contention(name);
    }

private:
    double rate(const std::string& name) const {
        auto found = rates_.find(name);
        return found == rates_.end() ? 0 : found->second;
    }
    void cost(const std::string& name, const std::string& suffix) {
        const double ours = rate(name + suffix);
        const double anchor = rate("BM_MapLookup" + suffix);
        if (ours <= 0 || anchor <= 0) return;
        std::printf("  %-18s %8.1fx  (%.0f ns per operation)\n", name.c_str(), anchor / ours, 1e9 / ours);
    }
    void scaling(const std::string& name) {
        const double one = rate(name + "/real_time/threads:1");
        const double eight = rate(name + "/real_time/threads:8");
        if (one <= 0 || eight <= 0) return;
        std::printf("  %-18s %8.2fx\n", name.c_str(), eight / one);
    }
    void contention(const std::string& name) {
        const auto one = cpu_ns_.find(name + "/real_time/threads:1");
        const auto eight = cpu_ns_.find(name + "/real_time/threads:8");
        if (one == cpu_ns_.end() || eight == cpu_ns_.end() || one->second <= 0) return;
        std::printf("  %-18s %8.2fx\n", name.c_str(), eight->second / one->second);
    }
    std::map<std::string, double> rates_;
    std::map<std::string, double> cpu_ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
