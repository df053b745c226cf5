// The saved-password store: an add to a store of 3,000 entries (seal and
// durable write of the whole list) against write_file_atomic of the same
// number of bytes (target a/b at most 1.3; also alternating in one loop), a visit of 3,000 entries against
// one (reported per entry), and the resident memory of 1,000 add/remove
// cycles after a warm-up (target: within 1 MiB); load_csv_file of a
// 1,024,000-byte file against a plain read of it (target a/b at most 3).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/cef/passwords/sealed_store.hpp"
#include "plugins/browser/password_manager/password_manager.hpp"
#include "util/atomic_file.hpp"

namespace {

namespace cef = bc::platform::cef;
namespace passwords = bc::platform::cef::passwords;
namespace keychain = bc::platform::os::keychain;

std::filesystem::path scratch() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / fmt::format("bc-bench-passwords-{}", ::getpid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

cef::RefPtr<cef::PasswordEntry> entry_of(std::size_t i) {
    return cef::make_ref<cef::PasswordEntry>(fmt::format("https://site-{}.example/login", i), "user@example.org",
                                             fmt::format("password-{:08}", i), "a note");
}

// A store of `count` entries in a fresh file; the key from an in-memory store
// (the Secret Service is not what is measured).
cef::RefPtr<passwords::SealedPasswordStore> store_of(std::size_t count, const std::string& name) {
    const auto file = scratch() / name;
    std::filesystem::remove(file);
    auto secrets = std::make_shared<keychain::FakeSecretStore>();
    auto store = passwords::SealedPasswordStore::open({file, secrets});
    if (!store) return nullptr;
    std::vector<passwords::StoredEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        auto e = entry_of(i);
        entries.emplace_back(e->url(), e->username(), e->password(), e->note());
    }
    return cef::make_ref<passwords::SealedPasswordStore>(file, keychain::SecretBuffer(std::string(32, '\x11')),
                                                          std::move(entries));
}

// The file a store of `count` entries writes.
bc::Result<std::string> sealed_of(std::size_t count) {
    std::vector<passwords::StoredEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        auto e = entry_of(i);
        entries.emplace_back(e->url(), e->username(), e->password(), e->note());
    }
    return passwords::seal(entries, std::string(32, '\x11'));
}

