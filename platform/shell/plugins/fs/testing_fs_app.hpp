#pragma once

// For tests only: a shell with the fs plugin over a fresh folder tree under
// /tmp (a data root, a home and the other application folders), two web views
// "main" and "files", the file-system scope of the permission table as the
// calls' scope, and a front end that records channel messages.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/permissions/permissions.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/paths/testing_paths_folder.hpp"
#include "platform/shell/plugins/fs/fs_plugin.hpp"
#include "platform/shell/stock_plugins.hpp"
#include "runtime/oneshot.hpp"

namespace bc::platform::shell::fs::testing {

// The global scope of "fs" in the permission table, value for value.
inline std::vector<std::string> table_fs_values() {
    const std::vector<std::string> folders = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    std::vector<std::string> values = folders;
    const auto run = [&](std::string_view wide) {
        for (const auto& folder : folders) {
            values.push_back(folder);
            values.push_back(folder + std::string(wide));
        }
    };
    run("/*");
    run("/*");
    run("/**");
    run("/**");
    run("/**");
    values.push_back("**");
    values.push_back("$APPLOCALDATA/*/.screenshots");
    values.push_back("$APPLOCALDATA/*/.screenshots/**");
    return values;
}

// A permission scope over owned storage, as the table would hand it out.
struct TableScope {
    TableScope() : texts(table_fs_values()) {
        for (const auto& text : texts) items.push_back(ScopeItemValue{"path", text});
        scope.allow = items;
    }
    TableScope(const TableScope&) = delete;
    TableScope& operator=(const TableScope&) = delete;

    CallScopes call_scopes() const {
        CallScopes scopes;
        scopes.set_global_scope(&scope);
        return scopes;
    }

    std::vector<std::string> texts;
    std::vector<ScopeItemValue> items;
    PermissionScope scope;
};

struct ChannelMessage {
    std::string webview;
    std::uint32_t channel;
    Json data;
};

struct FsTestApp {
    explicit FsTestApp(std::function<void(const paths::AdmittedPath&)> after_admit = {}) {
        const auto& r = tmp.path();
        // The local data folder, onto which the data root is moved too.
        data = r / "xdg" / "app.test";
        home = r / "home";
        for (const auto& folder : {data, home, r / "config", r / "cache", r / "state"}) {
            std::filesystem::create_directories(folder);
        }
        paths::FolderQuery folders{
            "app.test",
            paths::testing::paths_environment({{"APP_DATA_DIR", data.native()},
                                               {"XDG_DATA_HOME", (r / "xdg").native()},
                                               {"HOME", home.native()},
                                               {"XDG_CONFIG_HOME", (r / "config").native()},
                                               {"XDG_CACHE_HOME", (r / "cache").native()},
                                               {"XDG_STATE_HOME", (r / "state").native()}}),
            paths::RunsAs::User,
        };
        Builder builder;
        builder.plugin(fs_plugin(FsSettings{"app.test", std::move(folders), std::move(after_admit)}));
        builder.plugin(resources_plugin());
        app.emplace(std::move(*builder.build(AppContext{.authority = context::permission_producer()})));
        for (const char* label : {"main", "files"}) {
            WindowConfig config;
            config.label = label;
            config.focus = false;
            EXPECT_TRUE(app->handle().create_window(config));
        }
        app->handle().set_frontend_sink(FrontendSink{
            nullptr,
            [this](const Webview& target, std::uint32_t channel, const Json& message) -> Result<void> {
                std::lock_guard lock(mutex);
                messages.push_back(ChannelMessage{target.label(), channel, message});
                changed.notify_all();
                return {};
            },
            nullptr,
        });
    }

    Webview webview(std::string_view label) const { return *app->handle().webview(label); }
    ResourceTable& resources() const { return app->handle().resources(); }

    // Calls an fs command from a web view with the table's scope (or the
    // given one) and waits for its answer.
    InvokeOutcome call(std::string_view label, std::string command, Json args,
                       std::optional<CallScopes> scopes = std::nullopt) const {
        auto [tx, rx] = runtime::oneshot<InvokeOutcome>();
        const auto caller = std::this_thread::get_id();
        Invoke invoke{
            InvokeMessage{command, std::string("fs"), std::move(args), webview(label)},
            make_resolver(command,
                          [tx = std::move(tx), caller, this](InvokeOutcome outcome) mutable {
                              if (std::this_thread::get_id() == caller) answered_on_caller = true;
                              (void)std::move(tx).send(std::move(outcome));
                          }),
            scopes ? *scopes : table.call_scopes(),
        };
        const bool known = app->handle().plugin("fs")->invoke(std::move(invoke));
        EXPECT_TRUE(known) << command;
        auto outcome = rx.wait_for(std::chrono::seconds(30));
        return outcome ? std::move(*outcome) : InvokeOutcome{};
    }

    // The value of a call that must succeed.
    Json ok(std::string_view label, std::string command, Json args) const {
        const auto outcome = call(label, command, std::move(args));
        EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Resolved) << command << ": " << outcome.value.dump();
        return outcome.value;
    }

    // The error text of a call that must fail.
    std::string error(std::string_view label, std::string command, Json args,
                      std::optional<CallScopes> scopes = std::nullopt) const {
        const auto outcome = call(label, command, std::move(args), std::move(scopes));
        EXPECT_EQ(outcome.kind, InvokeOutcome::Kind::Rejected) << command << ": " << outcome.value.dump();
        return outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump();
    }

    // Waits until the recorded channel messages satisfy `done`.
    bool wait_messages(const std::function<bool(const std::vector<ChannelMessage>&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done(messages); });
    }
    std::vector<ChannelMessage> messages_now() {
        std::lock_guard lock(mutex);
        return messages;
    }

    static void write(const std::filesystem::path& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Nothing when the file cannot be read, also when it goes while being
    // read (a thread's /proc entry as the thread ends): the stream's buffer
    // throws on a read error whatever its exception mask says.
    static std::optional<std::string> read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        try {
            return std::string(std::istreambuf_iterator<char>(in), {});
        } catch (const std::ios_base::failure&) {
            return std::nullopt;
        }
    }

    paths::testing::PathsFolder tmp;
    std::filesystem::path data;
    std::filesystem::path home;
    TableScope table;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ChannelMessage> messages;
    mutable bool answered_on_caller = false;
    // Last, so it goes first: watches stop before what their sink uses.
    std::optional<App> app;
};

}  // namespace bc::platform::shell::fs::testing
