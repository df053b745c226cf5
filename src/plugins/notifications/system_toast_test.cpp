/*
 * Checks the toast path from clamped texts and hashed keys down to the calls a backend receives.
 * ToastTest points XDG_DATA_HOME at a temporary folder, so avatars are stored there, and its
 * simpler tests read what the fixture's recording backend `toasts` got. The last three tests
 * install a SequenceBackend instead, which keeps shows, closes and retains in one list and can
 * block the lane inside a retain, so that queue bounds and order can be observed. Queued shows and
 * retains run on another thread, so those tests wait for a state or sleep before they judge the
 * result. A test that swaps the backend puts `toasts` back at its end.
 */
#include "plugins/notifications/system_toast.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/notifications/avatar.hpp"
#include "plugins/notifications/retain_groups.hpp"
#include "plugins/notifications/testing_app.hpp"
#include "util/base64.hpp"

namespace bc::plugins::notifications::system_toast {
namespace {

namespace fs = std::filesystem;
using envelope::Audience;

// Counts pieces, not bytes: 90 pieces of a two-byte Cyrillic letter are 90 characters but 180
// bytes, which is what the clamp cases need to tell the two apart.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(ClampText, KeepsNinetyCharactersAndCutsLongerOnesAtAWordInTheSecondHalf) {
    struct Case {
        std::string name;
        std::string text;
        std::string clamped;
    };
    // The long inputs have 91 characters, one over the limit, so the first 87 are kept before the
    // word cut is tried. With 50 letters, two spaces and 39 letters, those 87 hold a last space at
    // byte 51; 51 is at least 43.5, so the cut falls before it and the first space survives. With
    // the space at byte 10 the test fails (10 < 43.5) and the 87 characters stay whole.
    const Case cases[] = {
        {"90 characters stay", repeat("a", 90), repeat("a", 90)},
        {"91 without white space keep 87", repeat("a", 91), repeat("a", 87) + "..."},
        {"a space in the first half is not a cut", repeat("a", 10) + " " + repeat("a", 80),
         repeat("a", 10) + " " + repeat("a", 76) + "..."},
        {"a space near the end is", repeat("a", 80) + " " + repeat("b", 10), repeat("a", 80) + "..."},
        {"trailing white space goes first", repeat("a", 86) + "   " + repeat("b", 2), repeat("a", 86) + "..."},
        {"two spaces leave one", repeat("a", 50) + "  " + repeat("b", 39), repeat("a", 50) + " ..."},
        {"only white space", repeat(" ", 91), "..."},
        {"a no-break space counts as white space", repeat("a", 80) + "\u00a0" + repeat("b", 10),
         repeat("a", 80) + "..."},
        {"90 Cyrillic letters stay", repeat("ж", 90), repeat("ж", 90)},
        {"91 Cyrillic letters are clamped", repeat("ж", 91), repeat("ж", 87) + "..."},
        // The half is of bytes: character 40 of 87 is byte 80 of 127.
        {"the half is counted in bytes", repeat("ж", 40) + " " + repeat("a", 50), repeat("ж", 40) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clamp_text(c.text), c.clamped);
    }
}

// A key is 16 digest bytes written as 32 hex digits. The text is hashed as it stands, so
// identifiers that differ just in case get different keys and their toasts do not replace or close
// each other.
TEST(ToastKey, IsTheFirstHalfOfTheSha256InLowercaseHex) {
    EXPECT_EQ(toast_key("abc"), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(toast_key(""), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_NE(toast_key("Msg:1"), toast_key("msg:1"));
}

// 20 bytes, so the base64 form has 28 characters and ends in exactly one "=". The bad-icon cases
// cut and patch the text around that sign, so another length here would change what they test.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-picture";
const std::string jpeg_bytes = std::string("\xff\xd8\xff\xe0", 4) + "JFIF-picture";

class ToastTest : public notifications::testing::NotificationsTest {
protected:
    void SetUp() override {
        notifications::testing::NotificationsTest::SetUp();
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/bc-toasts-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_root = folder;
        const char* previous = getenv("XDG_DATA_HOME");
        // Copied before setenv below, which may invalidate the pointer getenv returned. An unset
        // variable is kept as nullopt, apart from one set to an empty text, so TearDown can
        // restore either state.
        m_previous_data_home = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv("XDG_DATA_HOME", m_root.c_str(), 1);
    }
    void TearDown() override {
        // The first store of the process starts a prune of its folder.
        wait_for([this] { return !services_of(app()).images.prune_running(); });
        if (m_previous_data_home) {
            setenv("XDG_DATA_HOME", m_previous_data_home->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        std::error_code ignored;
        // Comes after the wait for the prune, which would otherwise still be walking the folder.
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(m_root, ignored);
        notifications::testing::NotificationsTest::TearDown();
    }

    // Shows one toast with the icon in the caller (the job's body).
    platform::os::notifications::Toast show_with_icon(std::optional<std::string> icon) {
        auto envelope = notifications::testing::make_envelope("n", Audience::everyone());
        envelope.content.icon = std::move(icon);
        // Earlier calls are forgotten first, so the one show counted below is this one even when a
        // test calls the helper several times.
        toasts->clear();
        show_toast(app(), envelope);
        const auto calls = toasts->calls();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The test
        // therefore goes on after a failure, and the empty check below keeps front() off an empty
        // vector.
        EXPECT_EQ(calls.shown.size(), 1u);
        return calls.shown.empty() ? platform::os::notifications::Toast{} : calls.shown.front();
    }
    // The payload is the base64 text from the data URL, not the decoded picture: the callers pass
    // the encoded string to get the path the avatar is stored at.
    fs::path avatar_path(std::string_view payload, std::string extension) {
        auto path = image_cache::path_for(app(), {"avatars", std::string(payload), std::move(extension)});
        EXPECT_TRUE(path);
        return path.value_or(fs::path());
    }
    // Read in binary so the picture's line-end bytes come back unchanged. A file that cannot be
    // opened gives an empty string, which fails the comparisons with real contents.
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    fs::path m_root;
    std::optional<std::string> m_previous_data_home;
};

TEST_F(ToastTest, BadIconsCostOneLineEachAndTheToastIsShownWithoutThem) {
    const std::string png = util::base64::encode(png_bytes);  // ends in "="
    // 27 characters, no longer a multiple of four, so the decoder has to report the padding that
    // is missing.
    const std::string unpadded = png.substr(0, png.find('='));
    std::string trailing = png;
    // Two bytes are left for the last group, so its third character carries four data bits and two
    // unused ones. 'B' has the value 1, which sets the lowest unused bit while the length and the
    // padding stay valid.
    trailing[png.find('=') - 1] = 'B';  // the unused low bits set
    const std::string warning = "WARN [decode_avatar] Failed to decode avatar: ";
    struct Case {
        std::string name;
        std::string icon;
        std::vector<std::string> logs;
    };
    // An icon that is not an inline base64 image passes silently; one that claims to be and is
    // refused costs a single warning. For the size case, 699,052 characters decode to 524,289
    // bytes, one more than the limit in the message.
    const Case cases[] = {
        {"webp is not supported",
         "data:image/webp;base64," + png,
         {"WARN [supported_format] Unsupported avatar mime type: image/webp"}},
        {"the type is compared exactly",
         "data:image/PNG;base64," + png,
         {"WARN [supported_format] Unsupported avatar mime type: image/PNG"}},
        {"no base64 marker is ignored", "data:image/png," + png, {}},
        {"a web address is ignored", "https://example.org/a.png", {}},
        {"no comma is ignored", "data:image/png;base64", {}},
        {"a file path is ignored", "/tmp/a.png", {}},
        {"missing padding", "data:image/png;base64," + unpadded, {warning + "missing padding"}},
        {"non-zero trailing bits",
         "data:image/png;base64," + trailing,
         {warning + "non-zero trailing bits at offset " + std::to_string(png.find('=') - 1)}},
        {"a stray character",
         "data:image/png;base64,!" + png.substr(1),
         {warning + "invalid character `!` at offset 0"}},
        {"over the size limit before decoding",
         "data:image/png;base64," + std::string(699052, 'A'),
         {"WARN [is_within_size_limit] Avatar is larger than 524288 bytes; skipping"}},
        {"PNG bytes declared as JPEG",
         "data:image/jpeg;base64," + png,
         {"WARN [materialize_avatar] Avatar content does not match its declared type; skipping"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto toast = show_with_icon(c.icon);
        // The title shows that the toast itself came through: a bad icon costs the picture, never
        // the notification.
        EXPECT_EQ(toast.title, "t:n");
        EXPECT_FALSE(toast.icon_path.has_value());
        // The whole list is compared, so a second line for the same icon fails as well as a
        // missing one.
        EXPECT_EQ(take_logs(log_target), c.logs);
    }
    // Nothing was stored for any of them.
    std::error_code ignored;
    // is_empty returns false on an error such as a missing folder, so the second half accepts the
    // case where the avatar folder was never made.
    EXPECT_TRUE(fs::is_empty(avatar_path(png, "png").parent_path(), ignored) ||
                !fs::exists(avatar_path(png, "png").parent_path()));
}

TEST_F(ToastTest, AnAvatarIsDecodedOnceAndAnEmptyFileIsMadeAgain) {
    const std::string png = util::base64::encode(png_bytes);
    const fs::path path = avatar_path(png, "png");
    auto toast = show_with_icon("data:image/png;base64," + png);
    ASSERT_TRUE(toast.icon_path);
    // The path worked out beforehand from the payload and extension is the one the toast carries,
    // so the same avatar leads to the same file each time.
    EXPECT_EQ(*toast.icon_path, path);
    EXPECT_EQ(contents(path), png_bytes);
    EXPECT_TRUE(take_logs(log_target).empty());

    // A file at the path is used as it is, without decoding.
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << "kept"; }
    toast = show_with_icon("data:image/png;base64," + png);
    EXPECT_EQ(toast.icon_path, path);
    // The text written by hand is no PNG and is still there, so the second show neither decoded
    // the payload nor checked or rewrote the file.
    EXPECT_EQ(contents(path), "kept");

    // An empty one (a crash between the rename and the data) is made again.
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    toast = show_with_icon("data:image/png;base64," + png);
    EXPECT_EQ(toast.icon_path, path);
    EXPECT_EQ(contents(path), png_bytes);

    const std::string jpeg = util::base64::encode(jpeg_bytes);
    toast = show_with_icon("data:image/jpeg;base64," + jpeg);
    EXPECT_EQ(toast.icon_path, avatar_path(jpeg, "jpg"));
    EXPECT_EQ(toast.icon_path->extension(), ".jpg");
    // The name is a stem of 43 characters plus the four of ".jpg"; the extension comes out as
    // "jpg" although the declared type is image/jpeg.
    EXPECT_EQ(toast.icon_path->filename().string().size(), 43u + 4u);
}

TEST_F(ToastTest, AnIconPathThatIsNotUtf8IsLeftOut) {
    // The byte 0xff never occurs in valid UTF-8, so any path below this folder fails the check in
    // show_toast_at. The folder lies inside m_root and goes with it in TearDown.
    const fs::path odd = m_root / "data-\xff";
    fs::create_directories(odd);
    // Overrides the value SetUp set; TearDown still restores the one from before the test, which
    // was saved earlier.
    setenv("XDG_DATA_HOME", odd.c_str(), 1);
    const auto toast = show_with_icon("data:image/png;base64," + util::base64::encode(png_bytes));
    EXPECT_FALSE(toast.icon_path);
    EXPECT_EQ(take_logs(log_target),
              (std::vector<std::string>{"WARN [show_toast] Icon path is not valid UTF-8; showing without it"}));
}

TEST_F(ToastTest, RetainKeepsTheActiveContextAndEveryoneAndNothingWhileUnknown) {
    retain_active_context(app());
    // The retain is a job on another thread and is expected to make no backend call, so there is
    // no call to wait for. The pause gives the job time to run and write its debug line.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(toasts->calls().retained.empty());
    EXPECT_EQ(take_logs(log_target),
              (std::vector<std::string>{"DEBUG [retain_active_context] no active context yet, kept all"}));
    set_context(db::active_context::None{});
    retain_active_context(app());
    // The job reads the active context when it runs, not when it is asked for. This retain has to
    // be seen before the context changes below, or it could already read "ctx-a" and keep that
    // group too.
    ASSERT_EQ(retained(1).size(), 1u);
    set_context(db::active_context::Context{"ctx-a"});
    retain_active_context(app());
    // Without a context "everyone" is kept alone; with one, the hashed context key comes first and
    // the plain group name after it, in the order the job adds them.
    EXPECT_EQ(retained(2), (std::vector<std::vector<std::string>>{{"everyone"}, {toast_key("ctx-a"), "everyone"}}));

    // The exit keeps nothing.
    retain_groups();
    // Read with no wait in between, so the empty retain must have reached the backend by the time
    // retain_groups returns.
    EXPECT_EQ(toasts->calls().retained.back(), std::vector<std::string>{});
}

TEST_F(ToastTest, WithdrawingOnlyUnaddressedNotificationsQueuesNothing) {
    // Unaddressed refs have no keys, so the identifier list stays empty and withdraw returns
    // before it touches the backend.
    withdraw(app(), {{"u1", Audience::unaddressed()}, {"u2", Audience::unaddressed()}});
    withdraw(app(), {{"u3", Audience::unaddressed()}, {"e", Audience::everyone()}, {"c", Audience::context("x")}});
    // One close call carries both addressed identifiers in the order of the refs, with "u3"
    // skipped. Only the second withdraw can have made it.
    EXPECT_EQ(closed(1), (std::vector<std::vector<std::string>>{{toast_key("e"), toast_key("c")}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Checked again after a pause, so a late call from the first withdraw would be noticed.
    EXPECT_EQ(toasts->calls().closed.size(), 1u);
    EXPECT_EQ(keys_of("e", Audience::everyone()), (ToastKeys{toast_key("e"), "everyone"}));
}

TEST_F(ToastTest, AToastWithoutServerIsNotShownAndSaysSo) {
    toasts->set_available(false);
    // show_toast runs the job's body in this thread, so the calls and the log can be read at once.
    // The toast is built first and given up when the backend says it is unavailable.
    show_toast(app(), notifications::testing::make_envelope("n", Audience::everyone()));
    EXPECT_TRUE(toasts->calls().shown.empty());
    EXPECT_EQ(take_logs(log_target),
              (std::vector<std::string>{
                  "ERROR [show_toast] Failed to show notification: no notification server is available"}));
}

// Keeps the backend's calls in the one order they came in, and the threads
// they came from. It can hold the next retain until released.
class SequenceBackend final : public platform::os::notifications::ToastBackend {
public:
    void show(platform::os::notifications::Toast toast) override {
        std::lock_guard lock(m_lock);
        m_threads.insert(std::this_thread::get_id());
        m_calls.emplace_back('S', toast.identifier);
    }
    // Adds one entry per identifier, so a close of two toasts counts as two. The calling thread is
    // not recorded here: threads() counts those of shows and retains alone, and a withdrawal by
    // the test thread does not disturb it.
    void close(std::vector<std::string> identifiers) override {
        std::lock_guard lock(m_lock);
        for (auto& id : identifiers) m_calls.emplace_back('C', std::move(id));
    }
    // A show runs under the lock that orders it against closes, so only a
    // retain may be held (a backend never waits, this one only for a test).
    void retain(std::vector<std::string> kept_groups) override {
        std::unique_lock lock(m_lock);
        m_threads.insert(std::this_thread::get_id());
        // The hold goes from Next to Holding here and back to None in release(). The wait gives up
        // m_lock, so calls(), show() and close() still work while a retain is held.
        if (m_hold == Hold::Next) {
            m_hold = Hold::Holding;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_hold == Hold::None; });
        }
        std::string kept;
        for (const auto& group : kept_groups) kept += (kept.empty() ? "" : " ") + group;
        // Recorded after the hold ends, so a held retain does not appear in calls() until it is
        // released.
        m_calls.emplace_back('R', std::move(kept));
    }
    void flush(std::chrono::milliseconds) override {}
    bool available() const override { return true; }
    std::vector<std::pair<char, std::string>> calls() const {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    std::size_t threads() const {
        std::lock_guard lock(m_lock);
        return m_threads.size();
    }
    // Has to be called before the retain is asked for, or the lane may run that retain without
    // stopping. It holds one retain; later ones pass.
    void hold_next_retain() {
        std::lock_guard lock(m_lock);
        m_hold = Hold::Next;
    }
    // True once a retain is held (5 s at most).
    bool wait_held() {
        // The predicate is tested before sleeping, so a retain that was already held when this is
        // called is not missed. False after the time limit means none arrived.
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_hold == Hold::Holding; });
    }
    // Also cancels a hold that no retain has met yet, since it sets None whatever the state was.
    void release() {
        std::lock_guard lock(m_lock);
        m_hold = Hold::None;
        m_changed.notify_all();
    }

private:
    enum class Hold : std::uint8_t { None, Next, Holding };
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    Hold m_hold = Hold::None;
    std::vector<std::pair<char, std::string>> m_calls;
    std::set<std::thread::id> m_threads;
};

// A burst behind a retain the backend holds: the shows wait for the one
// thread the toasts use, at most 256 of them and at most 32 MiB of their
// icons; the oldest go with one warning; the rest and a retain asked after
// them follow in the order asked.
TEST_F(ToastTest, ABurstOfShowsWaitsBoundedForTheOneToastThreadAndRunsInOrder) {
    struct Case {
        std::string name;
        std::size_t shows;
        std::size_t icon_bytes;
        std::size_t kept;
    };
    const Case cases[] = {
        {"a thousand shows keep the newest 256", 1000, 0, 256},
        // 48 icons of 690,020 bytes fit in 32 MiB, 49 do not.
        {"large icons keep the newest 32 MiB of them", 100, 690'000, 48},
    };
    set_context(db::active_context::Context{"ctx-a"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<SequenceBackend>();
        platform::os::notifications::install(backend);
        // An icon that is not inline is left out without a word.
        const std::string icon = c.icon_bytes > 0 ? "https://example.org/" + std::string(c.icon_bytes, 'a') : "";
        auto envelope_of = [&](std::size_t i) {
            auto envelope = notifications::testing::make_envelope("burst-" + std::to_string(i), Audience::everyone());
            if (!icon.empty()) envelope.content.icon = icon;
            return envelope;
        };
        // The count belongs to the application's lane and keeps growing over the cases, so only
        // the difference is compared.
        const std::uint64_t dropped_before = testing::dropped_shows(app());
        backend->hold_next_retain();
        retain_active_context(app());
        // From here the lane's single job is stuck in the backend. No show can leave the queue
        // while the loop below fills it, which makes the number dropped exact.
        ASSERT_TRUE(backend->wait_held());
        // These shows queue even without an icon, because the lane is not idle. In the first case
        // show 257 pushes out show 1, and so on until shows 1 to 744 are gone. In the second, the
        // 49th brings the icons to 33,810,980 bytes, over the 33,554,432 allowed, so each further
        // show drops one and 53 to 100 remain.
        for (std::size_t i = 1; i <= c.shows; ++i) show(app(), envelope_of(i));
        // Retains count towards neither bound and are never the ones dropped, so this one stays
        // behind the shows that are left.
        retain_active_context(app());
        backend->release();
        // The two extra calls are the retains. The second condition also covers the dropped shows:
        // their counters must have been released with their captures although their jobs never
        // ran.
        wait_for([&] { return backend->calls().size() == c.kept + 2 && testing::shows_in_jobs(app()) == 0; });

        const std::string kept = toast_key("ctx-a") + " everyone";
        std::vector<std::pair<char, std::string>> expected{{'R', kept}};
        // Starts at 1000 - 256 + 1 = 745 in the first case and at 100 - 48 + 1 = 53 in the second.
        for (std::size_t i = c.shows - c.kept + 1; i <= c.shows; ++i) {
            expected.emplace_back('S', toast_key("burst-" + std::to_string(i)));
        }
        expected.emplace_back('R', kept);
        EXPECT_EQ(backend->calls(), expected);
        EXPECT_EQ(backend->threads(), 1u);
        EXPECT_EQ(testing::dropped_shows(app()) - dropped_before, c.shows - c.kept);
        // Hundreds of drops give one line, since the lane does not warn again until it has found
        // its queue empty.
        EXPECT_EQ(take_logs(log_target),
                  (std::vector<std::string>{"WARN [show] too many toasts are waiting (at most 256, 32 MiB of icons); "
                                            "dropping the oldest"}));
    }
    // Puts the fixture's own recorder back, so later calls do not go to this test's backend.
    platform::os::notifications::install(toasts);
}

// Nothing to decode: the show is posted before `show` returns, by the caller,
// while no toast work waits; with a retain waiting it follows the retain.
TEST_F(ToastTest, AShowWithoutIconIsPostedAtOnceUnlessToastWorkWaits) {
    auto backend = std::make_shared<SequenceBackend>();
    platform::os::notifications::install(backend);
    set_context(db::active_context::None{});
    // The last test's toast job may still be on its way out.
    wait_for([this] { return testing::idle(app()); });
    show(app(), notifications::testing::make_envelope("now", Audience::everyone()));
    // Read without waiting: the show must have been made inside the call, on this thread.
    EXPECT_EQ(backend->calls(), (std::vector<std::pair<char, std::string>>{{'S', toast_key("now")}}));
    backend->hold_next_retain();
    retain_active_context(app());
    ASSERT_TRUE(backend->wait_held());
    show(app(), notifications::testing::make_envelope("later", Audience::everyone()));
    // The held retain is not in the list yet, so the one call is still "now". "later" saw a busy
    // lane and queued, although it has no icon either.
    EXPECT_EQ(backend->calls().size(), 1u);
    backend->release();
    wait_for([&] { return backend->calls().size() == 3; });
    EXPECT_EQ(backend->calls(), (std::vector<std::pair<char, std::string>>{
                                    {'S', toast_key("now")}, {'R', "everyone"}, {'S', toast_key("later")}}));
    // The test thread and the toast thread.
    EXPECT_EQ(backend->threads(), 2u);
    platform::os::notifications::install(toasts);
}

// A dismissal right after the publication: the show job still decodes its
// avatar while the withdrawal's job runs. Whatever order the jobs take, no
// toast may come up after its close.
TEST_F(ToastTest, AWithdrawalThatOvertakesItsShowLeavesNothingOnScreen) {
    auto backend = std::make_shared<SequenceBackend>();
    platform::os::notifications::install(backend);
    // A valid inline picture sends each show of the loop through the lane, which lets the
    // withdrawal on this thread get ahead of it.
    const std::string icon = "data:image/png;base64," + util::base64::encode(png_bytes);
    constexpr int rounds = 100;
    for (int i = 0; i < rounds; ++i) {
        auto envelope = notifications::testing::make_envelope("race-" + std::to_string(i), Audience::everyone());
        envelope.content.icon = icon;
        show(app(), envelope);
        // Two outcomes are right: the show runs and the close follows, or the close comes first
        // and the show is dropped. If the show took stamp 1 and the close 2, a late show finds 2 >
        // 1 and does not reach the backend.
        withdraw(app(), {{envelope.id, Audience::everyone()}});
    }
    // Then one shown after its withdrawal, as a publication brought back.
    auto again = notifications::testing::make_envelope("race-0", Audience::everyone());
    // Same identifier as the first round, but its stamp is newer than that round's close, so the
    // closed mark does not hold it back.
    show(app(), again);
    const std::string last = toast_key("race-0");
    wait_for([&] {
        std::size_t closes = 0;
        char last_call = 0;
        for (const auto& [kind, id] : backend->calls()) {
            closes += kind == 'C' ? 1 : 0;
            if (id == last) last_call = kind;
        }
        // The first round may have left its own 'S', but its 'C' came after it. A last call of 'S'
        // for this identifier therefore means the new show has arrived.
        return closes == static_cast<std::size_t>(rounds) && last_call == 'S';
    });
    // Any show still in its job has had its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::map<std::string, char> final_state;
    // Later calls overwrite earlier ones, which leaves the last call for each identifier: 'S'
    // means still on screen, 'C' means closed.
    for (const auto& [kind, id] : backend->calls()) final_state[id] = kind;
    std::size_t on_screen = 0;
    for (const auto& [id, kind] : final_state) on_screen += kind == 'S' ? 1 : 0;
    // Only the toast shown again may remain. A show that slipped in after its close would leave
    // another 'S' and raise the count.
    EXPECT_EQ(on_screen, 1u);
    EXPECT_EQ(final_state[last], 'S');
    platform::os::notifications::install(toasts);
}

}  // namespace
}  // namespace bc::plugins::notifications::system_toast
