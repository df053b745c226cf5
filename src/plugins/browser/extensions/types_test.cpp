// The extension records as the front end reads them, the menu reader's
// answers to good and bad texts, the snapshot of a scripted extension, the
// cache's two states and the badge's colours.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cef/model/model_engine.hpp"
#include "plugins/browser/extensions/cache.hpp"
#include "plugins/browser/extensions/manager.hpp"
#include "plugins/browser/extensions/observer.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "runtime/clock.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::browser::extensions {
namespace {

namespace cef = platform::cef;
using namespace types;

// A record with just an id and, when given, a name; the other fields keep their defaults, which is
// enough for the cache tests since they tell entries apart by id.
ExtensionInfo named(std::string id, std::string name = "") {
    ExtensionInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    return info;
}

// Builds a menu whose arrays and objects nest exactly `levels` deep, for one level or more. Each
// item adds two levels, its object and its children array, so only odd depths come out as a
// complete menu. For 127 the depth runs 1, 3, ... 127 with 63 items; for 128 the same 63 items are
// followed by one empty object at level 128.
std::string nested_menu(std::size_t levels) {
    // The outer array is level one; each further level is an item's children.
    const std::string item_open =
        R"({"id":"a","title":"t","type":"normal","enabled":true,"visible":true,"checked":false,"children":[)";
    std::string text = "[";
    std::size_t depth = 1;
    while (depth + 2 <= levels) {
        text += item_open;
        depth += 2;
    }
    // The count is recovered from the depth, (127 - 1) / 2 = 63, so that each opened item gets its
    // closing "]}" before the outer array is closed.
    const std::size_t items = (depth - 1) / 2;
    if (depth < levels) text += "{}";  // one object more: fails as a missing field, deep enough
    for (std::size_t i = 0; i < items; ++i) text += "]}";
    text += "]";
    return text;
}

// An item left without its closing brace, so a test can append more keys or close it itself. It is
// 82 characters long; after the opening "[" the appended text starts at column 84, from which the
// columns expected below follow.
const std::string leaf = R"({"id":"a","title":"T","type":"radio","enabled":true,"visible":false,"checked":true)";

TEST(ExtensionRecords, EveryKeyIsWrittenInOrderAndAbsentOnesAreNull) {
    ExtensionInfo info;
    info.id = "e";
    info.enabled = true;
    // 65 is 64 + 1: bit 0 gives the user action, and bit 6 lies above the six known bits and adds
    // nothing.
    info.disable_reasons = parse_disable_reasons(65);
    EXPECT_EQ(write_json(info).dump(),
              R"({"id":"e","name":"","shortName":null,"description":null,"version":"","path":"","iconPath":null,)"
              R"("homepageUrl":null,"enabled":true,"disableReasons":["userAction"],"pages":[]})");
    ExtensionMenuItem item{"x", "Ünï", ExtensionMenuItemType::separator, true, true, false, std::nullopt, {}};
    EXPECT_EQ(write_json(item).dump(),
              R"({"id":"x","title":"Ünï","type":"separator","enabled":true,"visible":true,"checked":false,)"
              R"("radioGroup":null,"children":[]})");
    EXPECT_EQ(
        write_json(ExtensionLoadFailure{std::nullopt, "bad", ExtensionLoadError::install_blocked_by_policy}).dump(),
        R"({"path":null,"error":"bad","reason":"installBlockedByPolicy"})");
}

// Masks are checked through their log form, which shows both the choice of reasons and their
// order: 5 is bits 0 and 2, 63 is all six, and 0xffffffc0 has only ignored bits set.
TEST(ExtensionRecords, DisableMasksAndCodesMapByTheirTables) {
    struct Case {
        std::uint32_t mask;
        std::string log;
    };
    for (const auto& c : std::vector<Case>{{0, "[]"},
                                           {65, "[UserAction]"},
                                           {5, "[UserAction, Corrupted]"},
                                           {63,
                                            "[UserAction, BlockedByPolicy, Corrupted, PermissionsIncrease, "
                                            "ExternalExtension, Other]"},
                                           {0xffffffc0u, "[]"}}) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(log_list(parse_disable_reasons(c.mask)), c.log);
    }
    // Codes just outside 1 to 8, and a negative one, must fall back to unknown; 1 and 8 check both
    // ends of the table.
    EXPECT_EQ(json_name(page_kind_of(0)), "unknown");
    EXPECT_EQ(json_name(page_kind_of(9)), "unknown");
    EXPECT_EQ(json_name(page_kind_of(-1)), "unknown");
    EXPECT_EQ(json_name(page_kind_of(8)), "sidePanel");
    EXPECT_EQ(json_name(page_kind_of(1)), "actionPopup");
    EXPECT_EQ(json_name(action_result_of(3)), "none");
    EXPECT_EQ(json_name(action_result_of(1)), "popup");
    EXPECT_EQ(json_name(op_status_of(3)), "noRegistry");
    EXPECT_EQ(ustr("ok ü"), "ok ü");
    // One invalid byte empties the whole text; the readable part before it is not kept.
    EXPECT_EQ(ustr("bad \xff"), "");
}

