/*
 * Drives `list` and `stat` in two ways: against an in-process HTTP peer with scripted replies, and
 * against a real rclone daemon over a temporary folder. A scripted test first sets what the
 * finished job will answer, then makes the call and compares the result or the exact failure text,
 * and where it matters the recorded requests. The script and the request log are shared with the
 * peer's handler under one mutex. Results are read in layers: a failure outside, none for a
 * cancelled question inside, and for `stat` one more layer for a path that does not exist.
 */
#include "plugins/rclone/file_sync/listing.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "net/http/testing/peer.hpp"
#include "plugins/rclone/process.hpp"

namespace bc::plugins::rclone::file_sync {
namespace {

namespace fs = std::filesystem;
using client::Body;
using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

// A scripted RC peer: the job starts as 1, every status is `status`, the
// statistics are `stats`.
class ScriptedListing : public ::testing::Test {
protected:
    // Copies the script under the lock and answers after releasing it, so a test can change the
    // script between two calls. Targets without a branch of their own, among them the ones that
    // start a job, get job id 1; each call therefore polls the same id and sees the current
    // script.
    void SetUp() override {
        m_peer = Peer::start([this](const PeerRequest& request, PeerResponse& response) {
            std::string status, stats;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
                status = m_status;
                stats = m_stats;
            }
            if (request.target == "/job/status") {
                response.send(200, {}, status);
            } else if (request.target == "/core/stats") {
                response.send(200, {}, stats);
            } else if (request.target == "/job/stop") {
                response.send(200, {}, "{}");
            } else {
                response.send(200, {}, R"({"jobid":1})");
            }
        });
        // The port is known only once the peer has started, so the client is made last.
        m_client = BC_MUST(client::RcloneClient::make(
            client::RcAddress{"127.0.0.1", static_cast<std::uint16_t>(m_peer->port())}, Secret(std::string(64, 'a'))));
    }

