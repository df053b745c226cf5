// The contract of a frame's source: the engine's serialisation of the real
// document, whatever the page's scripts do, in full up to the cap, and a
// visitor released unanswered when the renderer dies.

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/testing_contract.hpp"
#include "util/text.hpp"

namespace bc::platform::cef::contract {
namespace {

template <class H>
class ContractSource : public ContractTest<H> {};
TYPED_TEST_SUITE(ContractSource, ContractEngines, EngineNames);

// A slice of the Chromium engine's reads.
constexpr std::size_t kSlice = 1024 * 1024;

struct SourceRecord {
    std::vector<std::pair<std::string, bool>> calls;  // UTF-8 text, cut
    // Set when the last reference to the visitor goes, whether or not it was answered. Once it is
    // true no further call can come, so the tests wait for it before counting calls.
    bool released = false;
};

class SourceProbe final : public StringVisitor {
public:
    explicit SourceProbe(std::shared_ptr<SourceRecord> record) : m_record(std::move(record)) {}
    ~SourceProbe() override { m_record->released = true; }
    void visit(std::u16string_view text, bool cut) override {
        // The text is only a view, so it is converted into a string of the record's own while the
        // call lasts.
        m_record->calls.emplace_back(util::text::utf16_to_utf8(text), cut);
    }

private:
    std::shared_ptr<SourceRecord> m_record;
};

std::shared_ptr<SourceRecord> ask_source(const Tab& tab) {
    auto record = std::make_shared<SourceRecord>();
    auto frame = tab.browser->main_frame();
    EXPECT_TRUE(frame && frame->is_valid());
    // The probe is handed over without keeping a reference, so its destruction depends on the
    // engine alone. Without a frame no probe is made and the record is never marked released.
    if (frame) frame->get_source(make_ref<SourceProbe>(record));
    return record;
}

// Our renderers (descendants of this process started with --type=renderer).
std::vector<pid_t> own_renderers() {
    const auto processes = chromium::testing::all_processes();
    std::vector<pid_t> ours{::getpid()};
    std::vector<pid_t> renderers;
    // A child may be listed before its parent, so the passes repeat until one adds nothing. If 30,
    // a child of 20, comes before 20, a child of ours, the first pass finds 20 and the second 30.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : processes) {
            // Skipping processes already found keeps the result free of duplicates and lets the
            // loop end.
            if (std::find(ours.begin(), ours.end(), p.pid) != ours.end()) continue;
            if (std::find(ours.begin(), ours.end(), p.ppid) == ours.end()) continue;
            ours.push_back(p.pid);
            grew = true;
            std::string cmdline = chromium::testing::read_text(fmt::format("/proc/{}/cmdline", p.pid));
            if (cmdline.find("--type=renderer") != std::string::npos) renderers.push_back(p.pid);
        }
    }
    return renderers;
}

TYPED_TEST(ContractSource, TheSourceIsTheRealDocumentWhateverThePageOverrides) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/source/override"), context);
    // Two reads at once: each visitor gets its own answer.
    auto first = ask_source(tab);
    auto second = ask_source(tab);
    // Waits for the release and not for the first call, so a visitor called twice would be caught
    // by the count below.
    ASSERT_TRUE(this->wait([&] { return first->released && second->released; }));
    for (const auto& record : {first, second}) {
        ASSERT_EQ(record->calls.size(), 1u);
        const auto& [html, cut] = record->calls[0];
        EXPECT_FALSE(cut);
        EXPECT_TRUE(html.starts_with("<!DOCTYPE html><html><head><title>override</title><script>"))
            << html.substr(0, 200);
        EXPECT_TRUE(html.ends_with("<body><p id=\"real\">real</p></body></html>")) << html.substr(html.size() - 200);
    }
    this->close(tab);
}

TYPED_TEST(ContractSource, EachReadIsOfTheDocumentShownNow) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    Tab tab = this->open(this->page("/page", {{"title", "first"}}), context);
    for (const char* title : {"first", "second", "third"}) {
        SCOPED_TRACE(title);
        // The tab was opened on the first page; the later ones replace it in the same tab, so a
        // source kept from an earlier read would show the wrong title.
        if (std::string_view(title) != "first") this->load(tab, this->page("/page", {{"title", title}}));
        auto record = ask_source(tab);
        ASSERT_TRUE(this->wait([&] { return record->released; }));
        ASSERT_EQ(record->calls.size(), 1u);
        EXPECT_NE(record->calls[0].first.find(fmt::format("<title>{}</title>", title)), std::string::npos)
            << record->calls[0].first.substr(0, 300);
    }
    this->close(tab);
}