TEST(ExtensionMenuReader, GoodTextsGiveTheirItems) {
    // Covers several allowances in one text: whitespace around the array, an unknown key whose
    // nested value is skipped, and a child that leaves out radioGroup and children, which are
    // optional while the other keys are required.
    auto read =
        read_menu(" [" + leaf + R"(,"radioGroup":7,"extra":{"deep":[1,{"x":null}]},"children":[)" + leaf + "}]}]\n");
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].radio_group, 7);
    EXPECT_EQ((*read)[0].item_type, ExtensionMenuItemType::radio);
    ASSERT_EQ((*read)[0].children.size(), 1u);
    EXPECT_EQ((*read)[0].children[0].children.size(), 0u);
    EXPECT_EQ(read_menu("[]")->size(), 0u);
    const auto null_group = read_menu("[" + leaf + R"(,"radioGroup":null}])");
    ASSERT_TRUE(null_group) << null_group.error().to_string();
    EXPECT_EQ(null_group->at(0).radio_group, std::nullopt);
    const auto lowest = read_menu("[" + leaf + R"(,"radioGroup":-2147483648}])");
    ASSERT_TRUE(lowest) << lowest.error().to_string();
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the minus sign
    // would apply to a wider type.
    EXPECT_EQ(lowest->at(0).radio_group, -2147483647 - 1);
    // The deepest menu still accepted; the 128-level case in the next test is its counterpart just
    // over the limit.
    auto deep = read_menu(nested_menu(127));
    EXPECT_TRUE(deep) << deep.error().to_string();
}

// The expected columns are those of the last character read. A string, null or bracket is reported
// at its own end, but a number one further, because only the following character shows that it is
// over: in [{"id":4}] the 4 stands at column 8 and the error says 9.
TEST(ExtensionMenuReader, EachFaultFailsTheWholeMenuWithItsPlace) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Faults are reported as soon as they are met, so the text with "id" twice fails at the second
    // key although other fields are missing too, while a missing field shows only at the object's
    // closing brace. With 128 levels the failing brace follows "[" and 63 items of 96 characters,
    // 1 + 6048, hence column 6050. In the skipped value two levels are open before the run of
    // brackets, so its 126th bracket is level 128, at column 6 + 126 = 132.
    const std::vector<Case> cases = {
        {"a key twice", R"([{"id":"a","id":"b"}])", R"(duplicate field "id" at line 1, column 15)"},
        {"radioGroup 1.0", "[" + leaf + R"(,"radioGroup":1.0}])",
         R"(invalid type: a floating-point number for "radioGroup", expected an i32 or null at line 1, column 101)"},
        {"radioGroup 2^31", "[" + leaf + R"(,"radioGroup":2147483648}])",
         R"("radioGroup" out of the signed 32-bit range at line 1, column 108)"},
        {"type Normal", R"([{"type":"Normal"}])",
         R"(unknown variant "Normal" of "type", expected one of "normal", "checkbox", "radio", "separator" at line 1, column 17)"},
        {"children null", "[" + leaf + R"(,"children":null}])",
         R"(invalid type: null for "children", expected an array at line 1, column 99)"},
        {"id a number", R"([{"id":4}])", R"(invalid type: an integer for "id", expected a string at line 1, column 9)"},
        {"missing checked", R"([{"id":"a","title":"T","type":"normal","enabled":true,"visible":true}])",
         R"(missing field "checked" at line 1, column 69)"},
        {"text after the array", "[]x",
         "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - "
         "invalid literal; last read: '[]x'; expected end of input"},
        {"not an array", "{}", "expected an array of menu items, found an object at line 1, column 1"},
        {"128 levels", nested_menu(128), "nested deeper than 127 arrays and objects at line 1, column 6050"},
        {"10,000 levels in a skipped value", R"([{"x":)" + std::string(10000, '['),
         "nested deeper than 127 arrays and objects at line 1, column 132"},
        {"1 MiB and one byte", std::string(max_menu_text_bytes + 1, ' '),
         "menu text of 1048577 bytes is over 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_menu(c.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), c.error);
    }
}

