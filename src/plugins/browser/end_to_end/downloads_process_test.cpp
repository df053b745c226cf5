// Downloads of the application itself, run as a person runs it. Killed with
// SIGKILL mid-download and started again: Chromium dies with it, the partial
// file is only in staging, the next start empties staging, and the same file
// then lands whole under its plain name. With its Downloads on a full file
// system: the download ends as "Error" and leaves nothing.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cef/chromium/profile_lock.hpp"
#include "platform/cef/chromium/testing_chromium.hpp"
#include "platform/cef/contract/download_body.hpp"
#include "platform/cef/contract/page_server.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "util/testing_spawn.hpp"

namespace bc::plugins::browser {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kProcessWait = std::chrono::seconds(60);

class ApplicationDownloadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::cef::chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        // Not a private temporary folder: as root the database server runs
        // as its own account and must reach the data root.
        m_root = sfs::temp_directory_path() / ("bc-downloads-killed-" + std::to_string(::getpid()));
        std::error_code ec;
        sfs::remove_all(m_root, ec);
        sfs::create_directories(m_root / "run");
        ::chmod((m_root / "run").c_str(), 0700);
        auto server = platform::cef::contract::PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);
    }
    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (HasFailure()) std::fprintf(stderr, "application output:\n%s\n", output().c_str());
        if (!m_root.empty()) {
            (void)testing::wait_until([&] { return chromium_of_root().empty(); }, kProcessWait);
            std::error_code ec;
            sfs::remove_all(m_root, ec);
        }
        if (m_pages) m_pages->stop();
    }

    sfs::path data_root() const { return m_root / "data"; }
    sfs::path staging() const { return data_root() / "User Data" / "p1" / "bc-download-staging"; }
    sfs::path downloads_folder() const {
        return m_root / "share" / "com.brindlecourt.desktop.core" / "c1" / "Downloads";
    }

    // Starts the executable (or `argv`, a command that ends in running it)
    // and waits for the main window's address.
    void start_application(std::vector<std::string> argv = {BC_APP_EXECUTABLE}) {
        std::vector<std::string> env{
            "PATH=/usr/bin:/bin",
            "HOME=" + m_root.string(),
            "XDG_STATE_HOME=" + (m_root / "state").string(),
            "XDG_CONFIG_HOME=" + (m_root / "config").string(),
            "XDG_DATA_HOME=" + (m_root / "share").string(),
            "XDG_CACHE_HOME=" + (m_root / "cache").string(),
            "XDG_RUNTIME_DIR=" + (m_root / "run").string(),
            "APP_DATA_DIR=" + data_root().string(),
            "BRINDLECOURT_NO_WINDOW=1",
            "BRINDLECOURT_DB_RELAXED_DURABILITY=1",
        };
        bc::testing::SpawnSpec spec;
        spec.argv = std::move(argv);
        spec.environment = std::move(env);
        spec.stdout_path = spec.stderr_path = m_root / "out.txt";
        m_pid = bc::testing::spawn_process(spec);
        ASSERT_GT(m_pid, 0);
        std::smatch match;
        const std::regex address(R"(open the main window at http://127\.0\.0\.1:(\d+)/w/([^/]+)/index\.html)");
        std::string text;
        ASSERT_TRUE(testing::wait_until(
            [&] {
                text = output();
                return std::regex_search(text, match, address);
            },
            kProcessWait))
            << text;
        m_port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
        m_token = match[2].str();
    }

    std::string output() const {
        std::ifstream in(m_root / "out.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The bridge's answer to one command of the main page, as curl asks it.
    std::string invoke(const std::string& command, const Json& args) {
        try {
            return platform::shell::bridge::testing::post_invoke(m_port, m_token, command, args.dump()).body;
        } catch (const std::exception& e) {
            return std::string("no answer: ") + e.what();
        }
    }

    // The processes whose command line names the data root: its Chromium.
    std::vector<std::string> chromium_of_root() const {
        std::vector<std::string> found;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return found;
        const std::string root = data_root().string();
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            std::string line = platform::cef::chromium::read_proc_text(sfs::path("/proc") / entry->d_name / "cmdline");
            if (line.find("--user-data-dir=" + root) == std::string::npos) continue;
            for (char& c : line) c = c == '\0' ? ' ' : c;
            found.push_back(std::string(entry->d_name) + ": " + line);
        }
        ::closedir(dir);
        return found;
    }

    // The names in a folder with their sizes; none when it is missing.
    static std::vector<std::pair<std::string, std::uintmax_t>> entries(const sfs::path& folder) {
        std::vector<std::pair<std::string, std::uintmax_t>> out;
        std::error_code ec;
        for (sfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code size_ec;
            const auto size = sfs::file_size(it->path(), size_ec);
            out.emplace_back(it->path().filename().string(), size_ec ? 0 : size);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Whether the application ended within `bound`.
    bool ended(std::chrono::milliseconds bound) {
        return testing::wait_until(
            [&] {
                if (::waitpid(m_pid, nullptr, WNOHANG) != m_pid) return false;
                m_pid = -1;
                return true;
            },
            bound);
    }

    sfs::path m_root;
    std::unique_ptr<platform::cef::contract::PageServer> m_pages;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_token;
};

TEST_F(ApplicationDownloadsTest, NothingOfTheDownloadSurvivesButThePartialInStagingUntilTheNextStart) {
    constexpr std::uint64_t size = 32 * 1024 * 1024;
    const auto file = [&](std::optional<std::string> rate) {
        platform::cef::contract::Query query{{"size", std::to_string(size)}, {"seed", "7"}, {"name", "killed.bin"}};
        if (rate) query.emplace_back("rate", *rate);
        return m_pages->url("/download", query);
    };
    ASSERT_NO_FATAL_FAILURE(start_application());
    // Slow: 1 MiB a second, so it is mid-way for half a minute.
    const Json args{{"url", file("1048576")}, {"contextId", "c1"}, {"profileId", "p1"}};
    ASSERT_EQ(invoke("new_download", args), R"({"ok":null})");
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto in = entries(staging());
            return in.size() == 1 && in.front().second >= (1u << 20);
        },
        kProcessWait))
        << ::testing::PrintToString(entries(staging()));
    ASSERT_FALSE(chromium_of_root().empty());

    ASSERT_EQ(::kill(m_pid, SIGKILL), 0);
    ASSERT_TRUE(ended(kProcessWait));
    // Chromium dies with the application.
    std::vector<std::string> left;
    EXPECT_TRUE(testing::wait_until(
        [&] {
            left = chromium_of_root();
            return left.empty();
        },
        kProcessWait))
        << ::testing::PrintToString(left);
    EXPECT_EQ(entries(downloads_folder()), (std::vector<std::pair<std::string, std::uintmax_t>>{}));
    const auto partial = entries(staging());
    // Chromium may see its pipe close a moment before its death signal comes
    // (the kernel closes a dying process's files first) and cancel the
    // download itself, taking its partial with it; otherwise the partial
    // stays. The application's log tells what became of it when it is gone.
    ASSERT_LE(partial.size(), 1u) << ::testing::PrintToString(partial) << "\n"
                                  << output().substr(output().size() > 4000 ? output().size() - 4000 : 0);
    if (!partial.empty()) {
        EXPECT_TRUE(partial.front().first.ends_with(".crdownload")) << partial.front().first;
        EXPECT_GT(partial.front().second, 0u);
        EXPECT_LT(partial.front().second, size);
    }

    ASSERT_NO_FATAL_FAILURE(start_application());
    EXPECT_TRUE(testing::wait_until([&] { return entries(staging()).empty(); }, kProcessWait))
        << ::testing::PrintToString(entries(staging()));
    // The same bytes again, now at full speed.
    ASSERT_EQ(invoke("new_download", Json{{"url", file(std::nullopt)}, {"contextId", "c1"}, {"profileId", "p1"}}),
              R"({"ok":null})");
    const std::vector<std::pair<std::string, std::uintmax_t>> landed{{"killed.bin", size}};
    EXPECT_TRUE(testing::wait_until([&] { return entries(downloads_folder()) == landed; }, kProcessWait))
        << ::testing::PrintToString(entries(downloads_folder()));
    EXPECT_EQ(platform::cef::contract::file_sha256(downloads_folder() / "killed.bin").value_or(""),
              platform::cef::contract::download_sha256(7, size));
    EXPECT_TRUE(testing::wait_until([&] { return entries(staging()).empty(); }, kProcessWait))
        << ::testing::PrintToString(entries(staging()));

    ASSERT_EQ(::kill(m_pid, SIGINT), 0);
    EXPECT_TRUE(ended(kProcessWait));
    EXPECT_TRUE(testing::wait_until([&] { return chromium_of_root().empty(); }, kProcessWait))
        << ::testing::PrintToString(chromium_of_root());
}

