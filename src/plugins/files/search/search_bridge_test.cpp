// Search records over the real loopback bridge: a page of the "files" window
// that reads slowly still gets every record of a search over 100,000
// entries, in order, and its connection stays open; other windows get none.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/shell/app.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "plugins/files/search/commands.hpp"
#include "plugins/files/search/testing_page_socket.hpp"
#include "plugins/files/search_events.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::files::search {
namespace {

namespace stdfs = std::filesystem;
namespace shell = platform::shell;

using testing::SearchPageSocket;

TEST(SearchOverTheBridge, ASlowReaderGetsEveryRecordInOrder) {
    std::string pattern = (stdfs::temp_directory_path() / "bc-search-bridge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const stdfs::path root = stdfs::path(pattern) / "root";
    stdfs::create_directory(root);
    // The root, 100 folders and 99,899 files: 100,000 entries.
    std::set<std::string> folders;
    for (int d = 0; d < 100; ++d) {
        const stdfs::path folder = root / ("d" + std::to_string(d));
        stdfs::create_directory(folder);
        folders.insert(folder.string());
        util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
        for (int f = 0; f < (d == 0 ? 998 : 999); ++f) {
            const std::string name = "f" + std::to_string(f);
            ::close(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
    }

    runtime::Runtime rt{{.name = "t-search-bridge"}};
    auto built = shell::Builder().build({});
    ASSERT_TRUE(built) << built.error().to_string();
    const shell::AppHandle& app = built->handle();
    for (const char* label : {"main", "files"}) {
        shell::WindowConfig config;
        config.label = label;
        config.focus = false;
        ASSERT_TRUE(app.create_window(config));
    }
    auto host = shell::make_bridge_host(app);
    shell::bridge::Bridge bridge;
    auto port = bridge.start(*host);
    ASSERT_TRUE(port) << port.error().to_string();
    app.set_frontend_sink(shell::bridge_sink(bridge));
    SearchPageSocket files_page(*port, app.webview("files")->token(), 4096);
    SearchPageSocket main_page(*port, app.webview("main")->token());
    ASSERT_TRUE(files_page.connected());
    ASSERT_TRUE(main_page.connected());

    SearchRequest request;
    request.root = root.string();
    request.query = "";
    (void)start_search(search_emitter(app), request, search_pacer(app));

    // The page reads nothing until the search has been held back at half
    // the bridge's bound; the queue never passes it by more than the one
    // record that was on its way.
    const std::size_t half = bridge.max_queued_messages() / 2;
    // Sleeps between looks: a spinning reader would take the CPU the search needs.
    while (app.outgoing_queue("files").queued < half) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int i = 0; i < 1000; ++i) ASSERT_LE(app.outgoing_queue("files").queued, half + 2);

    std::size_t records = 0;
    std::size_t files_seen = 0;
    std::set<std::string> folders_seen;
    std::string folder;
    bool started = false;
    while (true) {
        auto message = files_page.receive();
        ASSERT_TRUE(message) << "the page was cut off after " << records << " records";
        auto frame = json::parse(*message);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->at("event"), "search-progress-event");
        const Json& payload = frame->at("payload");
        const std::string type = payload.at("type").get<std::string>();
        if (type == "started") {
            started = true;
            continue;
        }
        if (type == "finished") break;
        ++records;
        const std::string path = payload.at("data").at("path").get<std::string>();
        if (records == 1) {
            ASSERT_EQ(path, root.string());
        } else if (type == "dirname") {
            // Walk order: each folder right before its files.
            ASSERT_TRUE(folders_seen.insert(path).second) << path;
            folder = path;
        } else {
            ASSERT_EQ(type, "filename");
            ASSERT_EQ(stdfs::path(path).parent_path().string(), folder) << "after " << records << " records";
            ++files_seen;
        }
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(records, 100'000u);
    EXPECT_EQ(files_seen, 99'899u);
    EXPECT_EQ(folders_seen, folders);

    // Nothing went to the main window: its first message is the marker.
    ASSERT_TRUE(app.emit_to("main", "marker", Json(1)));
    EXPECT_EQ(main_page.receive(), R"({"event":"marker","payload":1})");
    bridge.stop();
    std::error_code ec;
    stdfs::remove_all(pattern, ec);
}

}  // namespace
}  // namespace bc::plugins::files::search
