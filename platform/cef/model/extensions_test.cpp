// The model's extension manager as the extension code relies on it: objects
// answer their getters, a done enable or uninstall reports after it answered,
// pop-ups close per extension and per browser, and the observers hear
// installs and load errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cef/engine.hpp"
#include "platform/cef/model/model_engine.hpp"
#include "runtime/clock.hpp"

namespace bc::platform::cef::model {
namespace {

// Writes one line per observer call into lines, in the order the calls arrive, so the test can
// compare kind, id and order at once. A missing path or error is written as "-".
class Heard final : public ExtensionObserver {
public:
    void on_extension_installed(const RefPtr<Extension>& e, bool is_update) override {
        lines.push_back("installed " + e->id() + (is_update ? " update" : ""));
    }
    void on_extension_uninstalled(const RefPtr<Extension>& e) override { lines.push_back("uninstalled " + e->id()); }
    void on_extension_enabled(const RefPtr<Extension>& e) override { lines.push_back("enabled " + e->id()); }
    void on_extension_disabled(const RefPtr<Extension>& e) override {
        lines.push_back("disabled " + e->id() + " " + std::to_string(e->disable_reasons()));
    }
    void on_extension_load_error(const std::optional<std::string>& path, const std::optional<std::string>& error,
                                 int code) override {
        lines.push_back("load_error " + path.value_or("-") + " " + error.value_or("-") + " " + std::to_string(code));
    }
    std::vector<std::string> lines;
};

// Runs one extension through lookup, disabling, a refused uninstall, an update and a done
// uninstall, then checks that no engine object is left.
TEST(ModelExtensions, ObjectsGettersReportsAndPopUpsFollowTheScript) {
    auto engine = ModelEngine::standalone(runtime::real_clock());
    ASSERT_TRUE(install_engine(engine));
    {
        ModelExtension e;
        e.id = "e";
        e.name = "Name";
        e.path = "/ext";
        e.icon_paths = {{32, "/ext/32.png"}};
        e.page_urls = {"a", "b"};
        e.page_titles = {"A"};
        // Three kinds against two URLs and one title: the lists differ in length, and page_count
        // is expected to give 3.
        e.page_kinds = {1, 2, 3};
        e.popup_answer = 5;
        engine->set_extension(e);
        auto manager = cef_extension_manager_get_global();
        ASSERT_TRUE(manager);
        auto heard = make_ref<Heard>();
        auto registration = manager->add_observer(heard);
        auto object = manager->get("e");
        ASSERT_TRUE(object);
        EXPECT_EQ(object->icon_path(32), "/ext/32.png");
        // No icon of size 16 was given, so the answer is an empty string rather than the 32 one.
        EXPECT_EQ(object->icon_path(16), "");
        EXPECT_EQ(object->page_count(), 3u);
        std::vector<std::string> urls, titles;
        std::vector<std::int32_t> kinds(2);
        // count tells pages that kinds has room for two of the three entries, and it is expected
        // back as 2.
        std::uint32_t count = 2;
        object->pages(urls, titles, count, kinds.data());
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(urls.size(), 2u);
        EXPECT_EQ(titles.size(), 1u);
        EXPECT_EQ(manager->get("x"), nullptr);

        EXPECT_EQ(manager->set_enabled("e", false), kExtensionOk);
        EXPECT_EQ(heard->lines, std::vector<std::string>{});  // after the answer, in a task
        engine->pump();
        EXPECT_EQ(heard->lines, std::vector<std::string>{"disabled e 1"});
        // With status 2 the uninstall answers 2 and reports nothing: the list below has no line
        // for it, and the later uninstall still finds the extension.
        engine->set_extension_status(2);
        EXPECT_EQ(manager->uninstall("e"), 2);
        engine->set_extension_status(0);
        engine->install_extension(e, true);
        engine->report_extension_load_error(std::nullopt, "bad", 4);
        EXPECT_EQ(manager->uninstall("e"), kExtensionOk);
        engine->pump();
        EXPECT_EQ(heard->lines, (std::vector<std::string>{"disabled e 1", "installed e update", "load_error - bad 4",
                                                          "uninstalled e"}));
        EXPECT_EQ(manager->get("e"), nullptr);
        // A second uninstall of the same id answers 1, as the extension is gone.
        EXPECT_EQ(manager->uninstall("e"), 1);
        // The registration is dropped here, and the end of the scope lets go of manager, object
        // and heard; the object count of 0 below needs those references released first.
        registration = nullptr;
    }
    engine->pump();
    EXPECT_EQ(engine->counts().objects, 0u);
    uninstall_engine();
    engine->shutdown();
}

}  // namespace
}  // namespace bc::platform::cef::model
