// A messenger toast on a private session bus with our notification server:
// the chat's title, the clamped "Sender: text" body, the avatar file, and the
// context's group, which a switch to another context withdraws.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/notifications/dbus/dbus_backend.hpp"
#include "platform/os/notifications/testing/bus/notification_server.hpp"
#include "platform/os/notifications/testing/bus/private_bus.hpp"
#include "plugins/notifications/image_cache.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/testing_worker.hpp"
#include "plugins/notifications/system_toast.hpp"
#include "util/base64.hpp"

namespace bc::plugins::notifications::kinds::messenger::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os::notifications;

using MessengerWorker = messenger::testing::MessengerWorkerTest;

TEST_F(MessengerWorker, AToastOnTheSessionBusCarriesTheClampedSenderTextTheAvatarAndTheContextGroup) {
    // Skips before the folder, the environment variable or the bus exists, so there is nothing to
    // undo.
    if (!os::testing::PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup)";
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and is read as the path only afterwards.
    char folder[] = "/tmp/bc-messenger-toast-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const fs::path data_home = folder;
    // XDG_DATA_HOME is the base folder for user data. Pointing it at the temporary folder before
    // the avatar is stored keeps the test away from the real one.
    ASSERT_EQ(setenv("XDG_DATA_HOME", folder, 1), 0);

    auto bus = os::testing::PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    auto server = os::testing::NotificationServer::start((*bus)->address(), {"body", "icon-static"});
    ASSERT_TRUE(server) << server.error().to_string();
    os::DbusOptions options;
    options.address = (*bus)->address();
    options.app_name = "Brindlecourt";
    options.desktop_entry = "com.brindlecourt.desktop.core";
    auto backend = os::DbusBackend::start(options);
    ASSERT_TRUE(backend) << backend.error().to_string();
    // The backend becomes ready some time after start returns, so it is installed only once it has
    // seen the server.
    wait_for([&] { return (*backend)->available() && (*backend)->stats().server_ready; });
    ASSERT_TRUE((*backend)->available());
    os::install(*backend);

    pg.exec(R"(UPDATE messenger_chat SET data = '{"title":"Team","chatType":"group"}')");
    // Only the eight signature bytes are real PNG; the rest is filler. The 19 bytes in total are
    // compared with the cached file's size below, which shows that the file holds the decoded
    // data, not the base64 text.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-avatar";
    const std::string icon = "data:image/png;base64," + util::base64::encode(png);
    set_avatar(messenger::testing::worker_chat, icon);

    std::string words;
    while (words.size() < 120) words += "abcdefghij";
    send(Notification{{"msg:1:peer-1:7", messenger::testing::worker_peer, messenger::testing::worker_auth,
                       types::MessengerNotificationKind::Message, 7,
                       Json{{"displayBody", Json{{"text", words}}}, {"sender", "  Ann  "}, {"isAction", false}}}});
    // Settling covers our side only; the call still has to cross the bus, hence the separate wait
    // on the server.
    settle();
    ASSERT_TRUE((*server)->wait_for_calls("Notify", 1));
    const auto notify = (*server)->calls_of("Notify");
    ASSERT_EQ(notify.size(), 1u);
    EXPECT_EQ(notify[0].summary, "Team");
    // The 120-character text is cut so that the whole body is 90 characters: 5 for "Ann: ", 82 of
    // the text and 3 for the dots.
    EXPECT_EQ(notify[0].body, "Ann: " + words.substr(0, 82) + "...");
    // The cache path is derived from the base64 part alone, without the "data:" prefix.
    const auto avatar = image_cache::path_for(app(), {"avatars", util::base64::encode(png), "png"});
    ASSERT_TRUE(avatar);
    EXPECT_EQ(notify[0].hints.at("image-path"), os::file_uri(*avatar));
    std::error_code ec;
    EXPECT_EQ(fs::file_size(*avatar, ec), png.size()) << ec.message();

    // Its group is the context's: kept while the context is active, closed
    // once another one is.
    system_toast::retain_active_context(app());
    // The call just before ran while the toast's context was still active. After the switch the
    // same call has to close exactly the toast shown above.
    set_context(db::active_context::Context{"20000000-0000-4000-8000-000000000002"});
    system_toast::retain_active_context(app());
    ASSERT_TRUE((*server)->wait_for_calls("CloseNotification", 1));
    EXPECT_EQ((*server)->calls_of("CloseNotification").at(0).id, notify[0].id);

    // The backend is uninstalled before it is released. Image pruning must have ended before the
    // folder is removed and the variable unset.
    os::install(nullptr);
    backend->reset();
    wait_for([this] { return !services_of(app()).images.prune_running(); });
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(data_home, ec);
}

}  // namespace
}  // namespace bc::plugins::notifications::kinds::messenger::lifecycle
