/*
 * Checks the registry's age rules with a clock moved by hand, and its list, bound and sharing
 * rules with the default steady clock. The tests watch it from outside, through the answers of
 * resolve and resolve_all and through size(), which shows when an entry has really left. The last
 * test covers the JSON form of a pick and the display name.
 */
#include "plugins/agent/attachments.hpp"

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "util/json_record.hpp"

namespace bc::plugins::agent {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct HandClock {
    // Held by shared pointer so that the registry's clock and the test see one value; a plain time
    // point would be copied into the closure and advance() would not reach it.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
    AttachmentClock clock() const {
        // Captures the pointer itself, not `this`, so the closure stays valid after the HandClock
        // is gone.
        return [now = now] { return *now; };
    }
    void advance(std::chrono::nanoseconds by) const { *now += by; }
};

types::error::Error code(std::int32_t number, std::string message) { return {number, std::move(message)}; }
const types::error::Error unknown = code(4650, "Unknown or expired attachment");
const types::error::Error foreign = code(4651, "Attachment was not selected by this window");
const types::error::Error expired = code(4652, "Attachment selection has expired, pick the file again");

TEST(AttachmentRegistry, AnIdLivesSixHundredSecondsToTheNanosecondAndLeavesAtTheNextRegistration) {
    HandClock clock;
    AgentAttachmentRegistry registry(clock.clock());
    const std::string id = registry.register_path("/data/a.txt", "agent");
    // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, the
    // variant digits of a v4 UUID.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    clock.advance(600s);
    EXPECT_EQ(registry.resolve(id, "agent"), std::filesystem::path("/data/a.txt"));
    EXPECT_EQ(registry.resolve(id, "agent"), std::filesystem::path("/data/a.txt"));  // resolving keeps it
    clock.advance(1ns);
    EXPECT_EQ(registry.resolve(id, "agent").error(), expired);
    EXPECT_EQ(registry.resolve(id, "agent").error(), expired);  // still there until a registration
    // Another window hears 4651 before the age is looked at.
    EXPECT_EQ(registry.resolve(id, "main").error(), foreign);
    // The old entry is now 600 s plus 1 ns old, so this call sweeps it before adding its own,
    // which leaves a size of 1.
    const std::string fresh = registry.register_path("/data/b.txt", "agent");
    EXPECT_EQ(registry.resolve(id, "agent").error(), unknown);
    EXPECT_EQ(registry.resolve(fresh, "main").error(), foreign);
    EXPECT_EQ(registry.size(), 1u);
}

TEST(AttachmentRegistry, ResolvingAListStopsAtTheFirstBadId) {
    AgentAttachmentRegistry registry;
    const std::string a = registry.register_path("/data/a", "agent");
    const std::string b = registry.register_path("/data/a", "agent");
    EXPECT_NE(a, b);  // the same file twice has two ids
    EXPECT_EQ(registry.resolve_all("agent", {}), std::vector<std::filesystem::path>{});
    EXPECT_EQ(registry.resolve_all("agent", {b, a}), (std::vector<std::filesystem::path>{"/data/a", "/data/a"}));
    EXPECT_EQ(registry.resolve_all("agent", {a, "not-an-id", b}).error(), unknown);
    // An id has no length limit of its own: five million characters are just a key that the map
    // does not hold.
    EXPECT_EQ(registry.resolve_all("agent", {a, std::string(5'000'000, 'x')}).error(), unknown);
    std::vector<std::string> many(100'000, "00000000-0000-4000-8000-000000000000");
    many.insert(many.begin(), a);
    // The first id resolves and the second fails, so the other 99,999 are not looked up.
    EXPECT_EQ(registry.resolve_all("agent", many).error(), unknown);
}

// Runs on the real clock, so the bound is what removes the entry only while the whole test takes
// less than 600 s.
TEST(AttachmentRegistry, TheTenThousandAndFirstRegistrationRemovesTheOldest) {
    AgentAttachmentRegistry registry;
    const std::string oldest = registry.register_path("/data/0", "agent");
    const std::string second = registry.register_path("/data/1", "agent");
    // Two entries exist already and i runs from 2 to 9,999, which makes exactly 10,000. The last
    // of these calls finds 9,999 entries, still below the bound, so nothing is removed yet.
    for (std::size_t i = 2; i < max_pending_attachments; ++i) (void)registry.register_path("/data/n", "agent");
    EXPECT_EQ(registry.size(), max_pending_attachments);
    EXPECT_TRUE(registry.resolve(oldest, "agent"));
    // The map is full now: the front of the order, `oldest`, goes, and `second` becomes the next
    // to leave.
    const std::string newest = registry.register_path("/data/new", "agent");
    EXPECT_EQ(registry.size(), max_pending_attachments);
    EXPECT_EQ(registry.resolve(oldest, "agent").error(), unknown);
    EXPECT_EQ(registry.resolve(second, "agent"), std::filesystem::path("/data/1"));
    EXPECT_EQ(registry.resolve(newest, "agent"), std::filesystem::path("/data/new"));
}

TEST(AttachmentRegistry, CopiesShareOneMapAcrossThreads) {
    AgentAttachmentRegistry registry;
    const AgentAttachmentRegistry copy = registry;
    std::vector<std::thread> threads;
    // All four lists exist before a thread starts and each thread appends only to its own, so the
    // test needs no lock for them.
    std::vector<std::vector<std::string>> ids(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Threads 1 and 3 register through the copy, 0 and 2 through the original.
            for (int i = 0; i < 500; ++i) ids[t].push_back((t % 2 ? copy : registry).register_path("/x", "agent"));
        });
    }
    // The lists may be read only after the joins.
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : ids) {
        for (const auto& id : list) {
            all.insert(id);
            EXPECT_TRUE(registry.resolve(id, "agent"));
        }
    }
    // 4 threads with 500 ids each; a smaller set would mean that two registrations got the same
    // id.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(copy.size(), 2000u);
}

TEST(AttachmentRegistry, APickIsWrittenAsIdThenName) {
    EXPECT_EQ(json::write(AgentAttachmentPick{"i", "n"}).dump(), R"({"id":"i","name":"n"})");
    EXPECT_EQ(attachment_display_name("/data/report.pdf", 3), "report.pdf");
    // The bytes ff and fe occur nowhere in valid UTF-8. The whole name is replaced, extension
    // included.
    EXPECT_EQ(attachment_display_name("/data/\xff\xfe.txt", 3), "attachment 3");
}

}  // namespace
}  // namespace bc::plugins::agent