// The command that runs the executable in a private mount namespace with a
// 1 MiB tmpfs on `folder` (made first): "mount ... && exec app".
std::vector<std::string> with_small_file_system(const sfs::path& folder) {
    return {"/usr/bin/unshare",
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mkdir -p \"$0\" && mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$0\" && exec \"$1\"",
            folder.string(),
            BC_APP_EXECUTABLE};
}

// Whether this machine lets us make such a namespace and mount.
bool small_file_systems_allowed() {
    const std::string probe =
        "/usr/bin/unshare -m --propagation private /bin/sh -c 'mount -t tmpfs -o size=1m tmpfs /mnt' >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// The next "download-status" data of `state` that the page's socket hears.
std::optional<Json> next_status(platform::shell::bridge::testing::BridgeSocket& socket, std::string_view state) {
    try {
        while (true) {
            const Json message = Json::parse(socket.receive(), nullptr, false);
            if (!message.is_object() || message.value("event", "") != "download-status") continue;
            const Json data = message["payload"].value("data", Json());
            if (data.is_object() && data.value("state", "") == state) return data;
        }
    } catch (const std::exception&) {
        return std::nullopt;  // nothing within the socket's guard
    }
}

// A whole download that does not fit into Downloads (ENOSPC on the copy from
// staging) ends as "Error" with nothing left there or in staging; a small one
// lands after it.
TEST_F(ApplicationDownloadsTest, AFullFileSystemEndsTheDownloadAsErrorAndLeavesNothing) {
    if (!small_file_systems_allowed()) GTEST_SKIP() << "private mount namespaces or tmpfs mounts are refused here";
    ASSERT_NO_FATAL_FAILURE(start_application(with_small_file_system(downloads_folder())));
    auto socket = platform::shell::bridge::testing::BridgeSocket::open(m_port, m_token, std::chrono::seconds(30));
    ASSERT_TRUE(socket) << socket.error();
    constexpr std::uint64_t size = 2 * 1024 * 1024;
    const auto big = m_pages->url("/download", {{"size", std::to_string(size)}, {"seed", "3"}, {"name", "big.bin"}});
    ASSERT_EQ(invoke("new_download", Json{{"url", big}, {"contextId", "c1"}, {"profileId", "p1"}}), R"({"ok":null})");
    const auto failed = next_status(*socket, "Error");
    ASSERT_TRUE(failed) << output();
    EXPECT_EQ((*failed)["file_name"], "big.bin");
    EXPECT_EQ((*failed)["received_bytes"], size);
    EXPECT_NE(output().find(" not saved: No space left on device"), std::string::npos) << output();
    // The status goes out before the download's bookkeeping ends, so the
    // answer may still be true for a moment.
    EXPECT_TRUE(testing::wait_until([&] { return invoke("has_active_downloads", Json::object()) == R"({"ok":false})"; },
                                    kProcessWait));
    EXPECT_TRUE(testing::wait_until([&] { return entries(staging()).empty(); }, kProcessWait))
        << ::testing::PrintToString(entries(staging()));
    // The mount is the application's own: the folder is read through it.
    const auto mounted = sfs::path("/proc") / std::to_string(m_pid) / "root" / downloads_folder().relative_path();
    EXPECT_EQ(entries(mounted), (std::vector<std::pair<std::string, std::uintmax_t>>{}));

    const auto small = m_pages->url("/download", {{"size", "1000"}, {"seed", "4"}, {"name", "small.bin"}});
    ASSERT_EQ(invoke("new_download", Json{{"url", small}, {"contextId", "c1"}, {"profileId", "p1"}}), R"({"ok":null})");
    const auto landed = next_status(*socket, "Finished");
    ASSERT_TRUE(landed) << output();
    EXPECT_EQ((*landed)["file_name"], "small.bin");
    EXPECT_EQ(platform::cef::contract::file_sha256(mounted / "small.bin").value_or(""),
              platform::cef::contract::download_sha256(4, 1000));
    EXPECT_EQ(entries(mounted), (std::vector<std::pair<std::string, std::uintmax_t>>{{"small.bin", 1000}}));

    ASSERT_EQ(::kill(m_pid, SIGINT), 0);
    EXPECT_TRUE(ended(kProcessWait));
}

}  // namespace
}  // namespace bc::plugins::browser
