// The download update path with 1,000 records in the registry against one
// (target: at most 3x; above that the records want an index by profile and
// engine id), and first_free_name with 100 names taken against none (report).
// Without an application handle the update sends nothing; log records are off.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/fs/names.hpp"
#include "plugins/browser/downloads/handler.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "util/log.hpp"

namespace {

namespace cef = bc::platform::cef;
namespace downloads = bc::plugins::browser::downloads;

class RunningItem final : public cef::DownloadItem {
public:
    explicit RunningItem(std::uint32_t id) : m_id(id) {}
    std::uint32_t id() const override { return m_id; }
    std::string url() const override { return "https://files.test/a.bin"; }
    std::string original_url() const override { return url(); }
    std::string full_path() const override { return "/tmp/a.bin"; }
    std::int64_t received_bytes() const override { return 10; }
    std::int64_t total_bytes() const override { return 100; }
    bool is_in_progress() const override { return true; }
    bool is_complete() const override { return false; }
    bool is_canceled() const override { return false; }
    bool is_interrupted() const override { return false; }
    int percent_complete() const override { return 10; }
    std::int64_t current_speed() const override { return 1000; }
    std::int64_t end_time() const override { return 0; }

private:
    std::uint32_t m_id;
};

class NoControl final : public cef::DownloadItemCallback {
public:
    void cancel() override {}
    bool pause() override { return false; }
    bool resume() override { return false; }
};

void BM_HandleDownloadUpdated(benchmark::State& state) {
    bc::log::set_max_level(bc::log::Level::Off);
    downloads::state::reset_for_tests();
    const auto records = static_cast<std::uint32_t>(state.range(0));
    {
        auto& metas = downloads::state::METAS();
        std::lock_guard lock(metas.mutex);
        for (std::uint32_t i = 0; i < records; ++i) {
            auto m = downloads::meta::DownloadMeta::make(i + 1, "p1", "c1", downloads::meta::DownloadState::InProgress,
                                                         "a.bin");
            const std::string id = m.id;
            metas.value.insert_or_assign(id, std::move(m));
        }
    }
    // The last record inserted is found last in the worst case: ask for each in turn.
    auto control = cef::make_ref<NoControl>();
    std::uint32_t next = 0;
    std::vector<cef::RefPtr<cef::DownloadItem>> items;
    for (std::uint32_t i = 0; i < records; ++i) items.push_back(cef::make_ref<RunningItem>(i + 1));
    for (auto _ : state) {
        downloads::handler::handle_download_updated("p1", items[next], control);
        next = (next + 1) % records;
    }
    downloads::state::reset_for_tests();
}
BENCHMARK(BM_HandleDownloadUpdated)->Arg(1)->Arg(1000);

void BM_FirstFreeName(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bc-bench-names-XXXXXX").string();
    const std::string dir = ::mkdtemp(pattern.data());
    const auto taken = state.range(0);
    if (taken > 0) std::ofstream(dir + "/r.bin") << "x";
    for (int i = 1; i < taken; ++i) std::ofstream(dir + "/r (" + std::to_string(i) + ").bin") << "x";
    for (auto _ : state) {
        auto name = bc::platform::os::fs::first_free_name(dir, "r.bin");
        benchmark::DoNotOptimize(name);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FirstFreeName)->Arg(0)->Arg(100);

}  // namespace