    // `output` is spliced in as raw JSON, not as a quoted string: `{"list":[]}` becomes
    // `{"finished":true,"success":true,"output":{"list":[]}}`. A row that wants a JSON string must
    // bring its own quotes.
    void finish_with(const std::string& output) {
        std::lock_guard lock(m_mutex);
        m_status = R"({"finished":true,"success":true,"output":)" + output + "}";
    }
    // The status reply only says that the job failed; how the failure is classed hangs on the
    // counters in `stats`, which the peer serves from its own target.
    void fail_with(const std::string& stats) {
        std::lock_guard lock(m_mutex);
        m_status = R"({"finished":true,"success":false,"group":"job/1"})";
        m_stats = stats;
    }
    // Returns a copy, so a test can index the log while the handler may still append to it.
    std::vector<PeerRequest> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // Guards the request log and both script strings below.
    std::mutex m_mutex;
    std::vector<PeerRequest> m_requests;
    std::string m_status;
    // No counted errors by default, so a test that only finishes its job need not set the
    // statistics.
    std::string m_stats = R"({"errors":0,"retryError":false,"fatalError":false})";
    // Counts status requests in the reply-cap test. It is atomic because that handler advances it
    // without taking the mutex.
    std::atomic<int> m_big_sent{0};
    // Declared before the client: members are destroyed in reverse order, so the client goes while
    // its peer is still there.
    std::unique_ptr<Peer> m_peer;
    std::unique_ptr<client::RcloneClient> m_client;
};

// The header exports no constants for these two prefixes, so the tests hold their own copy and a
// changed text fails here.
constexpr std::string_view decode_listing = "failed to decode rclone recursive listing";
constexpr std::string_view decode_probe = "failed to decode rclone path probe";

// The body is compared as text, so the order of its keys counts. Byte order puts `_async` and
// `_filter` before `fs`, because the underscore sorts before lower-case letters, and `noMimeType`
// before `noModTime`. The `Size` and `Name` members in the output show that unread fields are
// ignored.
TEST_F(ScriptedListing, ListSendsItsBodyInByteOrderAndDecodesEntries) {
    finish_with(R"({"list":[{"Path":"a","IsDir":true,"Size":-1},{"Path":"a/b.txt","IsDir":false,"Name":"b.txt"}]})");
    auto [sender, slot] = make_cancel();
    auto listed =
        list(*m_client, slot, Body("brindlecourt-library:brindlecourt/v1/contexts/x"), "/state/filters.txt", true);
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_TRUE(*listed);
    EXPECT_EQ((*listed)->list, (std::vector<ListEntry>{{"a", true}, {"a/b.txt", false}}));
    const auto seen = requests();
    // Starting the job and asking its status are two requests at least; later ones are left open.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/operations/list");
    EXPECT_EQ(seen[0].body, R"({"_async":true,"_filter":{"FilterFrom":["/state/filters.txt"]},)"
                            R"("fs":"brindlecourt-library:brindlecourt/v1/contexts/x",)"
                            R"("opt":{"noMimeType":true,"noModTime":true,"recurse":true},"remote":""})");
    // The poll carries the id that the start returned.
    EXPECT_EQ(seen[1].body, R"({"jobid":1})");
}

// Each row breaks one rule of the shape, and the text must name that rule after the common prefix.
TEST_F(ScriptedListing, ListOutputsOfTheWrongShapeHaveTheirTexts) {
    struct Case {
        const char* output;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({})", fmt::format("{}: missing field `list`", decode_listing)},
        {R"({"list":{}})", fmt::format("{}: `list` is not an array", decode_listing)},
        {R"("text")", fmt::format("{}: output is not an object", decode_listing)},
        {R"({"list":[{"IsDir":true}]})", fmt::format("{}: missing field `Path`", decode_listing)},
        {R"({"list":[{"Path":"a"}]})", fmt::format("{}: missing field `IsDir`", decode_listing)},
        {R"({"list":[{"Path":"a","IsDir":"true"}]})", fmt::format("{}: `IsDir` is not a boolean", decode_listing)},
        {R"({"list":[{"Path":7,"IsDir":true}]})", fmt::format("{}: `Path` is not a string", decode_listing)},
        {R"({"list":[7]})", fmt::format("{}: entry is not an object", decode_listing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        finish_with(c.output);
        auto [sender, slot] = make_cancel();
        // The retry flag is true and yet the decode text is expected: a job that succeeded with an
        // unusable output is not a retryable failure.
        auto listed = list(*m_client, slot, Body("brindlecourt-library:"), "/f", true);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().to_string(), c.error);
    }
    // An empty array is a valid listing with no entries, unlike the absent `list` of the first
    // row, and with the flag false as well.
    finish_with(R"({"list":[]})");
    auto [sender, slot] = make_cancel();
    auto empty = list(*m_client, slot, Body("brindlecourt-library:"), "/f", false);
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->list.empty());
}

// Runs both questions on the same failed job. `stat` takes no retry flag and is expected to answer
// as `list` does with the flag true, apart from its own attention text.
TEST_F(ScriptedListing, FailedJobsAreClassedByTheRetryFlag) {
    struct Case {
        const char* stats;
        bool retry_clean;
        std::string_view list_error;
        std::string_view stat_error;
    };
    const std::string none = R"({"errors":0,"retryError":false,"fatalError":false})";
    // The first two rows differ only in the flag: with nothing counted, true gives the retryable
    // marker and false the attention text. In the third, two counted errors with `retryError` set
    // are retryable although the flag is false. In the fourth the errors are not retryable and the
    // flag true does not help. In the last, `fatalError` outweighs both `retryError` and the flag,
    // even with a count of 0.
    const std::vector<Case> cases = {
        {R"({"errors":0,"retryError":false,"fatalError":false})", true, client::retryable_job_marker,
         client::retryable_job_marker},
        {R"({"errors":0,"retryError":false,"fatalError":false})", false, listing_attention,
         client::retryable_job_marker},
        {R"({"errors":2,"retryError":true,"fatalError":false})", false, client::retryable_job_marker,
         client::retryable_job_marker},
        {R"({"errors":2,"retryError":false,"fatalError":false})", true, listing_attention, probe_attention},
        {R"({"errors":0,"retryError":true,"fatalError":true})", true, listing_attention, probe_attention},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} retry {}", c.stats, c.retry_clean));
        fail_with(c.stats);
        auto [sender, slot] = make_cancel();
        auto listed = list(*m_client, slot, Body("brindlecourt-library:"), "/f", c.retry_clean);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().to_string(), c.list_error);
        auto probed = stat(*m_client, slot, Body("brindlecourt-library:"), "a");
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error().to_string(), c.stat_error);
    }
}

