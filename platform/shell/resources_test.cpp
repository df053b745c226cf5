/*
 * Exercises the resource table both directly and through the "plugin:resources|close" command, in
 * an application with the two windows "main" and "files". Two windows let a test offer one web
 * view's id to the other. Release is observed through a counter that the resources themselves
 * change, so a test can tell a refused call, which leaves the counter alone, from one that dropped
 * the table's reference.
 */
#include "platform/shell/resources.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "context/permissions/permissions.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/stock_plugins.hpp"

namespace bc::platform::shell {
namespace {

// Counts its live instances, so a test sees when the table released one.
struct CountedResource final : Resource {
    explicit CountedResource(int& live) : m_live(live) { ++m_live; }
    ~CountedResource() override { --m_live; }
    int& m_live;
};

// A second type, so that a valid id can be asked for as the wrong one: the cast in get() then
// gives null, which reads as an invalid id.
struct OtherResource final : Resource {};

struct ResourcesTestApp {
    ResourcesTestApp() {
        Builder builder;
        builder.plugin(resources_plugin());
        app.emplace(std::move(*builder.build(AppContext{.authority = context::permission_producer()})));
        for (const char* label : {"main", "files"}) {
            WindowConfig config;
            config.label = label;
            config.focus = false;
            // EXPECT, as gtest's ASSERT macros return from the function and cannot be used in a
            // constructor.
            EXPECT_TRUE(app->handle().create_window(config));
        }
    }
    // Dereferences without a test, so the label must name a web view that exists.
    Webview webview(std::string_view label) const { return *app->handle().webview(label); }
    ResourceTable& table() const { return app->handle().resources(); }

    // Sends the command as a page would. The callback writes to a local, so this suits only
    // commands that answer before invoke() returns.
    InvokeOutcome close(std::string_view label, Json args) const {
        std::optional<InvokeOutcome> seen;
        app->handle().invoke(InvokeRequest{std::string(label), "plugin:resources|close", std::move(args)},
                             [&seen](InvokeOutcome outcome) { seen = std::move(outcome); });
        return seen.value_or(InvokeOutcome{});
    }

    std::optional<App> app;
};

TEST(ShellResources, AnIdReachesOnlyItsOwnerAndItsType) {
    ResourcesTestApp t;
    int live = 0;
    const auto id = t.table().add(t.webview("main"), std::make_shared<CountedResource>(live));
    ASSERT_TRUE(id) << id.error().to_string();
    // The pointer get() returns dies with this statement; kept in a variable, it would hold the
    // resource alive and `live` would not reach 0 at the close below.
    EXPECT_TRUE(t.table().get<CountedResource>(t.webview("main"), *id));

    const std::string invalid = fmt::format("resource id {} is invalid", *id);
    const auto other_owner = t.table().get<CountedResource>(t.webview("files"), *id);
    ASSERT_FALSE(other_owner);
    EXPECT_EQ(other_owner.error().to_string(), invalid);
    const auto other_type = t.table().get<OtherResource>(t.webview("main"), *id);
    ASSERT_FALSE(other_type);
    EXPECT_EQ(other_type.error().to_string(), invalid);

    // Another web view's close is refused and the resource lives on.
    const auto refused = t.close("files", Json{{"rid", *id}});
    EXPECT_EQ(refused.kind, InvokeOutcome::Kind::Rejected);
    EXPECT_EQ(refused.value, Json(invalid));
    EXPECT_EQ(live, 1);

    const auto closed = t.close("main", Json{{"rid", *id}});
    EXPECT_EQ(closed.kind, InvokeOutcome::Kind::Resolved);
    EXPECT_EQ(live, 0);
    // Closed ids stay dead; ids are not reused for the next resource.
    EXPECT_EQ(t.close("main", Json{{"rid", *id}}).value, Json(invalid));
    const auto next = t.table().add(t.webview("main"), std::make_shared<OtherResource>());
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *id);

    // A string is no id, so the arguments fail to decode. Only the start of the message is
    // compared.
    const auto bad_args = t.close("main", Json{{"rid", "seven"}});
    EXPECT_EQ(bad_args.kind, InvokeOutcome::Kind::Rejected);
    EXPECT_TRUE(bad_args.value.get<std::string>().starts_with("invalid args `rid` for command `close`"))
        << bad_args.value.dump();
}

TEST(ShellResources, AtMost1024PerWebviewAndReleasedWithTheirWindow) {
    ResourcesTestApp t;
    int live = 0;
    for (std::size_t i = 0; i < max_resources_per_webview; ++i) {
        ASSERT_TRUE(t.table().add(t.webview("files"), std::make_shared<CountedResource>(live)));
    }
    // The refused resource is destroyed with its last pointer, so `live` falls back to 1024; the
    // one added for "main" makes it 1025.
    const auto over = t.table().add(t.webview("files"), std::make_shared<CountedResource>(live));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "too many resources: at most 1024 per webview");
    // The cap is per web view.
    const auto mains = t.table().add(t.webview("main"), std::make_shared<CountedResource>(live));
    ASSERT_TRUE(mains);
    EXPECT_EQ(live, 1025);

    // Fetched before the destroy, because the count and the add below need a handle to a web view
    // that is gone. Destroying the window releases its 1024 resources and leaves the one of
    // "main".
    const Webview files = t.webview("files");
    ASSERT_TRUE(files.window()->destroy());
    EXPECT_EQ(live, 1);
    EXPECT_EQ(t.table().count(files), 0u);
    const auto gone = t.table().add(files, std::make_shared<CountedResource>(live));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), "webview not found");
    EXPECT_TRUE(t.table().get<CountedResource>(t.webview("main"), *mains));
}

}  // namespace
}  // namespace bc::platform::shell
