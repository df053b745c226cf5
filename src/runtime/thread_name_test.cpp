/*
 * Checks how thread names are shortened and stored, and how NamedThread starts, joins and lets go
 * of its thread. Bodies write what they observe into locals captured by reference, and the test
 * reads those only after a join. The case of a thread releasing its own handle cannot join, so it
 * passes its findings through one-shots instead. The last test looks at the alternate signal stack
 * from inside running threads, since it exists only as long as they do.
 */
#include "runtime/thread_name.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"

namespace bc::runtime {
namespace {

using namespace std::chrono_literals;

struct OsNameCase {
    const char* name;
    // A std::string rather than a const char*, so that a case can carry a NUL byte in its middle.
    std::string full;
    std::string os;
};

TEST(ThreadName, OsNameIsCutToFifteenBytesOnACharacterBoundary) {
    // The cut starts at byte 15 and steps back at most three times. The emoji needs all three:
    // bytes 15, 14 and 13 are continuation bytes and 12 is its first, leaving 12 bytes. In the
    // invalid case byte 12 is still a continuation byte, so the cut returns to 15.
    const OsNameCase cases[] = {
        {"empty", "", ""},
        {"short", "bc-main", "bc-main"},
        {"exactly 15", "123456789012345", "123456789012345"},
        {"16 ascii", "1234567890123456", "123456789012345"},
        {"long ascii", "brindlecourt-db-connection", "brindlecourt-db"},
        // 14 ascii + a 2-byte character across the limit.
        {"2-byte split", "abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
        // 13 ascii + a 2-byte character that just fits.
        {"2-byte fits", "abcdefghijklm\xC3\xA9z", "abcdefghijklm\xC3\xA9"},
        // 13 ascii + a 3-byte euro sign: bytes 13..15.
        {"3-byte split", "abcdefghijklm\xE2\x82\xACz", "abcdefghijklm"},
        // 12 ascii + a 4-byte emoji: bytes 12..15.
        {"4-byte split", "abcdefghijkl\xF0\x9F\x98\x80", "abcdefghijkl"},
        // All Cyrillic, 2 bytes each: 7 whole characters are 14 bytes.
        {"cyrillic", "\xD0\xB1\xD0\xB0\xD0\xB7\xD0\xB0\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD1\x85",
         "\xD0\xB1\xD0\xB0\xD0\xB7\xD0\xB0\xD0\xB4\xD0\xB0\xD0\xBD"},
        {"embedded nul", std::string("bc-a\0bcdef", 10), "bc-a"},
        // Not UTF-8 at all: no boundary to find, a plain byte cut.
        {"invalid", std::string(20, '\x80'), std::string(15, '\x80')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string os = os_thread_name(c.full);
        EXPECT_EQ(os, c.os);
        EXPECT_LE(os.size(), k_os_thread_name_max);
    }
}

TEST(ThreadName, OsGetsTruncatedNameWhileFullNameIsKept) {
    const std::string full = "bc-sync-\xD0\xB1\xD0\xB0\xD0\xB7\xD0\xB0-worker";  // "bc-sync-" + Cyrillic
    std::string seen_full;
    std::string seen_os;
    // The name belongs to the calling thread, so setting it on the test's own thread would leave
    // it behind for later tests.
    std::thread t([&] {
        set_current_thread_name(full);
        seen_full = current_thread_name();
        seen_os = current_os_thread_name();
    });
    t.join();
    EXPECT_EQ(seen_full, full);
    EXPECT_EQ(seen_os, os_thread_name(full));
    // 8 ASCII bytes and three 2-byte letters make 14; the fourth letter takes bytes 14 and 15 and
    // would be split.
    EXPECT_EQ(seen_os, "bc-sync-\xD0\xB1\xD0\xB0\xD0\xB7");
}

TEST(ThreadName, UnsetNameFallsBackToTheOsName) {
    std::string seen;
    std::string os;
    std::thread t([&] {
        // Has to be the first name call on this thread: nothing is stored yet, so it reads the OS
        // name and keeps it. On Linux a new thread inherits its creator's name, hence not empty.
        seen = current_thread_name();
        os = current_os_thread_name();
    });
    t.join();
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen, os);
}

TEST(NamedThread, RunsWithTheRequestedStackSizeAndName) {
    constexpr std::size_t k_stack = 8 * 1024 * 1024;
    // Stays 0 if the attributes cannot be read, which fails the size check below.
    std::size_t stack = 0;
    std::string full;
    std::string os;
    auto thread = spawn_named_thread(
        "bc-database-connection",
        [&] {
            pthread_attr_t attr;
            // Asks for the running thread's actual attributes, not those requested at creation.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                (void)pthread_attr_getstacksize(&attr, &stack);
                pthread_attr_destroy(&attr);
            }
            full = current_thread_name();
            os = current_os_thread_name();
        },
        k_stack);
    ASSERT_TRUE(thread.has_value()) << thread.error().to_string();
    EXPECT_TRUE(thread->joinable());
    // The body writes to this test's locals, so they may be read only after the join.
    thread->join();
    EXPECT_FALSE(thread->joinable());
    // At least, not equal, because the requested size may be rounded up to whole pages.
    EXPECT_GE(stack, k_stack);
    EXPECT_EQ(full, "bc-database-connection");
    EXPECT_EQ(os, "bc-database-con");
}

TEST(NamedThread, DestructorJoinsAndThrowingBodyIsContained) {
    std::atomic<bool> finished{false};
    {
        auto thread = spawn_named_thread("bc-test-join", [&] {
            // Keeps the body busy while the handle goes out of scope, so that finished depends on
            // the destructor waiting.
            std::this_thread::sleep_for(20ms);
            finished = true;
        });
        ASSERT_TRUE(thread.has_value());
        // The move clears the source's joinable flag, so the thread is joined once, by moved.
        NamedThread moved = std::move(*thread);
        EXPECT_FALSE(thread->joinable());
    }
    EXPECT_TRUE(finished.load());

    // An exception leaving a thread's start function would terminate the process; run_task_guarded
    // catches it first.
    auto thrower = spawn_named_thread("bc-test-throw", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(thrower.has_value());
    thrower->join();  // the process is still here
}

// From another thread it waits for the thread; on the thread itself (its
// owner released from inside it) it lets the thread end on its own.
TEST(NamedThread, JoinOrDetachSelfWaitsFromOutsideAndLetsGoFromInside) {
    std::atomic<bool> finished{false};
    auto outside = spawn_named_thread("bc-test-wait", [&] {
        std::this_thread::sleep_for(20ms);
        finished = true;
    });
    ASSERT_TRUE(outside.has_value());
    EXPECT_FALSE(outside->is_current());
    outside->join_or_detach_self();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(outside->joinable());

    // The handle exists only once spawn_named_thread has returned, after the body was built, so
    // both sides share an empty slot that is filled later.
    auto own = std::make_shared<std::optional<NamedThread>>();
    // Tells the body that the slot is filled; it must not look into own before that.
    auto [handed_tx, handed_rx] = oneshot<std::monostate>();
    auto [seen_tx, seen_rx] = oneshot<std::pair<pid_t, bool>>();
    auto inside =
        spawn_named_thread("bc-test-self", [own, handed = std::move(handed_rx), seen = std::move(seen_tx)]() mutable {
            (void)handed.wait_for(10s);
            // Read before letting go: once detached the handle is not joinable and is_current()
            // returns false.
            const bool current = (*own)->is_current();
            (*own)->join_or_detach_self();
            // Destroys the handle on its own thread. That is harmless only because it was detached
            // just before, which makes the destructor's join() a no-op.
            own->reset();
            (void)std::move(seen).send({::gettid(), current});
        });
    ASSERT_TRUE(inside.has_value());
    own->emplace(std::move(*inside));
    (void)std::move(handed_tx).send(std::monostate{});
    const auto seen = seen_rx.wait_for(10s);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->second);
    // A detached thread cannot be joined, so its end is seen by its entry under /proc/self/task
    // disappearing.
    const auto task = "/proc/self/task/" + std::to_string(seen->first);
    std::error_code error;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // The thread reports before it has ended, so its entry may linger for a moment; the limit
    // keeps a thread that never ends from hanging the test.
    while (std::filesystem::exists(task, error) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(std::filesystem::exists(task, error));
}

// What sigaltstack reports on a thread.
struct SignalStackSeen {
    bool enabled = false;
    const void* base = nullptr;
    std::size_t size = 0;
};

SignalStackSeen current_signal_stack() {
    // A null first argument changes nothing and only reads the current setting. A failed query
    // counts as not enabled.
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return {};
    return {(current.ss_flags & SS_DISABLE) == 0, current.ss_sp, current.ss_size};
}

TEST(NamedThread, EveryThreadHasItsOwnSignalStack) {
    // A plain thread starts without one: the handler of a stack overflow
    // would have nowhere to run. (AddressSanitizer gives every thread one of
    // its own, so there this holds only for our threads.)
#ifndef __SANITIZE_ADDRESS__
    SignalStackSeen plain;
    std::thread([&] { plain = current_signal_stack(); }).join();
    EXPECT_FALSE(plain.enabled);
#endif

    SignalStackSeen seen[2];
    std::atomic<int> started{0};
    std::vector<NamedThread> threads;
    for (int i = 0; i < 2; ++i) {
        // i is captured by value, as the loop changes it while the thread runs; each thread then
        // writes only its own slot of seen.
        auto thread = spawn_named_thread("bc-test-altstack", [&, i] {
            seen[i] = current_signal_stack();
            // Both run at once, so their stacks cannot be one reused mapping.
            ++started;
            while (started.load() < 2) std::this_thread::sleep_for(1ms);
        });
        ASSERT_TRUE(thread.has_value()) << thread.error().to_string();
        threads.push_back(std::move(*thread));
    }
    // Makes both slots of seen complete before they are read.
    for (auto& thread : threads) thread.join();
    for (const auto& stack : seen) {
        EXPECT_TRUE(stack.enabled);
        // May exceed the 64 KiB constant: the system can ask for more, and the size is rounded up
        // to whole pages.
        EXPECT_GE(stack.size, k_thread_signal_stack_size);
    }
    EXPECT_NE(seen[0].base, seen[1].base);
}

}  // namespace
}  // namespace bc::runtime