// Covers an entry found, a path that does not exist and an undecodable output; the cancelled
// answer is tested separately.
TEST_F(ScriptedListing, ProbesAnswerAnEntryAbsentOrTheirText) {
    struct Case {
        const char* output;
        std::optional<std::optional<ListEntry>> entry;
        std::string error;
    };
    // `std::optional<ListEntry>{}` becomes an engaged outer optional holding none, which means the
    // path is absent. `std::nullopt` only fills the column in failing rows, where `entry` is not
    // compared. An output without `item` gives the bare prefix, while an `item` of the wrong shape
    // adds the reason.
    const std::vector<Case> cases = {
        {R"({"item":{"Path":"a/b","IsDir":false,"Size":3}})", std::optional<ListEntry>(ListEntry{"a/b", false}), ""},
        {R"({"item":{"Path":"a","IsDir":true}})", std::optional<ListEntry>(ListEntry{"a", true}), ""},
        {R"({"item":null})", std::optional<ListEntry>{}, ""},
        {R"({})", std::nullopt, std::string(decode_probe)},
        {R"([1])", std::nullopt, std::string(decode_probe)},
        {R"({"item":"a"})", std::nullopt, fmt::format("{}: entry is not an object", decode_probe)},
        {R"({"item":{"Path":"a"}})", std::nullopt, fmt::format("{}: missing field `IsDir`", decode_probe)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        finish_with(c.output);
        auto [sender, slot] = make_cancel();
        auto probed = stat(*m_client, slot, Body("brindlecourt-library:"), "a/b");
        if (!c.error.empty()) {
            ASSERT_FALSE(probed);
            EXPECT_EQ(probed.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(probed) << probed.error().to_string();
        // Compares both layers, so an answer of none would not pass for an absent path.
        EXPECT_EQ(*probed, c.entry);
    }
    // The log grows over all rows, so the first request is the start made for the first row.
    // Unlike a listing's body it holds neither `_filter` nor `recurse`.
    EXPECT_EQ(
        requests()[0].body,
        R"({"_async":true,"fs":"brindlecourt-library:","opt":{"noMimeType":true,"noModTime":true},"remote":"a/b"})");
}

// Both refusals must come before the job is started, which the empty log at the end proves for all
// three calls.
TEST_F(ScriptedListing, AFiredSlotOrABadFilterPathSendsNothing) {
    finish_with(R"({"list":[]})");
    auto [sender, slot] = make_cancel();
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this path cannot be written into the JSON
    // body as it is.
    const std::string not_utf8 = "/state/\xff\xfe/filters.txt";
    // Made while the slot has not fired, so the failure can only come from the path.
    auto refused = list(*m_client, slot, Body("brindlecourt-library:"), not_utf8, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "rclone sync filters path is not valid UTF-8");
    // From here on the slot has fired, and both questions must succeed with none inside, not fail.
    sender.send();
    auto listed = list(*m_client, slot, Body("brindlecourt-library:"), "/f", true);
    ASSERT_TRUE(listed);
    EXPECT_FALSE(*listed);
    auto probed = stat(*m_client, slot, Body("brindlecourt-library:"), "a");
    ASSERT_TRUE(probed);
    EXPECT_FALSE(*probed);
    EXPECT_TRUE(requests().empty());
}

// When the start itself is answered with an error, both questions give the unclean marker, even
// with the retry flag true, and the `echo` of the reply's body stays out of the text.
TEST_F(ScriptedListing, AStartThatFailsIsAnUncleanJob) {
    m_peer = Peer::start([](const PeerRequest&, PeerResponse& r) { r.send(500, {}, R"({"error":"echo"})"); });
    // The fixture's client was made with the first peer's port, so it is rebuilt for the new one.
    m_client =
        BC_MUST(client::RcloneClient::make(client::RcAddress{"127.0.0.1", static_cast<std::uint16_t>(m_peer->port())},
                                           Secret(std::string(64, 'a'))));
    auto [sender, slot] = make_cancel();
    auto listed = list(*m_client, slot, Body("brindlecourt-library:"), "/f", true);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), client::unclean_job_marker);
    auto probed = stat(*m_client, slot, Body("brindlecourt-library:"), "a");
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().to_string(), client::unclean_job_marker);
}

