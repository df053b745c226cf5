#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/browser/extensions/tabs.hpp"
#include "plugins/browser/tab_core/cdp.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/suspension.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "runtime/clock.hpp"

namespace bc::plugins::browser {
namespace {

void add_record(store::TabRegistry& registry, const std::string& id) {
    tab::TabInit init;
    init.id = id;
    init.url = "https://" + id + ".test/";
    init.owner = {"p", std::nullopt};
    tab::Tab record(std::move(init), runtime::real_clock()->now());
    std::lock_guard lock(registry.mutex);
    registry.tabs.emplace(id, std::move(record));
}

void release(store::TabRegistry& registry, const std::string& id) {
    std::optional<tab::Tab> gone;
    std::lock_guard lock(registry.mutex);
    gone = store::release_tab(registry, id);
}

// Each registry keeps its own records, listeners, notifier and clock: a
// release in one is heard by its listeners only.
TEST(TabRegistryObject, TwoRegistriesShareNothing) {
    store::TabRegistry first;
    store::TabRegistry second;
    std::vector<std::string> heard_first;
    std::vector<std::string> heard_second;
    const auto a = first.add_release_listener([&](std::string_view id) { heard_first.emplace_back(id); });
    second.add_release_listener([&](std::string_view id) { heard_second.emplace_back(id); });
    add_record(first, "a");
    add_record(second, "b");
    EXPECT_TRUE(first.tab_exists("a"));
    EXPECT_FALSE(first.tab_exists("b"));
    EXPECT_EQ(second.ids(), std::vector<std::string>{"b"});

    const auto generation = second.released().generation();
    release(first, "a");
    EXPECT_EQ(heard_first, std::vector<std::string>{"a"});
    EXPECT_TRUE(heard_second.empty());
    EXPECT_EQ(second.released().generation(), generation);
    EXPECT_GT(first.released().generation(), 0u);

    // A removed listener hears nothing more.
    first.remove_release_listener(a);
    add_record(first, "c");
    release(first, "c");
    EXPECT_EQ(heard_first, std::vector<std::string>{"a"});

    const auto manual = std::make_shared<runtime::ManualClock>();
    first.set_clock(manual);
    EXPECT_EQ(first.clock(), manual);
    EXPECT_NE(second.clock(), manual);
    first.set_clock(nullptr);
    EXPECT_EQ(first.clock(), runtime::real_clock());
}

// Installing a services record makes its registry the one the free
// functions use, and empties the one before.
TEST(TabRegistryObject, TheInstalledServicesCarryTheInstalledRegistry) {
    const auto before = std::make_shared<store::TabRegistry>();
    services::install(services::make_services(before));
    EXPECT_EQ(store::installed_registry(), before);
    add_record(*before, "old");
    EXPECT_TRUE(store::TABS().tab_exists("old"));

    const auto after = std::make_shared<store::TabRegistry>();
    const auto record = services::make_services(after);
    EXPECT_EQ(record->tabs, after);
    EXPECT_EQ(store::installed_registry(), before) << "made is not installed";
    services::install(record);
    EXPECT_EQ(store::installed_registry(), after);
    EXPECT_EQ(services::installed()->tabs, after);
    EXPECT_TRUE(before->ids().empty()) << "the replaced registry keeps no records";
    EXPECT_FALSE(store::TABS().tab_exists("old"));

    // A fresh record by default has a fresh registry.
    EXPECT_NE(services::make_services()->tabs, after);
}

// A tab released from a services record's registry ends what is kept for it
// (here an agent read's load wait); a release from another registry ends
// nothing.
TEST(TabRegistryObject, ARecordsRoomsHearReleasesFromItsOwnRegistryOnly) {
    namespace load_wait = agent_read::load_wait;
    const auto tabs = std::make_shared<store::TabRegistry>();
    const auto record = services::make_services(tabs);
    store::TabRegistry other;
    const auto before = load_wait::waiter_count();
    auto mine = load_wait::register_waiter("released-here");
    auto theirs = load_wait::register_waiter("released-elsewhere");
    add_record(*tabs, "released-here");
    add_record(other, "released-elsewhere");
    release(other, "released-elsewhere");
    EXPECT_EQ(load_wait::waiter_count(), before + 2);
    release(*tabs, "released-here");
    EXPECT_EQ(load_wait::waiter_count(), before + 1);
    load_wait::forget("released-elsewhere");
    EXPECT_EQ(load_wait::waiter_count(), before);
}

// The extensions' tab lookups read the registry in use, also after a fresh
// one replaced the first.
TEST(TabRegistryObject, TheExtensionsLookUpTabsInTheInstalledRegistry) {
    for (const std::string id : {"first", "second"}) {
        SCOPED_TRACE(id);
        const auto tabs = std::make_shared<store::TabRegistry>();
        services::install(services::make_services(tabs));
        EXPECT_EQ(extensions::tabs::tab_id_by_cef(7), std::nullopt);
        add_record(*tabs, id);
        ASSERT_TRUE(tabs->with_tab(id, [](tab::Tab& record) { record.browser_id = 7; }));
        EXPECT_EQ(extensions::tabs::tab_id_by_cef(7), std::optional<std::string>(id));
    }
    services::install(services::make_services());
    EXPECT_EQ(extensions::tabs::tab_id_by_cef(7), std::nullopt);
}

// The live-tab limit is read from the environment once per registry: a
// fresh registry reads it again.
TEST(TabRegistryObject, TheLiveTabLimitIsReadOncePerRegistry) {
    const paths::testing::ScopedVariable two("CEF_LIVE_TAB_LIMIT", "2");
    services::install(services::make_services());
    EXPECT_EQ(suspension::live_tab_limit::LIMIT(store::TABS()), 2u);
    {
        const paths::testing::ScopedVariable five("CEF_LIVE_TAB_LIMIT", "5");
        EXPECT_EQ(suspension::live_tab_limit::LIMIT(store::TABS()), 2u) << "kept for the registry";
        services::install(services::make_services());
        EXPECT_EQ(suspension::live_tab_limit::LIMIT(store::TABS()), 5u) << "read again for a fresh one";
    }
    services::install(services::make_services());
}

// Every sender to a registry's browser hosts takes its ids from that
// registry: blocks taken at once from many threads never overlap, the
// installed registry's are what the senders get, and another registry has a
// space of its own.
TEST(TabRegistryObject, DevToolsMessageIdsAreOneSpacePerRegistry) {
    const auto installed = std::make_shared<store::TabRegistry>();
    services::install(services::make_services(installed));
    constexpr int threads = 8;
    constexpr int blocks = 500;
    std::vector<std::vector<std::int32_t>> taken(threads);
    {
        std::vector<std::jthread> takers;
        for (int t = 0; t < threads; ++t) {
            takers.emplace_back([&, t] {
                for (int i = 0; i < blocks; ++i) {
                    // Odd threads take through the senders' function, pairs as the stream does.
                    const std::int32_t first =
                        t % 2 == 0 ? installed->take_message_ids(2) : scripts::cdp::take_message_ids(2);
                    taken[t].push_back(first);
                    taken[t].push_back(first + 1);
                }
            });
        }
    }
    std::set<std::int32_t> all;
    for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
    ASSERT_EQ(all.size(), std::size_t{threads * blocks * 2}) << "no id was given twice";
    EXPECT_EQ(*all.begin(), store::TabRegistry::first_message_id);
    EXPECT_EQ(*all.rbegin(), store::TabRegistry::first_message_id + threads * blocks * 2 - 1);

    store::TabRegistry other;
    EXPECT_EQ(other.take_message_ids(1), store::TabRegistry::first_message_id);
    EXPECT_EQ(scripts::cdp::take_message_ids(1), store::TabRegistry::first_message_id + threads * blocks * 2);
    services::install(services::make_services());
}

}  // namespace
}  // namespace bc::plugins::browser
