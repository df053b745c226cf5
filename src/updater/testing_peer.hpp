/*
 * Runs a local HTTPS peer for each test and points an updater at it, with a temporary folder
 * holding the fake installation, the certificates and the served files. SetUp builds these in
 * order of need: folders, authority, peer, base address, control client, and last the services
 * that use them all. Tests then put files in the served folder, set faults through the control
 * client, and read back the peer's requests and the recorded notifications. The services'
 * callbacks point back into the fixture and share one mutex with it.
 */
#pragma once

// For the updater's tests: the update peer (tests/peers/update_peer.mjs) on
// 127.0.0.1 with a certificate authority of its own, a laid-out installed
// bundle, and an updater of the test's own whose services trust the peer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http/client.hpp"
#include "net/http/testing/node_peer.hpp"
#include "net/http/testing/peer.hpp"
#include "updater/services.hpp"
#include "updater/state.hpp"
#include "updater/updater.hpp"
#include "util/json.hpp"

namespace bc::updater::testing {

namespace fs = std::filesystem;

class UpdatePeerTest : public ::testing::Test {
protected:
    // The ASSERT and skip macros return from here early, and TearDown still runs afterwards, so it
    // has to cope with a half-built fixture.
    void SetUp() override {
        const std::string node = BC_NODE_PROGRAM;
        // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing. Skipping
        // before the folder is made leaves root empty, so TearDown removes nothing.
        if (node.empty() || node.ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed (scripts/setup)";
        std::string pattern = (fs::temp_directory_path() / "bc-update-peer-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself, so it needs a writable string,
        // and root is set only once the folder exists.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "served");
        fs::create_directories(root / "app/bin");
        // The temporary stream closes at the end of its statement, so the file is complete before
        // anything reads it; the same holds for the certificate files that the peer is given.
        std::ofstream(root / "app/bin/brindlecourt") << "x";
        std::ofstream(root / "app/bundle.json")
            << R"({"identifier":"com.brindlecourt.app","version":"1.4.9","executable":"brindlecourt"})";
        authority = net::http::testing::make_test_authority();
        std::ofstream(root / "cert.pem") << authority.server_cert_pem;
        std::ofstream(root / "key.pem") << authority.server_key_pem;
        auto started = net::http::testing::start_node_peer(node, std::string(BC_TEST_PEERS_DIR) + "/update_peer.mjs",
                                                           {(root / "cert.pem").string(), (root / "key.pem").string(),
                                                            (root / "served").string()},
                                                           (root / "peer.log").string());
        ASSERT_TRUE(started) << started.error().to_string();
        peer = *started;
        // The port is known only after the peer has started, so nothing that needs the address can
        // be built earlier.
        base = "https://127.0.0.1:" + std::to_string(peer.port);
        net::http::ClientOptions options;
        // The peer's certificate comes from the test's own authority, so without this the control
        // client would reject the connection.
        options.extra_ca_pem = authority.ca_pem;
        auto client = net::http::Client::make(options);
        ASSERT_TRUE(client);
        control = std::move(*client);
        install_services({base + "/latest.json"});
    }
    void TearDown() override {
        // What it prepared goes before the folders it lies in.
        updater.reset();
        control.reset();
        // The peer goes before its folder, since its log and the files it serves lie there. The
        // pid test covers a SetUp that ended before the start.
        if (peer.pid > 0) net::http::testing::stop_node_peer(peer.pid, "");
        if (!root.empty()) fs::remove_all(root);
    }

    // Replaces the whole services table, so a test can call it again for other endpoints or
    // another installed version.
    void install_services(Json endpoints, std::string version = "1.4.9") {
        common::UpdaterServices s;
        s.config = Json{{"pubkey", "key"}, {"endpoints", std::move(endpoints)}};
        s.version = std::move(version);
        s.identifier = "com.brindlecourt.app";
        s.executable = root / "app/bin/brindlecourt";
        s.extra_ca_pem = authority.ca_pem;
        // The callbacks ignore the shell handle and only note the call, as in "publish 1.5.0".
        // They take the mutex because they may run on another thread than the test, and they
        // capture the fixture, which must outlive them.
        s.publish_available = [this](const platform::shell::AppHandle&, std::string_view v) {
            std::lock_guard lock(mutex);
            notifications.push_back("publish " + std::string(v));
        };
        s.dismiss_available = [this](const platform::shell::AppHandle&, std::string_view v) {
            std::lock_guard lock(mutex);
            notifications.push_back("dismiss " + std::string(v));
        };
        // Looks in the test's own map, not the process environment. The map is read at each call,
        // so an entry added later is seen without installing the services again; a missing name
        // gives nullopt.
        s.getenv = [this](const char* name) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            auto found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        // Both timeouts are copied here, so a test that changes the members must call
        // install_services again for the change to count.
        s.check_timeout = check_timeout;
        s.stall_timeout = stall_timeout;
        updater->set_services(std::move(s));
    }

    // Opening the stream truncates, so serving the same name again replaces the earlier content.
    void serve(const std::string& name, std::string_view bytes) {
        std::ofstream(root / "served" / name, std::ios::binary) << bytes;
    }

    // Posts {"fault": f} to the peer's control address. A failed ASSERT returns from this helper
    // only, and the calling test goes on unless it checks for a fatal failure.
    void fault(Json f) {
        auto url = net::http::Url::parse(base + "/control");
        ASSERT_TRUE(url);
        auto response = control->fetch(net::http::Request{.method = "POST",
                                                          .url = *url,
                                                          .headers = {{"Content-Type", "application/json"}},
                                                          .sensitive_headers = {},
                                                          .body = json::dump(Json{{"fault", std::move(f)}})});
        ASSERT_TRUE(response) << response.error().to_string();
        ASSERT_EQ(response->head.status, 200);
    }

    // ASSERT cannot be used in a function that returns a value, so a failed fetch is reported with
    // EXPECT and answered with an empty array.
    Json served_requests() {
        auto url = net::http::Url::parse(base + "/control/requests");
        auto response = control->fetch(net::http::Request{.method = "GET", .url = *url});
        EXPECT_TRUE(response);
        auto parsed = json::parse(response ? response->body : "[]");
        return parsed ? *parsed : Json::array();
    }

    // Takes and empties the list under one lock, so a notification is returned by one call only
    // and a later call shows just what came since.
    std::vector<std::string> take_notifications() {
        std::lock_guard lock(mutex);
        return std::exchange(notifications, {});
    }

    std::shared_ptr<common::Updater> updater = std::make_shared<common::Updater>();
    fs::path root;
    std::string base;
    net::http::testing::TestAuthority authority;
    net::http::testing::NodePeerProcess peer;
    std::unique_ptr<net::http::Client> control;
    std::mutex mutex;
    std::vector<std::string> notifications;
    std::map<std::string, std::string> env;
    std::chrono::milliseconds check_timeout = std::chrono::seconds(20);
    std::chrono::seconds stall_timeout = std::chrono::seconds(60);
};

}  // namespace bc::updater::testing