// Both caps are inclusive: three entries and a path of eight bytes pass, a fourth entry or a ninth
// byte does not.
TEST_F(ScriptedListing, EntriesAndPathsPastTheirCapsAreTooLarge) {
    const ListingLimits limits{3, 8};
    struct Case {
        std::string output;
        std::string error;
    };
    // Doubled braces are literal ones in a format string: `entry("a")` gives
    // `{"Path":"a","IsDir":false}`.
    const auto entry = [](std::string path) { return fmt::format(R"({{"Path":"{}","IsDir":false}})", path); };
    // Joins its parts unquoted, so the part `7` becomes a bare number in the array, which is an
    // entry of the wrong type.
    const auto listing = [](std::vector<std::string> entries) {
        return fmt::format(R"({{"list":[{}]}})", fmt::join(entries, ","));
    };
    // As long as the count is within its cap, the first bad entry in array order decides the text.
    // The nine-byte path before `7` gives the too-large text; `7` before the same path gives the
    // decode text.
    const std::vector<Case> cases = {
        {listing({entry("a"), entry("b"), entry("c")}), ""},
        {listing({entry("a"), entry("b"), entry("c"), entry("d")}), std::string(listing_too_large)},
        {listing({entry("12345678")}), ""},
        {listing({entry("123456789")}), std::string(listing_too_large)},
        // The cap on entries is judged before any entry's fault.
        {listing({"7", entry("b"), entry("c"), entry("d")}), std::string(listing_too_large)},
        {listing({entry("123456789"), "7"}), std::string(listing_too_large)},
        {listing({"7", entry("123456789")}), fmt::format("{}: entry is not an object", decode_listing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        finish_with(c.output);
        auto [sender, slot] = make_cancel();
        auto listed = list(*m_client, slot, Body("brindlecourt-library:"), "/f", true, limits);
        if (c.error.empty()) {
            EXPECT_TRUE(listed && *listed) << (listed ? "" : listed.error().to_string());
        } else {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().to_string(), c.error);
        }
    }
    // Pins the limits that a caller gets by leaving the last argument out.
    const ListingLimits defaults;
    EXPECT_EQ(defaults.max_entries, 1'000'000u);
    EXPECT_EQ(defaults.max_path_bytes, 4096u);
}

// The listing is decoded from the reply's parse events: members it does not
// read, nesting inside them and a repeated member must not change what a tree
// would have given.
TEST_F(ScriptedListing, OutputsDecodeAsTheirTreeWouldWhateverElseTheyHold) {
    struct Case {
        std::string output;
        std::vector<ListEntry> entries;
        std::string error;
    };
    // In the first row neither the `list` inside `before` nor the `Path` inside `Size` may be
    // taken for the real one. Of a repeated member the last counts, for better or worse: `[7]`
    // followed by a good array passes, a good array followed by `{}` fails, and `IsDir` true
    // followed by null is not a boolean. With several bad entries the first is reported, so the
    // second entry's absent `Path` wins over the third's absent `IsDir`.
    const std::vector<Case> cases = {
        {R"({"before":{"list":[{"Path":"x","IsDir":true}]},"list":[{"Size":[1,{"Path":"y"}],"Path":"a","IsDir":true,)"
         R"("Hashes":{"md5":"0"},"Name":"a"}],"after":[[]]})",
         {{"a", true}},
         ""},
        {R"({"list":[{"Path":"a","IsDir":true}],"list":[{"Path":"b","IsDir":false}]})", {{"b", false}}, ""},
        {R"({"list":[7],"list":[{"Path":"b","IsDir":false}]})", {{"b", false}}, ""},
        {R"({"list":[{"Path":"a","IsDir":true}],"list":{}})",
         {},
         fmt::format("{}: `list` is not an array", decode_listing)},
        {R"({"list":[{"Path":"a","Path":"b","IsDir":false,"IsDir":true}]})", {{"b", true}}, ""},
        {R"({"list":[{"Path":"a","IsDir":true,"IsDir":null}]})",
         {},
         fmt::format("{}: `IsDir` is not a boolean", decode_listing)},
        {R"({"list":[{"Path":{"a":1},"IsDir":true}]})", {}, fmt::format("{}: `Path` is not a string", decode_listing)},
        {R"({"list":[{"Path":"a","IsDir":[true]}]})", {}, fmt::format("{}: `IsDir` is not a boolean", decode_listing)},
        {R"({"list":[[{"Path":"a","IsDir":true}]]})", {}, fmt::format("{}: entry is not an object", decode_listing)},
        {R"({"list":[{"Path":"a","IsDir":true},{"IsDir":true},{"Path":"c"}]})",
         {},
         fmt::format("{}: missing field `Path`", decode_listing)},
        {R"([{"list":[]}])", {}, fmt::format("{}: output is not an object", decode_listing)},
        {R"(null)", {}, fmt::format("{}: output is not an object", decode_listing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        finish_with(c.output);
        auto [sender, slot] = make_cancel();
        auto listed = list(*m_client, slot, Body("brindlecourt-library:"), "/f", true);
        if (!c.error.empty()) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(listed && *listed) << (listed ? "" : listed.error().to_string());
        EXPECT_EQ((*listed)->list, c.entries);
    }
}

// Each status reply is decoded afresh: the unfinished replies' outputs (null
// while running) leave nothing behind, and a finished reply without an
// output is not a listing.
TEST_F(ScriptedListing, OnlyTheFinishedReplysOutputCounts) {
    // Counts over both calls below: the first call uses up replies 0 and 1, and the second gets
    // the default reply.
    std::atomic<int> polls{0};
    m_peer = Peer::start([&polls](const PeerRequest& q, PeerResponse& r) {
        if (q.target != "/job/status") return r.send(200, {}, R"({"jobid":3})");
        switch (polls++) {
            // Holds an entry that would fail as "entry is not an object" if anything of an
            // unfinished reply were kept.
            case 0: return r.send(200, {}, R"({"finished":false,"success":false,"output":{"list":[7]}})");
            case 1:
                return r.send(200, {},
                              R"({"finished":true,"success":true,"output":{"list":[{"Path":"a","IsDir":false}]}})");
            default: return r.send(200, {}, R"({"finished":true,"success":true})");
        }
    });
    m_client =
        BC_MUST(client::RcloneClient::make(client::RcAddress{"127.0.0.1", static_cast<std::uint16_t>(m_peer->port())},
                                           Secret(std::string(64, 'a'))));
    auto [sender, slot] = make_cancel();
    auto listed = list(*m_client, slot, Body("brindlecourt-library:"), "/f", true);
    ASSERT_TRUE(listed && *listed) << (listed ? "" : listed.error().to_string());
    EXPECT_EQ((*listed)->list, (std::vector<ListEntry>{{"a", false}}));
    // The third status reply has finished without an output; the first call's good listing must
    // not show through.
    auto bare = list(*m_client, slot, Body("brindlecourt-library:"), "/f", true);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().to_string(), fmt::format("{}: output is not an object", decode_listing));
}

TEST_F(ScriptedListing, AStatusReplyPastTheReplyCapIsATooLargeListing) {
    m_peer = Peer::start([this](const PeerRequest& q, PeerResponse& r) {
        // Only the first status request gets the oversized reply. Later ones report a finished
        // job, so a client that keeps asking until the job has ended does not wait forever.
        if (q.target == "/job/status" && m_big_sent++ == 0) {
            // Announces one byte more than the cap and closes without a body, so the too-large
            // text must come from the announced length, not from bytes counted.
            r.send_head(200, {{"content-length", std::to_string(client::max_reply_bytes + 1)}});
            r.close();
        } else if (q.target == "/job/status") {
            r.send(200, {}, R"({"finished":true,"success":false})");
        } else {
            r.send(200, {}, q.target == "/operations/list" ? R"({"jobid":4})" : "{}");
        }
    });
    m_client =
        BC_MUST(client::RcloneClient::make(client::RcAddress{"127.0.0.1", static_cast<std::uint16_t>(m_peer->port())},
                                           Secret(std::string(64, 'a'))));
    auto [sender, slot] = make_cancel();
    auto listed = list(*m_client, slot, Body("brindlecourt-library:"), "/f", true);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), listing_too_large);
}

