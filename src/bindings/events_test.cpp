#include "bindings/events.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

TEST(BindingsEvents, KebabCaseOfRecordNames) {
    struct Case {
        const char* type;
        const char* name;
    };
    const Case cases[] = {
        {"AudioEvent", "audio-event"},
        {"DownloadStatus", "download-status"},
        {"DbPoolChangesEvent", "db-pool-changes-event"},
        {"CanvasAppUsageStatsInvalidatedEvent", "canvas-app-usage-stats-invalidated-event"},
        {"AppExitPrepareRequested", "app-exit-prepare-requested"},
        {"SearchProgressEvent", "search-progress-event"},
        {"HTTPServerEvent", "http-server-event"},
        {"Tab2Event", "tab2-event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(bc::bindings::kebab_case(c.type), c.name);
    }
}

TEST(BindingsEvents, RegistryHoldsAllEventsInOrderAndRefusesDuplicates) {
    auto registry = bc::bindings::build_event_registry();
    ASSERT_TRUE(registry) << registry.error().to_string();
    const auto& entries = registry->entries();
    ASSERT_EQ(entries.size(), 72u);
    EXPECT_EQ(entries.front().event_name, "audio-event");
    EXPECT_EQ(entries.back().event_name, "tab-cursor-event");
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.event_name);
    EXPECT_EQ(names.size(), 72u);

    bc::bindings::EventRegistryBuilder builder;
    ASSERT_TRUE(builder.register_event("DiskChangeEvent"));
    auto again = builder.register_event("DiskChangeEvent");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Another event with name disk-change-event is already registered!");
}

}  // namespace
