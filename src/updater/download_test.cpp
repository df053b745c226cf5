// The artefact's download from the update peer: progress, the length and
// size bounds, the signature over every byte, and each failure's error.

#include "updater/download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "updater/testing_minisign.hpp"
#include "updater/testing_peer.hpp"

namespace bc::updater::common {
namespace {

namespace fs = std::filesystem;

// Threads of this process whose name is `name`.
std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    // Linux keeps one folder here for each live thread. A thread that ends during the walk leaves
    // comm empty and is not counted.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        // getline drops the newline the kernel puts after the name. "updater-hash" has 12
        // characters and fits the 15 that Linux keeps, so it compares whole.
        std::getline(std::ifstream(task.path() / "comm"), comm);
        n += comm == name ? 1 : 0;
    }
    return n;
}

// Calls fetch_artifact directly against the peer, without the update state or staging around it.
// SetUp serves and signs one good artefact; a test then alters the served bytes, the release, the
// key or the peer's behaviour and calls fetch(). The progress list is filled on the HTTP client's
// thread and read once the call has returned.
class UpdateDownload : public ::bc::updater::testing::UpdatePeerTest {
protected:
    void SetUp() override {
        if (!::bc::updater::testing::minisign_installed()) GTEST_SKIP() << "minisign is not installed (scripts/setup)";
        ::bc::updater::testing::UpdatePeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(::bc::updater::testing::make_minisign_key(root, "release"));
        ASSERT_TRUE(::bc::updater::testing::make_minisign_key(root, "other"));
        // Three slices of 1 MiB and 17 bytes more, so the body does not end on a slice boundary.
        artifact = std::string(3 * 1024 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>((i * 131) >> 3);
        // Must come before sign(), which signs the file in served/.
        serve("a.tar.gz", artifact);
        release.url = base + "/a.tar.gz";
        release.signature = sign("release");
        public_key = ::bc::updater::testing::base64(::bc::updater::testing::read_file(root / "release.pub"));
    }
    // Signs whatever is served at the moment of the call; a test that wants a mismatch changes the
    // served file afterwards. The output is named after the key, so signing again with the same
    // key replaces the earlier file.
    std::string sign(const std::string& key, bool legacy = false) {
        const fs::path out = root / ("a." + key + ".minisig");
        EXPECT_EQ(::bc::updater::testing::run_minisign(std::string(legacy ? "-S -l -s " : "-S -s ") +
                                                       ::bc::updater::testing::quoted(root / (key + ".key")) + " -m " +
                                                       ::bc::updater::testing::quoted(root / "served/a.tar.gz") +
                                                       " -x " + ::bc::updater::testing::quoted(out)),
                  0);
        return ::bc::updater::testing::base64(::bc::updater::testing::read_file(out));
    }
    std::expected<std::string, UpdateError> fetch(DownloadLimits limits = {}) {
        // Each call records its own progress, while `cancel` carries over from one call to the
        // next.
        progress.clear();
        return fetch_artifact(
            release, public_key, *updater->services(), cancel,
            [this](std::uint64_t d, std::optional<std::uint64_t> t) { progress.emplace_back(d, t); }, limits);
    }

    std::string artifact;
    PendingRelease release;
    std::string public_key;
    // Nothing resets a CancelSignal, so once cancelled it also ends the later downloads of the
    // same test.
    CancelSignal cancel;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
};

TEST_F(UpdateDownload, TheSignedArtifactArrivesInPiecesWithItsProgress) {
    auto bytes = fetch();
    ASSERT_TRUE(bytes) << error_code(bytes.error());
    EXPECT_EQ(*bytes, artifact);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(),
              std::make_pair(std::uint64_t{artifact.size()}, std::optional<std::uint64_t>(artifact.size())));
    for (std::size_t i = 1; i < progress.size(); ++i) {
        // Strictly more each time: an empty piece would repeat the last count and fail here.
        EXPECT_GT(progress[i].first, progress[i - 1].first);
        EXPECT_LE(progress[i].first - progress[i - 1].first, 1024u * 1024u);
    }
    const Json requests = served_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["accept"], "application/octet-stream");
    EXPECT_EQ(requests[0]["userAgent"], "brindlecourt-updater/1.4.9");

    // Without a length the total stays unknown and the bytes still count.
    fault(Json{{"kind", "length"}, {"value", ""}});
    // read_content_length gives nothing for an empty value, and a missing header leaves the total
    // unset as well. No room is reserved then, and the body grows as it arrives.
    bytes = fetch();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{artifact.size()}, std::optional<std::uint64_t>()));
}

