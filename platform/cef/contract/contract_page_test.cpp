// The contract of what pages and the system exchange: scripts the system
// runs in a page, page messages, mute as the page sees it, and downloads.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/contract/testing_contract.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractPages : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractPages, ContractEngines, EngineNames);

constexpr std::size_t kMiB = 1024 * 1024;

TYPED_TEST(ContractPages, ExecuteJavaScriptRunsInThePageFromAnyThread) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    const std::string url = this->page("/page", {{"title", "js"}});
    Tab tab = this->open(url, context);
    auto frame = tab.browser->main_frame();
    frame->execute_java_script("bcHit('js', location.href + ' ' + document.title);", "bc://contract/js.js", 1);
    std::thread other([&] { frame->execute_java_script("bcHit('js-elsewhere', document.title);", "", 0); });
    other.join();
    const auto hit = this->wait_hit("js");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->value, url + " js");
    const auto elsewhere = this->wait_hit("js-elsewhere");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->value, "js");
    this->close(tab);
}

TYPED_TEST(ContractPages, PageMessagesComeFromTheMainFrameAndASubFrame) {
    auto context = this->profile("p");
    const std::string fn = this->harness().page_bridge_function();
    Tab tab = this->open(this->page("/bridge", {{"fn", fn}, {"frames", "both"}}), context);
    ASSERT_TRUE(this->wait([&] { return tab.client->messages().size() >= 2; })) << joined(tab.lines());
    auto messages = tab.client->messages();
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<PageMessage>{{true, "main:xxxxxxxxxxx"}, {false, "child:xxxxxxxxxx"}}));
    const auto main = this->wait_hit("bridge-main");
    const auto child = this->wait_hit("bridge-child");
    ASSERT_TRUE(main && child);
    EXPECT_EQ(main->value, "sent");
    EXPECT_EQ(child->value, "sent");
    this->close(tab);
}

TYPED_TEST(ContractPages, APageMessageOverSixteenMebibytesIsDropped) {
    const struct {
        const char* name;
        std::size_t bytes;
        bool delivered;
    } rows[] = {
        {"exactly 16 MiB is passed on", 16 * kMiB, true},
        {"one byte more is dropped", 16 * kMiB + 1, false},
    };
    auto context = this->profile("p");
    const std::string fn = this->harness().page_bridge_function();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        this->server().clear_hits();
        Tab tab =
            this->open(this->page("/bridge", {{"fn", fn}, {"frames", "main"}, {"bytes", std::to_string(row.bytes)}}),
                       context);
        const auto sent = this->wait_hit("bridge-main");
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->value, "sent");
        // A small message after it: once that one is there, the big one
        // would have come before it.
        this->load(tab, this->page("/bridge", {{"fn", fn}, {"frames", "main"}, {"bytes", "16"}}));
        ASSERT_TRUE(this->wait([&] {
            const auto& m = tab.client->messages();
            return !m.empty() && m.back().text.size() == 16;
        })) << joined(tab.lines());
        std::vector<std::size_t> sizes;
        for (const auto& m : tab.client->messages()) sizes.push_back(m.text.size());
        EXPECT_EQ(sizes, row.delivered ? (std::vector<std::size_t>{row.bytes, 16}) : (std::vector<std::size_t>{16}));
        this->close(tab);
    }
}

TYPED_TEST(ContractPages, PagesThatLoadWhileMutedSeeTheirMediaMuted) {
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/media"), context);
    auto host = tab.browser->host();
    const auto reload_and_look = [&] {
        this->server().clear_hits();
        const std::size_t mark = tab.mark();
        tab.browser->reload();
        EXPECT_TRUE(this->wait_settled(tab, mark));
        const auto hit = this->wait_hit("media");
        EXPECT_TRUE(hit);
        return hit ? hit_json(*hit) : Json();
    };
    const auto first = this->wait_hit("media");
    ASSERT_TRUE(first);
    EXPECT_EQ(hit_json(*first).value("audio_muted", true), false);
    EXPECT_FALSE(host->is_audio_muted());

    host->set_audio_muted(true);
    EXPECT_TRUE(host->is_audio_muted());
    const Json muted = reload_and_look();
    EXPECT_EQ(muted.value("audio_muted", false), true) << json::dump(muted);
    EXPECT_EQ(muted.value("video_muted", false), true) << json::dump(muted);
    EXPECT_EQ(muted.value("context", ""), "suspended") << json::dump(muted);

    host->set_audio_muted(false);
    EXPECT_FALSE(host->is_audio_muted());
    const Json unmuted = reload_and_look();
    EXPECT_EQ(unmuted.value("audio_muted", true), false) << json::dump(unmuted);
    EXPECT_EQ(unmuted.value("video_muted", true), false) << json::dump(unmuted);
    this->close(tab);
}