std::size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_AddAt3000(benchmark::State& state) {
    auto store = store_of(3000, "add.sealed");
    if (!store) return state.SkipWithError("no store");
    std::size_t next = 100000;
    for (auto _ : state) {
        if (store->add_password(entry_of(next)) != cef::kPasswordOk) return state.SkipWithError("add failed");
        state.PauseTiming();
        (void)store->remove_password(entry_of(next));
        ++next;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddAt3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteFileAtomicOfTheSameBytes(benchmark::State& state) {
    auto bytes = sealed_of(3001);
    if (!bytes) return state.SkipWithError("no seal");
    const auto file = scratch() / "plain.sealed";
    for (auto _ : state) {
        if (!bc::write_file_atomic(file, *bytes, 0600)) return state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteFileAtomicOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two, alternating in one loop so that both meet the same disk:
// "ratio" is the summed add time over the summed write time (the row's
// figure on a busy machine), "add_p95_ms" the add's 95th percentile.
void BM_AddAgainstWriteAlternating(benchmark::State& state) {
    auto store = store_of(3000, "alternating.sealed");
    if (!store) return state.SkipWithError("no store");
    auto bytes = sealed_of(3001);
    if (!bytes) return state.SkipWithError("no seal");
    const auto plain = scratch() / "alternating-plain.sealed";
    using clock = std::chrono::steady_clock;
    std::vector<double> adds;
    double add_total = 0;
    double write_total = 0;
    std::size_t next = 200000;
    std::size_t round = 0;
    for (auto _ : state) {
        auto timed = [](auto&& step) {
            const auto start = clock::now();
            const bool ok = step();
            return ok ? std::chrono::duration<double, std::milli>(clock::now() - start).count() : -1.0;
        };
        auto add = [&] { return store->add_password(entry_of(next)) == cef::kPasswordOk; };
        auto write = [&] { return bool(bc::write_file_atomic(plain, *bytes, 0600)); };
        // Each goes first every other round, so neither always follows the removal's write.
        double add_ms = 0;
        double write_ms = 0;
        if (round++ % 2 == 0) {
            add_ms = timed(add);
            write_ms = timed(write);
        } else {
            write_ms = timed(write);
            add_ms = timed(add);
        }
        if (add_ms < 0 || write_ms < 0) return state.SkipWithError("add or write failed");
        (void)store->remove_password(entry_of(next++));
        adds.push_back(add_ms);
        add_total += add_ms;
        write_total += write_ms;
    }
    std::ranges::sort(adds);
    state.counters["ratio"] = write_total > 0 ? add_total / write_total : 0;
    state.counters["add_p95_ms"] = adds.empty() ? 0 : adds[adds.size() * 95 / 100];
}
BENCHMARK(BM_AddAgainstWriteAlternating)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

class Counting final : public cef::PasswordVisitor {
public:
    std::size_t seen = 0;
    bool visit(const cef::RefPtr<cef::PasswordEntry>& e, int, int) override {
        seen += e->password().size();
        return true;
    }
};

void BM_VisitAll(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    auto store = store_of(count, fmt::format("visit-{}.sealed", count));
    if (!store) return state.SkipWithError("no store");
    for (auto _ : state) {
        auto visitor = cef::make_ref<Counting>();
        (void)store->visit_all(visitor);
        benchmark::DoNotOptimize(visitor->seen);
    }
    state.counters["per_entry_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VisitAll)->Arg(1)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_AddRemoveCyclesResidentMemory(benchmark::State& state) {
    auto store = store_of(100, "cycles.sealed");
    if (!store) return state.SkipWithError("no store");
    auto cycle = [&](std::size_t i) {
        (void)store->add_password(entry_of(1000000 + i));
        (void)store->remove_password(entry_of(1000000 + i));
    };
    for (std::size_t i = 0; i < 200; ++i) cycle(i);  // warm-up
    double grown = 0;
    for (auto _ : state) {
        const auto before = rss_bytes();
        for (std::size_t i = 0; i < 1000; ++i) cycle(i);
        grown = static_cast<double>(rss_bytes()) - static_cast<double>(before);
    }
    state.counters["rss_growth_kib"] = grown / 1024.0;
}
BENCHMARK(BM_AddRemoveCyclesResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

std::filesystem::path csv_of_limit() {
    const auto file = scratch() / "limit.csv";
    std::string text = "url,username,password,note\n";
    // Under 3,000 rows of about 345 bytes: quoted fields, doubled quotes, CRLF.
    const std::string note(300, 'n');
    for (std::size_t i = 0; text.size() < 1024000 - 400; ++i) {
        text += fmt::format("https://site-{}.example/login,user{}@example.org,\"pass,\"\"{:08}\",{}\r\n", i, i, i, note);
    }
    text.resize(1024000, ' ');
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

void BM_LoadCsvFileAtTheLimit(benchmark::State& state) {
    const auto file = csv_of_limit();
    for (auto _ : state) {
        auto text = bc::plugins::browser::password_manager::import::load_csv_file(file);
        if (!text) return state.SkipWithError(text.error().message.c_str());
        benchmark::DoNotOptimize(text->data());
    }
}
BENCHMARK(BM_LoadCsvFileAtTheLimit)->Unit(benchmark::kMicrosecond);

void BM_PlainReadOfTheSameFile(benchmark::State& state) {
    const auto file = csv_of_limit();
    for (auto _ : state) {
        std::ifstream in(file, std::ios::binary);
        std::string text(1024001, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_PlainReadOfTheSameFile)->Unit(benchmark::kMicrosecond);

}  // namespace
