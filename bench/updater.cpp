// The updater's heavy steps on a 200 MiB bundle of 2,000 files, half of them
// incompressible, built and signed once per run; each against the tool a
// person would use for the same work. Targets (ratios of real time):
//   BM_VerifySignature / BM_MinisignVerify   at most 1.1
//   BM_PrepareDownload / BM_TarExtract       at most 1.6
//   BM_FetchArtifact / BM_CurlDownload       at most 1.2 (the update peer on loopback)
//   BM_DownloadAndPrepareMemory: peak growth at most the artefact + 64 MiB,
//     back within 8 MiB of the start after the preparation is dropped
//   BM_InstallAtExit / BM_TarExtract         at most 0.6
//   BM_ConfirmStartup / BM_RemoveCopy        at most 1.2
//   BM_InstallCycles: resident growth over 20 install cycles at most 8 MiB
// Last run (cores 2-5 of 13, the machine loaded, load average 20):
// 153 / 141 ms = 1.09; 738 / 1283 ms = 0.58; 763 / 728 ms = 1.05; peak
// growth 98.2 MiB for a 98.3 MiB artefact, 0.01 MiB left; 224 / 1283 ms =
// 0.17; 92.3 / 88.0 ms = 1.05; 0 KiB over 20 cycles. The download's ratio
// swings with the load: over 12 interleaved repetitions
// (--benchmark_enable_random_interleaving) it was 0.98-1.21 on four cores
// (median 1.09, 1 above 1.2) and 1.00-1.55 on two (median 1.16, 4 above
// 1.2, load 18-20), where the peer, the transfer and the hash share them.
// With the body appended in place and hashed there (load 10-16): 1.04 on
// two cores (0.95-1.17, none above 1.2), 1.11 on four (1.00-1.26, 2 above).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "net/http/testing/node_peer.hpp"
#include "net/http/testing/peer.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "updater/installation.hpp"
#include "updater/minisign.hpp"
#include "updater/staging.hpp"

namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct Release {
    fs::path root;
    fs::path artifact;
    std::string bytes;
    std::string public_key;
    std::string signature;
};

const Release& release() {
    static const Release r = [] {
        Release out;
        out.root = fs::temp_directory_path() / "bc-bench-updater";
        fs::remove_all(out.root);
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / "bc-bench-updater"); });
        const fs::path bundle = out.root / "src/brindlecourt";
        fs::create_directories(bundle / "bin");
        fs::create_directories(bundle / "lib/brindlecourt");
        std::ofstream(bundle / "bundle.json")
            << R"({"identifier":"com.brindlecourt.desktop.core","version":"9.0.0","executable":"brindlecourt"})";
        std::ofstream(bundle / "bin/brindlecourt") << "#!/bin/sh\n";
        fs::permissions(bundle / "bin/brindlecourt", fs::perms(0755));
        std::ofstream(bundle / "lib/brindlecourt/vector.so") << "module";
        std::mt19937_64 random(7);
        std::string block(100 * 1024, '\0');
        for (int i = 0; i < 2000; ++i) {
            const fs::path dir = bundle / "share" / std::to_string(i / 100);
            fs::create_directories(dir);
            if (i % 2 == 0) {
                for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
                    const auto v = random();
                    std::memcpy(block.data() + j, &v, 8);
                }
            } else {
                for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>('a' + (j * 7 + i) % 26);
            }
            std::ofstream(dir / std::to_string(i), std::ios::binary) << block;
        }
        out.artifact = out.root / "release.tar.gz";
        const std::string tar =
            "tar -czf " + quoted(out.artifact) + " -C " + quoted(out.root / "src") + " brindlecourt";
        const std::string key = "minisign -G -W -p " + quoted(out.root / "k.pub") + " -s " +
                                quoted(out.root / "k.key") + " >/dev/null 2>&1";
        const std::string sign =
            "minisign -S -s " + quoted(out.root / "k.key") + " -m " + quoted(out.artifact) + " >/dev/null 2>&1";
        if (std::system(tar.c_str()) != 0 || std::system(key.c_str()) != 0 || std::system(sign.c_str()) != 0) {
            std::abort();
        }
        out.bytes = read_file(out.artifact);
        out.public_key = base64(read_file(out.root / "k.pub"));
        out.signature = base64(read_file(fs::path(out.artifact.string() + ".minisig")));
        return out;
    }();
    return r;
}