TEST_F(UpdateDownload, EachFailureEndsWithItsErrorAndNoBytes) {
    // A null `fault` or an empty `change` means that the case leaves that side alone.
    struct Case {
        const char* name;
        Json fault;
        std::function<void()> change;
        UpdateError error;
    };
    // The cases stop at different stages. A bad key, a bad signature text and a plain http url
    // fail before any request, so nothing needs to listen at that url. The declared length and the
    // error statuses fail on the head, the cut connection in the body, and the flipped byte only
    // after the whole body has come.
    const Case cases[] = {
        {"2 GiB + 1 declared", Json{{"kind", "length"}, {"value", "2147483649"}}, nullptr,
         UpdateError::InvalidArtifact},
        {"more received than the bound", nullptr, nullptr, UpdateError::InvalidArtifact},
        {"a cut connection", Json{{"kind", "cut"}, {"after", 100000}}, nullptr, UpdateError::Network},
        {"404", Json{{"kind", "status"}, {"status", 404}}, nullptr, UpdateError::Network},
        {"500", Json{{"kind", "status"}, {"status", 500}}, nullptr, UpdateError::Network},
        {"a redirect", Json{{"kind", "redirect"}}, nullptr, UpdateError::Network},
        {"a flipped byte", nullptr,
         [this] {
             std::string tampered = this->artifact;
             // The signature remains the one made over the good artefact, and the length does not
             // change.
             tampered[777] ^= 1;
             this->serve("a.tar.gz", tampered);
         },
         UpdateError::InvalidArtifact},
        {"another key's signature", nullptr, [this] { this->release.signature = this->sign("other"); },
         UpdateError::InvalidArtifact},
        {"a signature that is not Base64", nullptr, [this] { this->release.signature = "%%%"; },
         UpdateError::InvalidArtifact},
        {"a key that is not Base64", nullptr, [this] { this->public_key = "%%%"; }, UpdateError::InvalidArtifact},
        {"a plain http url", nullptr, [this] { this->release.url = "http://127.0.0.1:1/a.tar.gz"; },
         UpdateError::Network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved_release = release;
        const auto saved_key = public_key;
        // Also undoes a tampered body from an earlier case, and comes before `change`, which may
        // replace it again.
        serve("a.tar.gz", artifact);
        if (!c.fault.is_null()) fault(c.fault);
        if (c.change) c.change();
        DownloadLimits limits;
        if (std::string_view(c.name) == "more received than the bound") limits.max_bytes = 1024 * 1024;
        auto bytes = fetch(limits);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), c.error);
        // 2147483649 is one more than max_artifact_bytes, so the head alone settles it and no
        // piece is ever reported.
        if (std::string_view(c.name) == "2 GiB + 1 declared") {
            EXPECT_TRUE(progress.empty());
        }
        release = saved_release;
        public_key = saved_key;
    }
}

TEST_F(UpdateDownload, AStalledBodyFailsAtTheReadLimit) {
    stall_timeout = std::chrono::seconds(1);
    // The services have to be installed again to take up the new stall_timeout.
    install_services({base + "/latest.json"});
    fault(Json{{"kind", "stall"}});
    auto bytes = fetch();
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), UpdateError::Network);
}

