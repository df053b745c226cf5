/*
 * Checks the memory backend in process and the X11 backend against a private Xvfb, where xclip or
 * a hand-written XCB client plays the other application. The memory tests reset the shared board
 * before and after, since its state outlives each test. The X11 tests wait until the selection has
 * changed hands before they read, because the other client takes it asynchronously. Tests that
 * count log lines drain the capture logger just before the read they examine.
 */
#include "platform/os/pasteboard/pasteboard.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/pasteboard/testing_xvfb.hpp"
#include "util/log_capture.hpp"

namespace bc::platform::os::pasteboard {
namespace {

// The first call installs the logger, so a test must call this before the action whose lines it
// wants; `take()` then both installs it and discards earlier lines.
log::testing::CaptureLogger& pasteboard_log() {
    // The process logger is installed once, also when a test repeats.
    static const auto capture = [] {
        auto logger = std::make_shared<log::testing::CaptureLogger>();
        EXPECT_TRUE(log::install_logger(logger));
        return logger;
    }();
    log::set_max_level(log::Level::Trace);
    return *capture;
}

constexpr std::string_view pasteboard_test_type = "com.brindlecourt.desktop.test-type";

// Text first, then the private type: read_formats answers in this order, and the expected vectors
// depend on it.
const std::vector<std::string>& pasteboard_wanted() {
    static const std::vector<std::string> wanted = {std::string(plain_text_type), std::string(pasteboard_test_type)};
    return wanted;
}

TEST(MemoryPasteboard, WritesOneItemAndReadsItBack) {
    testing::memory_reset();
    auto board = open_memory_pasteboard();
    ASSERT_TRUE(board->write_item({{std::string(plain_text_type), "hi"}, {std::string(pasteboard_test_type), "{}"}}));
    auto read = board->read_formats(pasteboard_wanted());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read,
              (std::vector<Content>{{std::string(plain_text_type), "hi"}, {std::string(pasteboard_test_type), "{}"}}));
    // Another handle sees the same clipboard, as another writer replaces it.
    testing::memory_external_write({{"other/private", "x"}});
    // The board now holds neither wanted type, which is a success with an empty list and not an
    // error.
    auto other = open_memory_pasteboard()->read_formats(pasteboard_wanted());
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
    EXPECT_EQ(*board->read_raw("other/private"), std::optional<std::string>("x"));
    testing::memory_reset();
}

TEST(MemoryPasteboard, ARefusedWriteLeavesTheClipboardCleared) {
    testing::memory_reset();
    testing::memory_external_write({{std::string(plain_text_type), "before"}});
    // The armed refusal hits only write_item. "before" is already in place, so finding the board
    // empty at the end proves that the refused write cleared it.
    testing::memory_refuse_next_write("refused");
    auto board = open_memory_pasteboard();
    auto written = board->write_item({{std::string(plain_text_type), "new"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "refused");
    EXPECT_TRUE(testing::memory_contents().empty());
    testing::memory_reset();
}

// ---- X11, under a private Xvfb with xclip as the other application --------------------

class X11PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without a working
        // Xvfb reports skips instead of failures.
        if (m_xvfb.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    }
    // Records a failure and returns null when the connection fails, so each caller asserts the
    // pointer before using it. A fatal ASSERT cannot be used here, since it needs a function
    // returning void.
    std::unique_ptr<Pasteboard> open() {
        auto board = open_x11_pasteboard(m_xvfb.display());
        EXPECT_TRUE(board) << (board ? "" : board.error().to_string());
        return board ? std::move(*board) : nullptr;
    }
    // The selection's owner window (none: 0).
    xcb_window_t owner_now() {
        // A separate short-lived connection, so asking for the owner does not disturb the
        // connection under test.
        XcbConnection conn(xcb_connect(m_xvfb.display().c_str(), nullptr));
        // 9 is the length of "CLIPBOARD", and 0 lets the server create the atom if it does not
        // exist yet. XCB replies are malloc'ed and belong to the caller, hence the std::free
        // calls.
        auto atom = xcb_intern_atom_reply(conn.get(), xcb_intern_atom(conn.get(), 0, 9, "CLIPBOARD"), nullptr);
        const xcb_atom_t clipboard = atom->atom;
        std::free(atom);
        auto reply = xcb_get_selection_owner_reply(conn.get(), xcb_get_selection_owner(conn.get(), clipboard), nullptr);
        const xcb_window_t owner = reply != nullptr ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
        std::free(reply);
        return owner;
    }
    // Until another client than `before` owns the selection (xclip starts
    // asynchronously).
    void wait_for_owner(xcb_window_t before = XCB_WINDOW_NONE) {
        // 500 rounds of 10 ms give the new owner at least five seconds. When the clipboard already
        // has an owner, its window must be passed as `before`, or the first round would accept the
        // old owner at once.
        for (int i = 0; i < 500; ++i) {
            const xcb_window_t owner = owner_now();
            if (owner != XCB_WINDOW_NONE && owner != before) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "xclip never took the clipboard";
    }
    // Disconnecting also destroys the client's windows, and with them any selection they own. A
    // test that plays an owner must therefore keep its connection alive as long as it needs the
    // ownership.
    struct Disconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    using XcbConnection = std::unique_ptr<xcb_connection_t, Disconnect>;

    testing::Xvfb m_xvfb;
};

TEST_F(X11PasteboardTest, AnEmptyClipboardReadsAsNothing) {
    auto board = open();
    ASSERT_TRUE(board);
    // With no owner at all the listing succeeds and is empty, unlike an owner that stays silent,
    // which makes it fail.
    auto read = board->read_formats(pasteboard_wanted());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->empty());
    EXPECT_EQ(*board->read_raw(pasteboard_test_type), std::nullopt);
}

TEST_F(X11PasteboardTest, ReadsTextThatXclipWrote) {
    auto board = open();
    ASSERT_TRUE(board);
    testing::XclipOwner xclip(m_xvfb.display(), "UTF8_STRING", "grüße");
    wait_for_owner();
    auto read = board->read_formats(pasteboard_wanted());
    ASSERT_TRUE(read) << read.error().to_string();
    // xclip offers UTF8_STRING, yet the content comes back under `plain_text_type`: the X11 target
    // name does not reach the caller.
    EXPECT_EQ(*read, (std::vector<Content>{{std::string(plain_text_type), "grüße"}}));
}

TEST_F(X11PasteboardTest, ReadsLatin1StringAsUtf8AndIgnoresPrivateTypes) {
    auto board = open();
    ASSERT_TRUE(board);
    {
        // STRING is Latin-1, where é is the single byte e9. It must come back as the two UTF-8
        // bytes c3 a9.
        testing::XclipOwner xclip(m_xvfb.display(), "STRING", "caf\xe9");
        wait_for_owner();
        EXPECT_EQ(*board->read_format(plain_text_type), std::optional<std::string>("caf\xc3\xa9"));
    }
    // Whatever owns the selection now, possibly nothing, must not be mistaken for the second
    // xclip.
    const xcb_window_t previous = owner_now();
    testing::XclipOwner xclip(m_xvfb.display(), "application/x-private", "secret");
    wait_for_owner(previous);
    auto read = board->read_formats(pasteboard_wanted());
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_TRUE(read->empty());
}

TEST_F(X11PasteboardTest, OthersReadOurTextAndOurType) {
    auto board = open();
    ASSERT_TRUE(board);
    // The one text representation must be served under two targets, UTF8_STRING and its own type
    // name, while the private type appears under its own name only.
    ASSERT_TRUE(
        board->write_item({{std::string(plain_text_type), "plain"}, {std::string(pasteboard_test_type), "{\"a\":1}"}}));
    EXPECT_EQ(testing::xclip_read(m_xvfb.display(), "UTF8_STRING"), std::optional<std::string>("plain"));
    EXPECT_EQ(testing::xclip_read(m_xvfb.display(), std::string(plain_text_type)), std::optional<std::string>("plain"));
    EXPECT_EQ(testing::xclip_read(m_xvfb.display(), std::string(pasteboard_test_type)),
              std::optional<std::string>("{\"a\":1}"));
    auto read = board->read_formats(pasteboard_wanted());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 2u);
    // Only the item's own representations are offered.
    ASSERT_TRUE(board->write_item({{std::string(pasteboard_test_type), "only"}}));
    EXPECT_EQ(testing::xclip_read(m_xvfb.display(), "UTF8_STRING"), std::nullopt);
    EXPECT_EQ(*board->read_formats(pasteboard_wanted()),
              (std::vector<Content>{{std::string(pasteboard_test_type), "only"}}));
}

TEST_F(X11PasteboardTest, TwoMebibytesTravelBothWays) {
    std::string big(2u << 20, 'x');
    // Puts a varying letter at every 4093rd byte: 'a' at 0, 'l' at 4093 (4093 % 26 = 11), 'w' at
    // 8186. A uniform string would compare equal even if chunks of it were swapped; the markers
    // make such a mix-up visible.
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    auto board = open();
    ASSERT_TRUE(board);
    // Ours to xclip and to another instance of ours: INCR.
    ASSERT_TRUE(board->write_item({{std::string(plain_text_type), big}}));
    EXPECT_EQ(testing::xclip_read(m_xvfb.display(), "UTF8_STRING"), std::optional<std::string>(big));
    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second->read_format(plain_text_type), std::optional<std::string>(big));
    // xclip's to ours.
    const xcb_window_t ours = owner_now();
    // The extra "!" tells xclip's data from the text this board wrote earlier, so a stale copy
    // cannot pass.
    testing::XclipOwner xclip(m_xvfb.display(), "UTF8_STRING", big + "!");
    wait_for_owner(ours);
    auto read = board->read_formats(pasteboard_wanted());
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].bytes, big + "!");
}