void BM_VerifySignature(benchmark::State& state) {
    const auto& r = release();
    for (auto _ : state) {
        if (!bc::updater::minisign::verify(r.public_key, r.signature, r.bytes)) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes.size()));
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_MinisignVerify(benchmark::State& state) {
    const auto& r = release();
    const std::string command = "minisign -Vm " + quoted(r.artifact) + " -p " + quoted(r.root / "k.pub") + " -q";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("minisign refused");
    }
}
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PrepareDownload(benchmark::State& state) {
    const auto& r = release();
    const fs::path installed = r.root / "installed/brindlecourt";
    fs::create_directories(installed);
    bc::updater::common::CancelSignal cancel;
    for (auto _ : state) {
        auto prepared = bc::updater::installer::prepare_download(r.bytes, "9.0.0", "com.brindlecourt.desktop.core",
                                                                 installed, cancel);
        if (!prepared) state.SkipWithError(prepared.error().to_string().c_str());
        state.PauseTiming();
        prepared->reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarExtract(benchmark::State& state) {
    const auto& r = release();
    const fs::path out = r.root / "extracted";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        const std::string command = "tar -xzf " + quoted(r.artifact) + " -C " + quoted(out);
        if (std::system(command.c_str()) != 0) state.SkipWithError("tar failed");
    }
}
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

namespace installer = bc::updater::installer;
namespace common = bc::updater::common;

std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The update peer serving the artefact, started once.
struct Served {
    std::string url;
    fs::path ca;
    pid_t pid = -1;
};
const Served& served() {
    static const Served s = [] {
        const auto& r = release();
        Served out;
        fs::create_directories(r.root / "served");
        fs::copy_file(r.artifact, r.root / "served/a.tar.gz", fs::copy_options::overwrite_existing);
        const auto authority = bc::net::http::testing::make_test_authority();
        out.ca = r.root / "ca.pem";
        std::ofstream(out.ca) << authority.ca_pem;
        std::ofstream(r.root / "cert.pem") << authority.server_cert_pem;
        std::ofstream(r.root / "key.pem") << authority.server_key_pem;
        auto started = bc::net::http::testing::start_node_peer(
            BC_NODE_PROGRAM, std::string(BC_TEST_PEERS_DIR) + "/update_peer.mjs",
            {(r.root / "cert.pem").string(), (r.root / "key.pem").string(), (r.root / "served").string()},
            (r.root / "peer.log").string());
        if (!started) std::abort();
        out.pid = started->pid;
        out.url = "https://127.0.0.1:" + std::to_string(started->port) + "/a.tar.gz";
        static const pid_t peer = started->pid;
        std::atexit([] { bc::net::http::testing::stop_node_peer(peer, ""); });
        return out;
    }();
    return s;
}

std::expected<std::string, common::UpdateError> fetch() {
    const auto& r = release();
    common::UpdaterServices services;
    services.version = "8.0.0";
    services.extra_ca_pem = read_file(served().ca);
    common::PendingRelease pending;
    pending.version = "9.0.0";
    pending.url = served().url;
    pending.signature = r.signature;
    pending.current_version = "8.0.0";
    common::CancelSignal cancel;
    return common::fetch_artifact(pending, r.public_key, services, cancel,
                                  [](std::uint64_t, std::optional<std::uint64_t>) {});
}

// Streamed into memory, the signature hashed as the body comes. Its CPU
// column is the whole process's (every thread), the peer's left out.
void BM_FetchArtifact(benchmark::State& state) {
    (void)served();
    for (auto _ : state) {
        auto bytes = fetch();
        if (!bytes || bytes->size() != release().bytes.size()) state.SkipWithError("download failed");
    }
}
BENCHMARK(BM_FetchArtifact)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(5);

void BM_CurlDownload(benchmark::State& state) {
    const std::string command = "curl -s --cacert " + quoted(served().ca) + " -o /dev/null " + served().url;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::int64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// Five downloads and preparations: the peak above the start, and what is
// left once each preparation is dropped.
void BM_DownloadAndPrepareMemory(benchmark::State& state) {
    (void)served();
    const fs::path installed = release().root / "memory/brindlecourt";
    fs::create_directories(installed);
    for (auto _ : state) {
        const std::int64_t start = resident_bytes();
        std::int64_t peak = 0;
        std::int64_t left = 0;
        for (int round = 0; round < 5; ++round) {
            // The peak is counted from here.
            std::ofstream("/proc/self/clear_refs") << "5";
            auto bytes = fetch();
            if (!bytes) {
                state.SkipWithError("download failed");
                break;
            }
            common::CancelSignal cancel;
            auto prepared =
                installer::prepare_download(*bytes, "9.0.0", "com.brindlecourt.desktop.core", installed, cancel);
            bytes->clear();
            bytes->shrink_to_fit();
            if (!prepared) {
                state.SkipWithError(prepared.error().to_string().c_str());
                break;
            }
            peak = std::max(peak, peak_resident_bytes() - start);
            prepared->reset();
            left = std::max(left, resident_bytes() - start);
        }
        state.counters["artifact_mib"] = static_cast<double>(release().bytes.size()) / (1024.0 * 1024.0);
        state.counters["peak_growth_mib"] = static_cast<double>(peak) / (1024.0 * 1024.0);
        state.counters["left_mib"] = static_cast<double>(left) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_DownloadAndPrepareMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The running installation the bench's installs record into: the first
// bundle asked for, as start-up sets it once.
const installer::app::Installation* bench_installation(const fs::path& installed) {
    static const installer::app::Installation installation{release().root / "data/update-result.json", installed,
                                                           "8.0.0"};
    return &installation;
}

// A staged 200 MiB bundle beside an installed one, ready to be installed.
std::unique_ptr<installer::PreparedUpdate> staged(const fs::path& installed) {
    const auto& r = release();
    std::error_code ignored;
    fs::remove_all(installed.parent_path(), ignored);
    fs::create_directories(installed / "bin");
    bc::updater::common::CancelSignal cancel;
    auto prepared = installer::prepare_download(r.bytes, "9.0.0", "com.brindlecourt.desktop.core", installed, cancel);
    if (!prepared) return nullptr;
    return std::move(*prepared);
}

// Validate, fingerprint, record, marker, sync, exchange (and the start of
// the new build's executable, a shell script here).
void BM_InstallAtExit(benchmark::State& state) {
    const fs::path installed = release().root / "apps/brindlecourt";
    for (auto _ : state) {
        state.PauseTiming();
        auto prepared = staged(installed);
        if (!prepared) {
            state.SkipWithError("preparation failed");
            break;
        }
        state.ResumeTiming();
        auto done = installer::install_prepared(*prepared, "9.0.0", bench_installation(installed));
        state.PauseTiming();
        if (!done) state.SkipWithError(done.error().failure.to_string().c_str());
        prepared.reset();
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InstallAtExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The kept 200 MiB backup and the record removed after a start.
void BM_ConfirmStartup(benchmark::State& state) {
    const auto& r = release();
    const fs::path installed = r.root / "apps/brindlecourt";
    const fs::path backup = installed.parent_path() / ".brindlecourt-update-bench1";
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        fs::remove_all(installed.parent_path(), ignored);
        fs::create_directories(installed / "bin");
        fs::create_directories(backup);
        if (std::system(("cp -a " + quoted(r.root / "src/brindlecourt") + " " + quoted(backup)).c_str()) != 0) {
            state.SkipWithError("cp failed");
        }
        std::ofstream(backup / installer::backup_file) << installer::write_owner({installed.string()});
        fs::create_directories(r.root / "data");
        std::ofstream(r.root / "data/update-result.json")
            << installer::write_result({"8.0.0", backup.filename().string(), std::nullopt});
        const installer::app::Installation installation{r.root / "data/update-result.json", installed, "8.0.0"};
        state.ResumeTiming();
        if (auto done = installation.confirm_startup(); !done) state.SkipWithError(done.error().to_string().c_str());
    }
}
BENCHMARK(BM_ConfirmStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RemoveCopy(benchmark::State& state) {
    const auto& r = release();
    const fs::path copy = r.root / "copy";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(copy);
        fs::create_directories(copy);
        if (std::system(("cp -a " + quoted(r.root / "src/brindlecourt") + " " + quoted(copy)).c_str()) != 0) {
            state.SkipWithError("cp failed");
        }
        state.ResumeTiming();
        if (std::system(("rm -rf " + quoted(copy)).c_str()) != 0) state.SkipWithError("rm failed");
    }
}
BENCHMARK(BM_RemoveCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Twenty preparations and installations in one process: what stays resident
// after the first (the artefact itself is held by the run throughout).
void BM_InstallCycles(benchmark::State& state) {
    const fs::path installed = release().root / "apps/brindlecourt";
    for (auto _ : state) {
        std::int64_t after_first = 0;
        for (int cycle = 0; cycle < 20; ++cycle) {
            auto prepared = staged(installed);
            if (!prepared || !installer::install_prepared(*prepared, "9.0.0", bench_installation(installed))) {
                state.SkipWithError("install failed");
                break;
            }
            prepared.reset();
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
            if (cycle == 0) after_first = resident_bytes();
        }
        state.counters["rss_growth_kib"] = static_cast<double>(resident_bytes() - after_first) / 1024.0;
    }
}
BENCHMARK(BM_InstallCycles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