// The real daemon over a local folder.
class DaemonListing : public ::testing::Test {
protected:
    // The filter file and the daemon's own folder lie beside `data`, not in it, so they cannot
    // turn up in the listing. The process must run before the client is made, since it supplies
    // both address and password.
    void SetUp() override {
        // Process id and test name keep test processes running side by side apart; the removal
        // below clears what an earlier run under the same name left.
        m_root = fs::temp_directory_path() / ("bc-rclone-listing-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "data" / "docs");
        std::ofstream(m_root / "data" / "docs" / "a.txt") << "a";
        std::ofstream(m_root / "data" / "b.tmp") << "b";
        std::ofstream(m_root / "filters.txt") << "- *.tmp\n";
        m_process =
            BC_MUST(process::RcloneProcess::start({BC_RCLONE_TEST_BINARY, m_root / "rclone", BC_RCLONE_TEST_VERSION},
                                                  "user-1"));
        m_client = BC_MUST(client::RcloneClient::make(m_process->rc_addr(), m_process->password()));
    }
    // The daemon is stopped before its folder is removed, so it cannot write there during the
    // removal.
    void TearDown() override {
        m_client.reset();
        (void)process::RcloneProcess::stop(std::move(m_process));
        fs::remove_all(m_root);
    }

    fs::path m_root;
    std::unique_ptr<process::RcloneProcess> m_process;
    std::unique_ptr<client::RcloneClient> m_client;
};

TEST_F(DaemonListing, ListsALocalRootThroughItsFiltersAndProbesPaths) {
    auto [sender, slot] = make_cancel();
    const Body data((m_root / "data").string());
    auto listed = list(*m_client, slot, data, m_root / "filters.txt", true);
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_TRUE(*listed);
    auto entries = (*listed)->list;
    // Sorted here so that the test does not depend on the order in which the daemon lists.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // `b.tmp` is absent because of the filter rule, and the folder `docs` is an entry of its own
    // beside the file in it.
    EXPECT_EQ(entries, (std::vector<ListEntry>{{"docs", true}, {"docs/a.txt", false}}));

    auto file = stat(*m_client, slot, data, "docs/a.txt");
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(*file, std::optional<ListEntry>(ListEntry{"docs/a.txt", false}));
    auto folder = stat(*m_client, slot, data, "docs");
    ASSERT_TRUE(folder) << folder.error().to_string();
    EXPECT_EQ(*folder, std::optional<ListEntry>(ListEntry{"docs", true}));
    // An absent path is an answer, not a failure: the two outer layers hold and only the innermost
    // is empty.
    auto missing = stat(*m_client, slot, data, "nope.txt");
    ASSERT_TRUE(missing) << missing.error().to_string();
    ASSERT_TRUE(*missing);
    EXPECT_FALSE(**missing);
}

// With the retry flag false, an absent root gives the attention text. For the absent filter file
// only the failure itself is pinned, not its text.
TEST_F(DaemonListing, AMissingRootOrFilterFileFailsTheListing) {
    auto [sender, slot] = make_cancel();
    auto no_root = list(*m_client, slot, Body((m_root / "absent").string()), m_root / "filters.txt", false);
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().to_string(), listing_attention);
    auto no_filter = list(*m_client, slot, Body((m_root / "data").string()), m_root / "absent.txt", false);
    EXPECT_FALSE(no_filter);
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync
