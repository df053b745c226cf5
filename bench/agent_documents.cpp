// Ten files (4 PNG and 4 PDF of 4 MiB, 2 texts of 400 KiB) made into one
// user message against the plain work: read(2) of each file, OpenSSL's
// EVP_EncodeBlock and one JSON string write. Target: at most 1.3 times the
// plain work; the peak memory growth is reported as a multiple of the files
// (run BM_BuildDocumentMessage alone for it: the process peak is shared).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "plugins/agent/llm/client.hpp"
#include "plugins/agent/runtime/documents.hpp"

namespace {

namespace agent = bc::plugins::agent;

struct Files {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> paths;
    std::size_t bytes = 0;
};

const Files& files() {
    static const Files made = [] {
        Files f;
        f.folder = std::filesystem::temp_directory_path() / ("bench-agent-documents-" + std::to_string(::getpid()));
        std::filesystem::create_directories(f.folder);
        std::mt19937_64 random(7);
        const auto write = [&](const std::string& name, std::size_t size, bool text) {
            std::string bytes(size, 'a');
            for (auto& c : bytes) c = text ? static_cast<char>('a' + random() % 26) : static_cast<char>(random());
            std::ofstream(f.folder / name, std::ios::binary) << bytes;
            f.paths.push_back(f.folder / name);
            f.bytes += size;
        };
        for (int i = 0; i < 4; ++i) write("image" + std::to_string(i) + ".png", 4 << 20, false);
        for (int i = 0; i < 4; ++i) write("paper" + std::to_string(i) + ".pdf", 4 << 20, false);
        for (int i = 0; i < 2; ++i) write("notes" + std::to_string(i) + ".txt", 400 << 10, true);
        return f;
    }();
    return made;
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_BuildDocumentMessage(benchmark::State& state) {
    const Files& f = files();
    const long before = peak_kib();
    std::size_t written = 0;
    for (auto _ : state) {
        auto message = agent::build_document_message("Question", f.paths);
        // The parts moved into the input, as the agent sends them.
        nlohmann::json content = nlohmann::json::array();
        for (auto& part : message->parts) content.push_back(std::move(part));
        written += bc::plugins::agent::llm::write_body(content).size();
        benchmark::DoNotOptimize(written);
    }
    state.counters["peak_growth_x_files"] =
        static_cast<double>(peak_kib() - before) * 1024.0 / static_cast<double>(f.bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_ReadEncodeWrite(benchmark::State& state) {
    const Files& f = files();
    std::size_t written = 0;
    for (auto _ : state) {
        nlohmann::json parts = nlohmann::json::array();
        for (const auto& path : f.paths) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            std::string raw(std::filesystem::file_size(path), '\0');
            std::size_t filled = 0;
            while (filled < raw.size()) {
                const ssize_t got = ::read(fd, raw.data() + filled, raw.size() - filled);
                if (got <= 0) break;
                filled += static_cast<std::size_t>(got);
            }
            ::close(fd);
            std::string encoded(4 * ((raw.size() + 2) / 3), '\0');
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
            parts.push_back(std::move(encoded));
        }
        written += parts.dump().size();
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// 200 messages of the ten files: resident memory (target: within 8 MiB of
// where the second message left it) and descriptors come back.
void BM_Growth(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        (void)agent::build_document_message("Question", f.paths);  // the allocator's first growth
        const long before = resident_kib();
        const std::size_t fds = open_descriptors();
        for (int i = 0; i < 200; ++i) {
            auto message = agent::build_document_message("Question", f.paths);
            benchmark::DoNotOptimize(message);
        }
        state.counters["rss_growth_mib"] = static_cast<double>(resident_kib() - before) / 1024.0;
        state.counters["fds_left"] = static_cast<double>(open_descriptors()) - static_cast<double>(fds);
    }
}

BENCHMARK(BM_ReadEncodeWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Growth)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildDocumentMessage)->Unit(benchmark::kMillisecond);

}  // namespace
