// 10,000 approvals through the bridge's table: each one begun, answered by
// another thread that receives its id over a channel (resolve), and waited
// for. Against it: a bare OneShot per approval whose sender is handed to the
// same thread the same way. Target: at most 2.0 times the bare side. Also
// the resident memory over 10,000 requests after the first 1,000 (the table
// ends empty).

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/resident.hpp"
#include "plugins/agent_bridge/bridge.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace {

namespace bridge = bc::plugins::agent::bridge;
constexpr int approvals = 10000;

using bc::bench::resident_kib;

void BridgeApprovals(benchmark::State& state) {
    const bridge::AgentBridge table;
    for (auto _ : state) {
        auto [ids, inbox] = bc::runtime::channel<std::string>(approvals);
        std::thread answerer([&table, inbox = std::move(inbox)]() mutable {
            while (auto id = inbox.recv()) (void)table.resolve(*id, bridge::AgentFsApprovalResult{true});
        });
        for (int i = 0; i < approvals; ++i) {
            auto request = table.begin_request();
            (void)ids.try_send(request.id);
            auto answer = request.receiver.wait();
            benchmark::DoNotOptimize(answer);
        }
        ids = {};
        answerer.join();
    }
    if (table.pending_count() != 0) state.SkipWithError("the table is not empty");
}
BENCHMARK(BridgeApprovals)->Unit(benchmark::kMillisecond);

void BareOneShots(benchmark::State& state) {
    using Sender = bc::runtime::OneShotSender<bridge::AgentBridgeOutcome>;
    for (auto _ : state) {
        auto [senders, inbox] = bc::runtime::channel<Sender>(approvals);
        std::thread answerer([inbox = std::move(inbox)]() mutable {
            while (auto sender = inbox.recv()) {
                (void)std::move(*sender).send(bridge::AgentBridgeOutcome(bridge::AgentFsApprovalResult{true}));
            }
        });
        for (int i = 0; i < approvals; ++i) {
            auto [sender, receiver] = bc::runtime::oneshot<bridge::AgentBridgeOutcome>();
            (void)senders.try_send(std::move(sender));
            auto answer = receiver.wait();
            benchmark::DoNotOptimize(answer);
        }
        senders = {};
        answerer.join();
    }
}
BENCHMARK(BareOneShots)->Unit(benchmark::kMillisecond);

void BridgeGrowth(benchmark::State& state) {
    const bridge::AgentBridge table;
    const auto round = [&table](int count) {
        for (int i = 0; i < count; ++i) {
            auto request = table.begin_request();
            (void)table.resolve(request.id, bridge::AgentFsApprovalResult{true});
            (void)request.receiver.wait();
        }
    };
    for (auto _ : state) {
        round(1000);
        const long before = resident_kib();
        round(10000);
        state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
        state.counters["pending"] = static_cast<double>(table.pending_count());
    }
}
BENCHMARK(BridgeGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
