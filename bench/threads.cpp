// The cost of starting and joining one of our named threads (which maps,
// installs and frees an alternate signal stack) against a bare std::thread.

#include <benchmark/benchmark.h>

#include <thread>

#include "runtime/thread_name.hpp"

namespace {

void BM_NamedThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        auto thread = bc::runtime::spawn_named_thread("bench-thread", [] {});
        if (!thread) {
            state.SkipWithError(thread.error().to_string().c_str());
            return;
        }
        thread->join();
    }
}
BENCHMARK(BM_NamedThreadStartJoin);

void BM_StdThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread([] {}).join();
    }
}
BENCHMARK(BM_StdThreadStartJoin);

}  // namespace