// Feeds the snapshot texts and lists that break its expectations one by one: cut UTF-8, an empty
// optional text, and page lists of unequal length.
TEST(ExtensionSnapshot, GettersAreReadWithinTheirBounds) {
    auto engine = cef::model::ModelEngine::standalone(runtime::real_clock());
    cef::model::ModelExtension e;
    e.id = "abc";
    e.name = "Name \xc3";  // cut UTF-8
    e.version = "1.2";
    e.short_name = "";
    e.homepage_url = "https://h/";
    e.enabled = true;
    e.disable_reasons = 5;
    e.page_urls = {"u1", "u2", "u3"};
    e.page_titles = {"t1", "t2"};
    e.page_kinds = {1, 9, 8};
    engine->set_extension(e);
    const auto info = snapshot_ext(engine->extension_object("abc"));
    EXPECT_EQ(info.name, "");
    // An empty engine text counts as absent for an optional field, whereas the required name above
    // stays present as an empty string.
    EXPECT_EQ(info.short_name, std::nullopt);
    EXPECT_EQ(info.homepage_url, "https://h/");
    EXPECT_TRUE(info.enabled);
    EXPECT_EQ(info.disable_reasons.size(), 2u);
    // The third URL has no title and gives no page. Kind 9 is outside the table, yet its page is
    // kept as unknown.
    EXPECT_EQ(info.pages, (std::vector<ExtensionPage>{{"u1", "t1", ExtensionPageKind::action_popup},
                                                      {"u2", "t2", ExtensionPageKind::unknown}}));

    // The lists hold 5000 entries, more than max_pages, so it is the cap of 4096 that ends the
    // reading and neither the claimed million nor the end of the lists.
    e.page_count = 1000000;
    e.page_kinds.assign(5000, 2);
    e.page_urls.assign(5000, "u");
    e.page_titles.assign(5000, "t");
    engine->set_extension(e);
    EXPECT_EQ(snapshot_ext(engine->extension_object("abc")).pages.size(), max_pages);
    // The lists are still full here; a count of zero alone must give no pages.
    e.page_count = 0;
    engine->set_extension(e);
    EXPECT_EQ(snapshot_ext(engine->extension_object("abc")).pages.size(), 0u);
    engine->shutdown();
}

// Walks the cache from unseeded, where get gives nullopt, to seeded, where it gives a list that
// may be empty. Callers can tell "not filled yet" from "no extensions".
TEST(ExtensionCache, UnseededIgnoresChangesAndSeededFollowsThem) {
    const cache::ExtensionCache listing;
    ExtensionInfo a = named("a", "A");
    ExtensionInfo b = named("b", "B");
    listing.upsert(a);
    listing.remove("a");
    EXPECT_EQ(listing.get(), std::nullopt);
    ExtensionInfo a2 = a;
    a2.name = "A2";
    // The id "a" occurs twice in the seed; the later record wins, so two entries remain and "a" is
    // named A2.
    listing.seed({a, b, a2});
    auto listed = listing.get();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Removing an unknown id changes nothing. Taking out b and adding c then leaves two entries
    // again, a and c.
    listing.remove("zzz");
    listing.remove("b");
    listing.upsert(named("c"));
    listed = listing.get();
    ASSERT_EQ(listed->size(), 2u);
    // Entries are looked up by id, so the test does not depend on the order of the listing.
    for (const auto& info : *listed) {
        if (info.id == "a") {
            EXPECT_EQ(info.name, "A2");
        }
        EXPECT_NE(info.id, "b");
    }
    // Seeding again replaces the old content, and an empty seed still counts as seeded: the answer
    // is an empty list, not nullopt.
    listing.seed({});
    EXPECT_EQ(listing.get(), std::vector<ExtensionInfo>{});
}