TEST_F(X11PasteboardTest, AnOwnerThatNeverAnswersCostsOneTimeLimit) {
    // A client that takes the selection and never reads its events.
    XcbConnection hung(xcb_connect(m_xvfb.display().c_str(), nullptr));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(hung.get())).data;
    const xcb_window_t window = xcb_generate_id(hung.get());
    // A 1x1 input-only window that is never mapped; it exists only because a selection must be
    // owned by a window.
    xcb_create_window(hung.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
    auto atom = xcb_intern_atom_reply(hung.get(), xcb_intern_atom(hung.get(), 0, 9, "CLIPBOARD"), nullptr);
    xcb_set_selection_owner(hung.get(), window, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // XCB buffers requests, and nothing later on this connection would send them. Without the
    // flush the ownership request might never reach the server and wait_for_owner would time out.
    xcb_flush(hung.get());
    wait_for_owner();
    auto board = open();
    ASSERT_TRUE(board);
    // Drops earlier lines, so that the count of one below covers just the three reads that follow.
    pasteboard_log().take();
    auto listed = board->read_formats(pasteboard_wanted());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().to_string(), "the clipboard owner did not list its representations");
    // The single reads that follow do not wait again: one warning in all.
    EXPECT_EQ(*board->read_format(plain_text_type), std::nullopt);
    EXPECT_EQ(*board->read_raw(pasteboard_test_type), std::nullopt);
    const auto lines = pasteboard_log().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN brindlecourt_lib::platform::os::pasteboard [clipboard] representation "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" is unreadable: no answer in time"), std::string::npos) << lines[0];
}

