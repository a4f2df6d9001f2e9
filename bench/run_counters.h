// run_counters: the figures every whole-run benchmark reports alike: the run's virtual time against the bound the
// medium's own timing sets, and the host time per programmed MiB.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "sim/clock.h"

// virtual_s, `bound_name` (the bound in seconds), virtual_per_bound, programmed_MiB and host_s_per_MiB.
inline void report_run(benchmark::State& state, sim::u64 virtual_ps, const std::string& bound_name, double bound_ps,
                       sim::u64 programmed_bytes) {
    const double mib = static_cast<double>(programmed_bytes) / (1 << 20);
    state.counters["virtual_s"] = static_cast<double>(virtual_ps) / sim::PS_PER_S;
    state.counters[bound_name] = bound_ps / sim::PS_PER_S;
    state.counters["virtual_per_bound"] = static_cast<double>(virtual_ps) / bound_ps;
    state.counters["programmed_MiB"] = mib;
    state.counters["host_s_per_MiB"] = benchmark::Counter(static_cast<double>(state.iterations()) * mib,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