TEST(ExtensionBadge, TransparentColoursFollowTheBackground) {
    struct Case {
        std::uint32_t text;
        std::uint32_t background;
        std::string text_css;
        std::string background_css;
    };
    // Colours are 0xAARRGGBB: 0x80102030 is red 16, green 32, blue 48 with alpha 128 / 255 =
    // 0.502. A background with alpha zero becomes the grey 102 even if its other bits say white. A
    // text with alpha zero becomes black or white by the background's luminance: 128 / 255 is just
    // over one half and gives black, 127 / 255 just under and gives white.
    const std::vector<Case> cases = {
        {0, 0, "rgba(255, 255, 255, 1.000)", "rgba(102, 102, 102, 1.000)"},
        {0, 0xFFFFFFFF, "rgba(0, 0, 0, 1.000)", "rgba(255, 255, 255, 1.000)"},
        {0x80102030, 0x00FFFFFF, "rgba(16, 32, 48, 0.502)", "rgba(102, 102, 102, 1.000)"},
        // Luminance just at one half: black.
        {0, 0xFF808080, "rgba(0, 0, 0, 1.000)", "rgba(128, 128, 128, 1.000)"},
        {0, 0xFF7F7F7F, "rgba(255, 255, 255, 1.000)", "rgba(127, 127, 127, 1.000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.background_css);
        const auto badge = manager::badge_of("3", c.text, c.background);
        EXPECT_EQ(badge.text_color, c.text_css);
        EXPECT_EQ(badge.background_color, c.background_css);
    }
}

// Before the application handle is set no event can leave, yet the cache
// follows; a report without its extension is one error line and nothing else.
TEST(ExtensionObserver, ReportsBeforeTheHandleChangeTheCacheAndNullOnesOnlyLog) {
    auto logs = log::testing::process_capture();
    (void)logs->take();
    auto engine = cef::model::ModelEngine::standalone(runtime::real_clock());
    cef::model::ModelExtension e;
    e.id = "e";
    e.name = "E";
    engine->set_extension(e);
    const auto listing = std::make_shared<cache::ExtensionCache>();
    // Seeded with nothing, because an unseeded cache would ignore the reports and the sizes below
    // could not be checked.
    listing->seed({});
    auto observer = cef::make_ref<observer::ManagerObserver>(listing, platform::shell::WeakAppHandle{});
    // The extension is not in the cache yet, so an enabled report must add it and not merely
    // update it.
    observer->on_extension_enabled(engine->extension_object("e"));
    ASSERT_EQ(listing->get()->size(), 1u);
    observer->on_extension_uninstalled(engine->extension_object("e"));
    EXPECT_EQ(listing->get()->size(), 0u);
    observer->on_extension_enabled(nullptr);
    observer->on_extension_installed(nullptr, true);
    observer->on_extension_disabled(nullptr);
    observer->on_extension_uninstalled(nullptr);
    EXPECT_EQ(listing->get()->size(), 0u);
    observer->on_extension_load_error("/p", std::nullopt, 3);
    const std::string target = std::string(observer::log_target) + " ";
    // The whole list is compared, so an extra line, a missing one or a changed order fails. The
    // empty version leaves "version=" with nothing after it, and the load error logs the engine's
    // raw code 3, not a name.
    EXPECT_EQ(logs->take(), (std::vector<std::string>{
                                "INFO " + target + "[extensions] enabled: id=e name=E",
                                "INFO " + target + "[extensions] uninstalled: id=e name=E version=",
                                "ERROR " + target + "[extensions] on_extension_enabled: missing extension argument",
                                "ERROR " + target + "[extensions] on_extension_installed: missing extension argument",
                                "ERROR " + target + "[extensions] on_extension_disabled: missing extension argument",
                                "ERROR " + target + "[extensions] on_extension_uninstalled: missing extension argument",
                                "INFO " + target + "[extensions] load_error: path=Some(\"/p\") reason=3 error=None"}));
    engine->shutdown();
}

}  // namespace
}  // namespace bc::plugins::browser::extensions