TEST_F(X11PasteboardTest, AnOwnerWhoseIncrementalDataNeverEndsIsCutOffAtTheTimeLimit) {
    // A client that answers UTF8_STRING by INCR and then sends one more byte
    // every time a chunk is taken, for ever.
    XcbConnection drip(xcb_connect(m_xvfb.display().c_str(), nullptr));
    xcb_connection_t* c = drip.get();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    auto intern = [&](std::string_view name) {
        // The length is passed explicitly because a string_view need not end in a null byte.
        auto reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                  nullptr);
        const xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    };
    const xcb_atom_t clipboard = intern("CLIPBOARD");
    const xcb_atom_t utf8 = intern("UTF8_STRING");
    const xcb_atom_t incr = intern("INCR");
    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::atomic<bool> stop = false;
    std::atomic<int> chunks = 0;
    // From here until the join only this thread uses `c`. The main thread blocks in read_format
    // meanwhile, so the owner has to answer from a thread of its own.
    std::thread server([&] {
        xcb_window_t requestor = XCB_WINDOW_NONE;
        xcb_atom_t property = XCB_ATOM_NONE;
        while (!stop) {
            // The 50 ms timeout lets the loop notice `stop` even when no event arrives.
            pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
            (void)::poll(&pfd, 1, 50);
            // Drains the whole queue: one socket read may buffer several events, and poll would
            // not report those already taken off the socket.
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                // The top bit only marks events sent by another client through SendEvent, so it is
                // masked off before the comparison.
                const auto type = ev->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST) {
                    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(ev);
                    xcb_selection_notify_event_t notify{};
                    notify.response_type = XCB_SELECTION_NOTIFY;
                    notify.time = request->time;
                    notify.requestor = request->requestor;
                    notify.selection = request->selection;
                    notify.target = request->target;
                    // A notify without a property means refusal. It stays that way for every
                    // target but UTF8_STRING, so other requests are answered at once and cost no
                    // waiting.
                    notify.property = XCB_ATOM_NONE;
                    if (request->target == utf8) {
                        requestor = request->requestor;
                        property = request->property;
                        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                        // Must precede the property change: the server reports the deletion that
                        // asks for the next chunk only to clients that have already selected
                        // property events on the requestor's window.
                        xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
                        // The INCR property carries a size hint, here 2^30 bytes, far above the 64
                        // MiB `conversion_size_cap`. The test still expects the time limit to end
                        // the transfer, so the hint alone must not get it rejected.
                        const std::uint32_t size = 1u << 30;
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr, 32, 1, &size);
                        notify.property = property;
                    }
                    // Sent after the property is written, because the requestor reads it as soon
                    // as the notify arrives.
                    xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                                   reinterpret_cast<const char*>(&notify));
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
                    // Writing a chunk raises a property event too. Reacting only to deletions
                    // keeps this loop from answering its own writes.
                    if (changed->window == requestor && changed->atom == property &&
                        changed->state == XCB_PROPERTY_DELETE) {
                        // An empty chunk would mark the end of an INCR transfer, so sending one
                        // byte each time keeps it open.
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, utf8, 8, 1, "x");
                        ++chunks;
                    }
                }
                std::free(ev);
                // Flushed after each event; otherwise the reply could sit in the buffer while the
                // reader waits for it.
                xcb_flush(c);
            }
        }
    });
    wait_for_owner();
    auto board = open();
    ASSERT_TRUE(board);
    pasteboard_log().take();
    EXPECT_EQ(*board->read_format(plain_text_type), std::nullopt);
    // The thread captures locals by reference and uses the connection, so it has to be joined
    // before any of them is destroyed.
    stop = true;
    server.join();
    // More than one chunk was taken, so the owner kept making progress. This shows that the limit
    // bounds the transfer as a whole and does not start anew with each chunk.
    EXPECT_GT(chunks.load(), 1);
    const auto lines = pasteboard_log().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" is unreadable: the incremental transfer did not finish in time"), std::string::npos)
        << lines[0];

    // The next owner is read as usual.
    testing::XclipOwner xclip(m_xvfb.display(), "UTF8_STRING", "after");
    wait_for_owner(window);
    EXPECT_EQ(*board->read_format(plain_text_type), std::optional<std::string>("after"));
}

// A plain TEST without the fixture: it needs no server, so it also runs where Xvfb is unavailable.
TEST(X11Pasteboard, ADisplayWithoutAServerFailsToOpen) {
    auto board = open_x11_pasteboard(":64999");
    ASSERT_FALSE(board);
    EXPECT_EQ(board.error().to_string(), "cannot connect to X display :64999: connection refused or closed");
}

}  // namespace
}  // namespace bc::platform::os::pasteboard
