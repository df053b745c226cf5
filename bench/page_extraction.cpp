// The page article extraction: a 2 MB page (a 40 KB article inside navigation,
// comments and scripts) extracted end to end, child process included, against
// libxml2's bare parse of the same bytes in-process (target: at most 4x); the
// child's fixed cost on a 1 KB page; and the extractor alone on 5,000 against
// 50,000 elements (target: at most 15x); ten 2 MB pages extracted at once
// (the application grows only by the sources it holds); and 1,000
// extractions in a row.

#include <dirent.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/agent/artifacts.hpp"
#include "plugins/agent/tools/page_extraction/child.hpp"
#include "plugins/agent/tools/page_extraction/extract.hpp"

namespace pe = bc::plugins::agent::tools::page_extraction;

namespace {

std::string paragraph(int i) {
    return "<p>Paragraph " + std::to_string(i) +
           " of the article goes on about the harbour, the bridge, the council and the crews, with commas, "
           "clauses and enough words to read like a real piece of writing for people who care.</p>\n";
}

std::string noisy_page(std::size_t total_bytes, std::size_t article_bytes) {
    std::string article = "<article class=\"story\"><h1>Harbour</h1>";
    for (int i = 0; article.size() < article_bytes; ++i) article += paragraph(i);
    article += "</article>";
    std::string noise;
    for (int i = 0; noise.size() < total_bytes - article.size(); ++i) {
        switch (i % 3) {
            case 0:
                noise += "<nav class=\"menu\"><ul><li><a href=\"/s" + std::to_string(i) +
                         "\">Section</a></li><li><a href=\"/t" + std::to_string(i) + "\">Topic</a></li></ul></nav>\n";
                break;
            case 1:
                noise += "<div class=\"comment\"><p>Nice one " + std::to_string(i) + "!</p><span>reply</span></div>\n";
                break;
            default:
                // Scripts carry most of the bytes, as on real pages: the element
                // count stays below the limit.
                noise += "<script>";
                for (int j = 0; j < 20; ++j)
                    noise += "window.track && track(\"view\", " + std::to_string(i * 20 + j) + ", {a: [1, 2, 3]});\n";
                noise += "</script>\n";
        }
    }
    // Cut between two pieces, never inside a script.
    std::size_t half = noise.find("\n<nav", noise.size() / 2);
    half = half == std::string::npos ? noise.size() : half + 1;
    return "<html><head><title>Harbour</title></head><body>" + noise.substr(0, half) + article + noise.substr(half) +
           "</body></html>";
}

std::string elements_page(int paragraphs) {
    std::string page = "<html><body><article>";
    for (int i = 0; i < paragraphs; ++i)
        page += "<p>Text, with <b>bold</b> " + std::to_string(i) + " words, more words follow.</p>";
    return page + "</article></body></html>";
}

void use_test_child() { pe::testing::set_child_program(BC_PAGE_EXTRACT_TEST_CHILD); }

void BM_ExtractArticleWithChild(benchmark::State& state) {
    use_test_child();
    const std::string page = noisy_page(2'000'000, 40'000);
    const auto folder = std::filesystem::temp_directory_path() / ("bc-bench-extract-" + std::to_string(::getpid()));
    auto session = bc::plugins::agent::artifacts::ArtifactSession::in_folder(folder);
    for (auto _ : state) {
        auto path = pe::extract_article(*session, "app", {page, "https://news.example/a"});
        if (!path) state.SkipWithError(path.error().message.c_str());
        benchmark::DoNotOptimize(path);
    }
    session.reset();
    std::filesystem::remove_all(folder);
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["child_peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_ExtractArticleWithChild)->Unit(benchmark::kMillisecond);

void BM_BareLibxml2Parse(benchmark::State& state) {
    const std::string page = noisy_page(2'000'000, 40'000);
    for (auto _ : state) {
        htmlDocPtr doc =
            htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "UTF-8",
                           HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
}
BENCHMARK(BM_BareLibxml2Parse)->Unit(benchmark::kMillisecond);

void BM_ChildFixedCost(benchmark::State& state) {
    use_test_child();
    std::string page = elements_page(12);
    for (auto _ : state) {
        auto result = pe::parse_in_child(page, std::nullopt);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ChildFixedCost)->Unit(benchmark::kMillisecond);

void BM_ExtractorElements(benchmark::State& state) {
    // Three elements a paragraph (p, b and their text's parent count once).
    const std::string page = elements_page(static_cast<int>(state.range(0)) / 2);
    for (auto _ : state) {
        auto result = pe::extract_readable(page, std::nullopt);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ExtractorElements)->Arg(5'000)->Arg(49'000)->Unit(benchmark::kMillisecond);

std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir && ::readdir(dir)) ++count;
    if (dir) ::closedir(dir);
    return count;
}

// Ten 2 MB pages extracted at once, each source held by its caller: the
// application's resident growth against the ten sources' bytes, and the
// children's peak resident size.
void BM_TenLargePagesAtOnce(benchmark::State& state) {
    use_test_child();
    const std::string page = noisy_page(2'000'000, 40'000);
    (void)pe::parse_in_child(page, std::nullopt);  // warm
    const std::size_t rss_before = resident_kib();
    std::size_t peak = rss_before;
    for (auto _ : state) {
        std::vector<std::string> sources(10, page);
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak, resident_kib());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (const auto& source : sources) {
            threads.emplace_back([&source, &failed] {
                if (!pe::parse_in_child(source, std::nullopt)) ++failed;
            });
        }
        for (auto& t : threads) t.join();
        done.store(true);
        sampler.join();
        if (failed.load() > 0) state.SkipWithError("an extraction failed");
    }
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["rss_growth_kib"] = static_cast<double>(peak) - static_cast<double>(rss_before);
    state.counters["sources_kib"] = static_cast<double>(10 * page.size()) / 1024.0;
    state.counters["child_peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_TenLargePagesAtOnce)->Iterations(3)->Unit(benchmark::kMillisecond);

// 1,000 extractions in a row (targets: resident growth at most 4 MiB, no
// descriptor left).
void BM_ThousandExtractionsInARow(benchmark::State& state) {
    use_test_child();
    const std::string page = elements_page(12);
    for (int i = 0; i < 20; ++i) (void)pe::parse_in_child(page, std::nullopt);  // warm
    const std::size_t rss_before = resident_kib();
    const std::size_t fds_before = open_descriptors();
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            auto result = pe::parse_in_child(page, std::nullopt);
            if (!result) state.SkipWithError(result.error().c_str());
        }
    }
    state.counters["rss_growth_kib"] = static_cast<double>(resident_kib()) - static_cast<double>(rss_before);
    state.counters["fds_left"] = static_cast<double>(open_descriptors()) - static_cast<double>(fds_before);
}
BENCHMARK(BM_ThousandExtractionsInARow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