TYPED_TEST(ContractSource, ALongDocumentComesWholeUpToTheCapAndIsCutThere) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    // The page's text around its comment, in bytes and units alike.
    constexpr std::size_t kHead = std::string_view("<html><head></head><body><!--").size();
    // Head and tail come to 29 and 17 bytes, so a document of n characters has n - 46 of filling.
    constexpr std::size_t kTail = std::string_view("--></body></html>").size();
    constexpr std::size_t kMi = 1024 * 1024;
    const struct {
        const char* name;
        std::size_t chars;
        const char* fill;
        // Counted from the start of the filling, hence the minus kHead in the row. The pair then
        // begins at the last unit below the cap: one half would fit and the other not, so the text
        // ends one unit short.
        std::size_t pair_at;  // 0: none
        // Size in UTF-8. The euro row has 12582866 signs of three bytes and 46 bytes of markup,
        // 37748644 in all. That is more bytes than 32 Mi, yet nothing is cut, since the cap counts
        // characters.
        std::size_t bytes;
        bool cut;
    } rows[] = {
        {"three slices and a bit", 3 * kSlice + 7, "x", 0, 3 * kSlice + 7, false},
        {"40 Mi characters are cut at 32 Mi", 40 * kMi, "x", 0, kMaxSourceCharacters, true},
        {"a surrogate pair across the cap is left out whole", 33 * kMi, "x", kMaxSourceCharacters - 1 - kHead,
         kMaxSourceCharacters - 1, true},
        // Chromium writes each as a six-byte escape: more than one DevTools
        // message holds, so the text comes in slices.
        {"12 Mi characters past ASCII come whole", 12 * kMi, "euro", 0, kHead + 3 * (12 * kMi - kHead - kTail) + kTail,
         false},
    };
    auto context = this->profile("p");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Tab tab = this->open(this->page("/source/big", {{"chars", std::to_string(row.chars)},
                                                        {"fill", row.fill},
                                                        {"pair_at", std::to_string(row.pair_at)}}),
                             context);
        auto record = ask_source(tab);
        ASSERT_TRUE(this->wait([&] { return record->released; }, std::chrono::seconds(60)));
        ASSERT_EQ(record->calls.size(), 1u);
        const auto& [html, cut] = record->calls[0];
        EXPECT_EQ(cut, row.cut);
        // Asserted before the contents are looked at, because the offsets below rely on this size.
        ASSERT_EQ(html.size(), row.bytes);
        EXPECT_TRUE(html.starts_with("<html><head></head><body><!--"));
        if (std::string_view(row.fill) == "x") {
            // In a whole document the first other character starts the tail, at 3145735 - 17 =
            // 3145718 in the first row. A cut one has lost its tail, so nothing but x may follow
            // the head, not even half a pair.
            EXPECT_EQ(html.find_first_not_of('x', kHead), row.cut ? std::string::npos : row.bytes - kTail);
        } else {
            // A euro sign takes three bytes in UTF-8, so six bytes are the first two signs.
            EXPECT_EQ(html.substr(kHead, 6), "\u20ac\u20ac");
            EXPECT_TRUE(html.ends_with("\u20ac--></body></html>"));
        }
        this->close(tab);
    }
}

TYPED_TEST(ContractSource, ARendererKilledDuringAReadReleasesTheVisitorUnanswered) {
    BC_CONTRACT_REQUIRE(Capability::javascript);
    auto context = this->profile("p");
    // Made large so that the read is still under way when the renderers are killed.
    Tab tab = this->open(this->page("/source/big", {{"chars", std::to_string(40 * 1024 * 1024)}}), context);
    auto record = ask_source(tab);
    const auto renderers = own_renderers();
    ASSERT_FALSE(renderers.empty());
    // Every renderer of this process is killed, since the list does not tell which one holds the
    // tab.
    for (pid_t pid : renderers) ::kill(pid, SIGKILL);
    ASSERT_TRUE(this->wait([&] { return record->released; }));
    // The visitor must be dropped without a call: no empty text and no part of the document passed
    // off as an answer.
    EXPECT_TRUE(record->calls.empty());
    this->close(tab);
}

}  // namespace
}  // namespace bc::platform::cef::contract
