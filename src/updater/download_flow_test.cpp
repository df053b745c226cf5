// download_update from a found release to a staged bundle, against the
// update peer: progress to "ready", a tampered artefact, a cancel, a failure
// followed by a download that succeeds; never a staging folder left behind.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/shell/app.hpp"
#include "updater/check.hpp"
#include "updater/common.hpp"
#include "updater/staging.hpp"
#include "updater/testing_minisign.hpp"
#include "updater/testing_peer.hpp"

namespace bc::updater::common {
namespace {

namespace fs = std::filesystem;
namespace t = ::bc::updater::testing;

// Drives download_update, check and cancel_update_download through a real archive, a real
// signature and a peer that can be told to misbehave. SetUp leaves the updater at Available with a
// pending release, so a test starts from a download that would succeed and changes one thing. The
// download runs as a task of its own: a test starts it, polls the shared state through settled()
// and then compares the status, the error and the staging folders under root. The state is read
// through short-lived lock guards, because the task needs the same lock to record its outcome.
class DownloadFlow : public t::UpdatePeerTest {
protected:
    void SetUp() override {
        if (!t::minisign_installed()) GTEST_SKIP() << "minisign is not installed (scripts/setup)";
        t::UpdatePeerTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be asked for here before its members are used.
        if (IsSkipped() || HasFatalFailure()) return;
        auto built = platform::shell::Builder().build({});
        ASSERT_TRUE(built) << built.error().to_string();
        app.emplace(std::move(*built));
        ASSERT_TRUE(t::make_minisign_key(root, "release"));
        // The release: a real bundle packed by tar.
        const fs::path release = root / "release/brindlecourt";
        fs::create_directories(release / "bin");
        fs::create_directories(release / "lib/brindlecourt");
        // Each stream is a temporary, closed at the end of its statement, so the files are
        // complete on disk before tar reads them.
        std::ofstream(release / "bundle.json")
            << R"({"identifier":"com.brindlecourt.app","version":"1.5.0","executable":"brindlecourt"})";
        // One repeated byte packs to a small fraction of its 2 MiB. The progress the tests expect
        // is the archive's size, not the bundle's.
        std::ofstream(release / "bin/brindlecourt") << std::string(2 * 1024 * 1024, 'b');
        fs::permissions(release / "bin/brindlecourt", fs::perms(0755));
        std::ofstream(release / "lib/brindlecourt/vector.so") << "module";
        // With -C the names in the archive start at brindlecourt/, not at the temporary root.
        ASSERT_EQ(std::system(("tar -czf " + t::quoted(root / "served/a.tar.gz") + " -C " +
                               t::quoted(root / "release") + " brindlecourt")
                                  .c_str()),
                  0);
        artifact = t::read_file(root / "served/a.tar.gz");
        // Signs the very file the peer hands out, so this must follow tar. The signature stays
        // outside served/ and travels only inside latest.json.
        ASSERT_EQ(t::run_minisign("-S -s " + t::quoted(root / "release.key") + " -m " +
                                  t::quoted(root / "served/a.tar.gz") + " -x " + t::quoted(root / "a.minisig")),
                  0);
        auto s = *updater->services();
        s.config["pubkey"] = t::base64(t::read_file(root / "release.pub"));
        updater->set_services(s);
        serve("latest.json", Json{{"version", "1.5.0"},
                                  {"url", base + "/a.tar.gz"},
                                  {"signature", t::base64(t::read_file(root / "a.minisig"))}}
                                 .dump());
        // Set before the check below, which has to find the release and leave the status at
        // Available.
        updater->state.lock()->enabled = true;
        ASSERT_TRUE(check(*updater, handle(), true));
        ASSERT_EQ(updater->state.lock()->status, UpdateStatus::Available);
        // Takes what the check raised, so that a test comparing the whole list sees only what its
        // download adds.
        take_notifications();
    }
    const platform::shell::AppHandle& handle() const { return app->handle(); }
    // Event-based: until the download task has recorded its outcome.
    UpdateStatus settled() {
        // At most 3000 waits of 10 ms, about 30 seconds. The guard ends with the statement that
        // reads the status, so the lock is free during the sleep.
        for (int i = 0; i < 3000; ++i) {
            const auto status = updater->state.lock()->status;
            if (status != UpdateStatus::Downloading && status != UpdateStatus::Preparing) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the download did not end";
        return updater->state.lock()->status;
    }
    std::size_t staging_folders() const {
        std::size_t n = 0;
        // Looks at the direct entries of root only, which is where the staging folders are
        // expected.
        for (const auto& e : fs::directory_iterator(root)) {
            n += e.path().filename().string().starts_with(installer::staging_prefix) ? 1 : 0;
        }
        return n;
    }
    std::string artifact;
    // Empty until SetUp has built the app, so handle() must not be called before that.
    std::optional<platform::shell::App> app;
};

TEST_F(DownloadFlow, ADownloadEndsReadyWithTheStagedBundleAndItsFullProgress) {
    ASSERT_TRUE(download_update(*updater, "main", handle()));
    EXPECT_EQ(take_notifications(), std::vector<std::string>{"dismiss 1.5.0"});
    EXPECT_EQ(settled(), UpdateStatus::Ready);
    auto snap = *get_update_state(updater->state, "main");
    EXPECT_EQ(snap.downloaded, artifact.size());
    EXPECT_EQ(snap.total, artifact.size());
    EXPECT_FALSE(snap.error);
    EXPECT_EQ(staging_folders(), 1u);
    {
        // The block ends the guard before the state is locked again further down on this same
        // thread.
        auto state = updater->state.lock();
        ASSERT_TRUE(state->prepared_update);
        EXPECT_EQ(state->prepared_update->version, "1.5.0");
        EXPECT_TRUE(fs::is_regular_file(state->prepared_update->staged_bundle / "bin/brindlecourt"));
    }
    // Ready: neither a check nor another download nor a cancel is admitted.
    EXPECT_EQ(check(*updater, handle(), false).error(), UpdateError::Busy);
    EXPECT_EQ(download_update(*updater, "main", handle()).error(), UpdateError::Busy);
    EXPECT_EQ(cancel_update_download(*updater, "main").error(), UpdateError::Busy);
    // The staging folder lives as long as prepared_update: dropping it takes the count from 1 to
    // 0.
    updater->state.lock()->prepared_update.reset();
    EXPECT_EQ(staging_folders(), 0u);
}

TEST_F(DownloadFlow, ATamperedArtifactEndsInvalidAndAFailureLetsALaterDownloadSucceed) {
    // A baseline rather than zero, so that only exchanges opened by this test's downloads count at
    // the end.
    const std::size_t open_before = net::http::open_exchanges();
    auto s = *updater->services();
    // Keeps the stall case below to about a second.
    s.stall_timeout = std::chrono::seconds(1);
    updater->set_services(s);
    std::string tampered = artifact;
    // One flipped bit leaves the length as it was, so neither the size bound nor the declared
    // length gives it away; the signature has to.
    tampered[tampered.size() / 2] ^= 1;
    serve("a.tar.gz", tampered);
    ASSERT_TRUE(download_update(*updater, "main", handle()));
    EXPECT_EQ(settled(), UpdateStatus::Available);
    EXPECT_EQ(updater->state.lock()->error, UpdateError::InvalidArtifact);
    EXPECT_EQ(staging_folders(), 0u);

    serve("a.tar.gz", artifact);
    // An error status, a body that breaks off halfway and one that stops coming all end as
    // Network, with the release still on offer. No fault is cleared after the loop, so each must
    // be used up by its own round.
    for (Json f : {Json{{"kind", "status"}, {"status", 500}}, Json{{"kind", "cut"}, {"after", artifact.size() / 2}},
                   Json{{"kind", "stall"}}}) {
        SCOPED_TRACE(f.dump());
        fault(f);
        ASSERT_TRUE(download_update(*updater, "main", handle()));
        EXPECT_EQ(settled(), UpdateStatus::Available);
        EXPECT_EQ(updater->state.lock()->error, UpdateError::Network);
        EXPECT_EQ(staging_folders(), 0u);
    }
    ASSERT_TRUE(download_update(*updater, "main", handle()));
    EXPECT_EQ(settled(), UpdateStatus::Ready);
    // A successful download also clears the error left by the failed rounds.
    EXPECT_FALSE(updater->state.lock()->error);
    // Every exchange given back (the client's thread lets go of its last
    // reference a moment after the task ended).
    for (int i = 0; i < 3000 && net::http::open_exchanges() != open_before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(net::http::open_exchanges(), open_before);
}

TEST_F(DownloadFlow, ACancelDuringTheBodyEndsAvailableWithoutErrorOrFolder) {
    fault(Json{{"kind", "stall"}});
    ASSERT_TRUE(download_update(*updater, "main", handle()));
    // The check in SetUp made the first request, so the second one is the download's. Cancelling
    // earlier could miss the exchange this test wants to interrupt.
    for (int i = 0; i < 2000 && served_requests().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cancel_update_download(*updater, "main"));
    // The signal was taken: a second cancel changes nothing.
    (void)cancel_update_download(*updater, "main");
    EXPECT_EQ(settled(), UpdateStatus::Available);
    // fetch_artifact reports a cancel as Network; the flow has to tell it by the signal and record
    // no error.
    EXPECT_FALSE(updater->state.lock()->error);
    EXPECT_EQ(staging_folders(), 0u);
    // The task's handle tells when it has ended (what the exit waits for).
    auto task = std::move(updater->state.lock()->download_task);
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->wait_for(std::chrono::seconds(30)));
}

TEST_F(DownloadFlow, TheChecksBeforeADownloadComeInOrder) {
    EXPECT_EQ(download_update(*updater, "files", handle()).error(), UpdateError::Forbidden);
    auto s = *updater->services();
    // An existing file that is not the installed bundle's executable, which gives NotInstalled
    // although the release is still pending.
    s.executable = root / "served/a.tar.gz";
    updater->set_services(s);
    EXPECT_EQ(download_update(*updater, "main", handle()).error(), UpdateError::NotInstalled);
    s.executable = root / "app/bin/brindlecourt";
    updater->set_services(s);
    updater->state.lock()->pending_release.reset();
    EXPECT_EQ(download_update(*updater, "main", handle()).error(), UpdateError::Unavailable);
    // The release is still missing here, yet the answer is Busy and not Unavailable: the status is
    // looked at before the release.
    updater->state.lock()->status = UpdateStatus::Idle;
    EXPECT_EQ(download_update(*updater, "main", handle()).error(), UpdateError::Busy);
    EXPECT_EQ(updater->state.lock()->status, UpdateStatus::Idle);
}

TEST_F(DownloadFlow, DownloadsCancelledAtRandomMomentsEndCleanly) {
    // A fixed seed gives the same delays in each run; what varies is how far the download has come
    // by then.
    std::mt19937 random(63);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(download_update(*updater, "main", handle()));
        // Between 0 and 59,999 microseconds, so that cancels can land before, during and after the
        // transfer.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        const bool cancelled = cancel_update_download(*updater, "main").has_value();
        const auto status = settled();
        EXPECT_FALSE(updater->state.lock()->error);
        if (status == UpdateStatus::Ready) {
            // Finished before the cancel came: the cancel was refused.
            EXPECT_FALSE(cancelled);
            EXPECT_EQ(staging_folders(), 1u);
            auto state = updater->state.lock();
            // Puts back what the next round needs: a Ready status would refuse its download as
            // Busy, and the kept bundle would spoil the folder count.
            state->prepared_update.reset();
            state->status = UpdateStatus::Available;
        } else {
            EXPECT_EQ(status, UpdateStatus::Available);
        }
        auto task = std::move(updater->state.lock()->download_task);
        // The status can settle before the task itself has ended, so the folders are counted only
        // after this wait.
        ASSERT_TRUE(task && task->wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(staging_folders(), 0u);
    }
}

}  // namespace
}  // namespace bc::updater::common