TYPED_TEST(ContractPages, MuteReachesAPageAlreadyLoaded) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/media"), context);
    ASSERT_TRUE(this->wait_hit("media"));
    tab.browser->host()->set_audio_muted(true);
    this->server().clear_hits();
    tab.browser->main_frame()->execute_java_script("bcMedia();", "", 0);
    const auto hit = this->wait_hit("media");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit_json(*hit).value("audio_muted", false), true) << hit->value;
    EXPECT_EQ(hit_json(*hit).value("video_muted", false), true) << hit->value;
    this->close(tab);
}

// Whether the file at `path` holds exactly the first `size` attachment bytes.
bool holds_attachment(const std::filesystem::path& path, std::uint64_t size) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != size || ec) return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(kMiB);
    std::uint64_t offset = 0;
    while (offset < size &&
           in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kMiB, size - offset)))) {
        for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset) {
            if (chunk[static_cast<std::size_t>(i)] != attachment_byte(offset)) return false;
        }
    }
    return offset == size;
}

TYPED_TEST(ContractPages, ADownloadGoesToTheChosenPathOrStopsWhenCancelled) {
    BC_CONTRACT_REQUIRE(Capability::downloads);
    constexpr std::uint64_t k30MB = 30 * kMiB;
    const struct {
        const char* name;
        std::optional<std::uint64_t> hold_after;
        std::optional<std::int64_t> cancel_after;
    } rows[] = {
        {"30 MB to the chosen path", std::nullopt, std::nullopt},
        {"cancelled while the server holds the rest", kMiB, 1},
    };
    auto context = this->profile("p");
    const auto folder = this->harness().folders().root / "downloads";
    ASSERT_TRUE(EngineHarness::private_folder(folder));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder / (row.cancel_after ? "cancelled.bin" : "big.bin");
        Tab tab = this->open(this->page("/page"), context);
        tab.client->set_download_plan(DownloadPlan{path.string(), row.cancel_after});
        Query query = {{"bytes", std::to_string(k30MB)}, {"filename", "big.bin"}};
        if (row.hold_after) query.emplace_back("hold_after", std::to_string(*row.hold_after));
        tab.browser->host()->start_download(this->page("/attachment", query));
        ASSERT_TRUE(this->wait([&] {
            const auto& d = tab.client->downloads();
            return !d.empty() && (d[0].complete || d[0].canceled);
        })) << "the download neither completed nor was cancelled: "
            << (tab.client->downloads().empty() ? std::string("never began")
                                                : fmt::format("{} of {} bytes", tab.client->downloads()[0].received,
                                                              tab.client->downloads()[0].total));
        const DownloadRecord& record = tab.client->downloads()[0];
        EXPECT_EQ(record.suggested_name, "big.bin");
        if (row.cancel_after) {
            EXPECT_TRUE(record.canceled);
            EXPECT_FALSE(record.complete);
            EXPECT_FALSE(holds_attachment(path, k30MB));
            EXPECT_TRUE(this->wait([&] { return this->server().open_connections() == 0; }))
                << "the held transfer is still open";
        } else {
            EXPECT_EQ(record.received, static_cast<std::int64_t>(k30MB));
            EXPECT_EQ(record.total, static_cast<std::int64_t>(k30MB));
            EXPECT_EQ(record.full_path, path.string());
            EXPECT_TRUE(holds_attachment(path, k30MB));
        }
        const Lines after = this->load(tab, this->page("/page", {{"title", "after"}}));
        EXPECT_EQ(count_of(after, "title after"), 1u) << joined(after);
        this->close(tab);
    }
}

}  // namespace
}  // namespace bc::platform::cef::contract