TEST_F(UpdateDownload, ACancelEndsAWaitingDownloadAtOnce) {
    fault(Json{{"kind", "stall"}});
    // fetch() blocks this thread until the download ends, so the cancel has to come from another.
    std::thread canceller([this] {
        // Event-based: cancel once the peer has the request.
        for (int i = 0; i < 2000 && served_requests().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cancel.cancel();
    });
    auto bytes = fetch();
    // Joined before the first ASSERT: returning with a joinable std::thread would terminate the
    // process.
    canceller.join();
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(cancel.cancelled());
    // A signal cancelled before the download starts stops it before the body.
    bytes = fetch();
    ASSERT_FALSE(bytes);
}

TEST_F(UpdateDownload, TheHashHoldsOnItsOwnThreadAndOnTheReaders) {
    std::string tampered = artifact;
    tampered.back() ^= 1;
    // At least one CPU is always counted, so 1 always asks for the thread. 1,048,576 is more than
    // a cpu_set_t can hold, so it never does.
    for (const unsigned min_cpus : {1u, 1u << 20}) {
        SCOPED_TRACE(min_cpus == 1 ? "its own thread" : "the reader's");
        const DownloadLimits limits{.hash_thread_min_cpus = min_cpus};
        serve("a.tar.gz", artifact);
        auto bytes = fetch(limits);
        ASSERT_TRUE(bytes) << error_code(bytes.error());
        EXPECT_EQ(*bytes, artifact);
        // Without a length the body moves as it grows.
        fault(Json{{"kind", "length"}, {"value", ""}});
        bytes = fetch(limits);
        ASSERT_TRUE(bytes) << error_code(bytes.error());
        EXPECT_EQ(*bytes, artifact);
        serve("a.tar.gz", tampered);
        bytes = fetch(limits);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), UpdateError::InvalidArtifact);
    }
    // Many slices, in room declared up front and, without a length, in a
    // body that moves several times while the thread hashes it; the legacy
    // form, checked over the whole body at the end, too.
    std::string large(21 * 1024 * 1024 + 5, '\0');
    // At 21 MiB and 5 bytes the body outgrows the 8 MiB mapped ahead, so the thread maps more as
    // it goes. Without a length the room grows through about 1, 2, 4, 8, 16 and 32 MiB, and
    // make_room waits for the hash before each move.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 9);
    serve("a.tar.gz", large);
    for (const bool legacy : {false, true}) {
        // For the legacy form BodyHasher starts no thread even with a minimum of one CPU, because
        // the verifier does not hash in pieces.
        release.signature = sign("release", legacy);
        for (const bool declared : {true, false}) {
            SCOPED_TRACE(std::string(legacy ? "legacy" : "prehashed") + (declared ? ", declared" : ", no length"));
            if (!declared) fault(Json{{"kind", "length"}, {"value", ""}});
            auto bytes = fetch(DownloadLimits{.hash_thread_min_cpus = 1});
            ASSERT_TRUE(bytes) << error_code(bytes.error());
            // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 21
            // MiB.
            EXPECT_TRUE(*bytes == large);
        }
    }
    // A flipped byte in the last slice, told only at the end.
    std::string tampered_large = large;
    tampered_large[large.size() - 2] ^= 1;
    serve("a.tar.gz", large);
    // The loop ended on a legacy signature; this one brings the hashing thread back. It is made
    // while the good bytes are served, and only then are they swapped.
    release.signature = sign("release");
    serve("a.tar.gz", tampered_large);
    auto refused = fetch(DownloadLimits{.hash_thread_min_cpus = 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UpdateError::InvalidArtifact);
    // finish() joins the thread before the signature is judged, so a refused artefact leaves none
    // behind either.
    EXPECT_EQ(threads_named("updater-hash"), 0u);
}

TEST_F(UpdateDownload, ACancelWhileTheBodyIsHashedStopsTheHashingThread) {
    std::size_t hashing_during = 0;
    auto bytes = fetch_artifact(
        release, public_key, *updater->services(), cancel,
        [&](std::uint64_t, std::optional<std::uint64_t>) {
            // Acts on the first piece only; a later one must not overwrite the count.
            if (cancel.cancelled()) return;
            // The thread was started and named before streaming began and is not joined until
            // streaming ends, so it is sure to be there now.
            hashing_during = threads_named("updater-hash");
            // Runs on the client's own thread, inside the callback. A piece is at most 1 MiB of a
            // body of over 3 MiB, so more is still to come.
            cancel.cancel();
        },
        DownloadLimits{.hash_thread_min_cpus = 1});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), UpdateError::Network);
    EXPECT_TRUE(cancel.cancelled());
    EXPECT_EQ(hashing_during, 1u);
    // The hasher's destructor drops the unhashed rest and joins the thread before fetch_artifact
    // returns.
    EXPECT_EQ(threads_named("updater-hash"), 0u);
}

TEST(UpdateContentLength, DigitsWithAnOptionalPlusAndNothingElse) {
    EXPECT_EQ(read_content_length("123"), 123u);
    EXPECT_EQ(read_content_length("+123"), 123u);
    // Zero is a length of its own, distinct from no length.
    EXPECT_EQ(read_content_length("0"), 0u);
    // Only one plus is taken off, so "++1" fails on the second. The last value has twenty digits
    // and passes the digit check, but exceeds the largest 64-bit number, 18446744073709551615, and
    // from_chars refuses it.
    for (const char* bad : {"", "+", "-1", " 1", "1 ", "12a", "0x10", "1.5", "++1", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_content_length(bad));
    }
}

}  // namespace
}  // namespace bc::updater::common
