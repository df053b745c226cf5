#pragma once

// What the dispatcher's test files share: a real shell application with a
// command handler installed and the states registered (or not), the log
// records of the test program, payloads that every row accepts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/state.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/clipboard/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/keychain/state.hpp"
#include "plugins/rclone/state.hpp"
#include "platform/shell/app.hpp"
#include "util/log.hpp"

namespace bc::dispatch {

using platform::shell::App;
using platform::shell::AppHandle;
using platform::shell::Builder;
using platform::shell::Invoke;
using platform::shell::InvokeBody;
using platform::shell::InvokeOutcome;
using platform::shell::RawBytes;
using platform::shell::WindowConfig;

// Log records of the whole test program, to see what failures were logged.
class DispatchTestLogger : public log::Logger {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::string(log::level_label(record.level)) + " " + std::string(record.message));
    }
    void flush() override {}
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline DispatchTestLogger& dispatch_test_logger() {
    static const std::shared_ptr<DispatchTestLogger> logger = [] {
        auto created = std::make_shared<DispatchTestLogger>();
        EXPECT_TRUE(log::install_logger(created));
        log::set_max_level(log::Level::Trace);
        return created;
    }();
    return *logger;
}

struct DispatchTestOutcome {
    InvokeOutcome outcome;
    std::thread::id thread;
};

// Managed: every state. Missing: none. Or all but the one named.
enum class DispatchTestStates { Managed, Missing, NoDb, NoAuth, NoKeychain, NoAttachmentRegistry };

// A real shell application with the dispatcher installed and the windows
// "main" and "files"; its loop does not run (invokes do not need it).
class DispatchTestApp {
public:
    explicit DispatchTestApp(DispatchTestStates states = DispatchTestStates::Managed,
                             platform::shell::InvokeHandler handler = {}) {
        Builder builder;
        if (handler) {
            builder.invoke_handler(std::move(handler));
        } else {
            install(builder);
        }
        auto built = builder.build({});
        EXPECT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        for (const char* label : {"main", "files"}) {
            WindowConfig config;
            config.label = label;
            config.focus = false;
            EXPECT_TRUE(handle().create_window(config));
        }
        if (states != DispatchTestStates::Missing) {
            using enum DispatchTestStates;
            handle().manage(analytics::AnalyticsState{});
            if (states != NoAuth) handle().manage(plugins::auth::AuthState::create(handle()));
            // A handle without a database folder: its requests fail at once
            // and no database thread ever starts here.
            if (states != NoDb) {
                handle().manage(plugins::db::state::DbState::failed(handle(), "no database in the dispatcher's tests"));
                plugins::db::sync::state::init_sync_state(handle());
            }
            if (states != NoKeychain) handle().manage(plugins::keychain::KeychainState{});
            handle().manage(plugins::clipboard::ClipboardState{});
            handle().manage(plugins::canvas_clipboard::CanvasClipboardState{});
            handle().manage(plugins::agent::AgentRuntime{});
            handle().manage(plugins::agent::AgentBridge{});
            if (states != NoAttachmentRegistry) handle().manage(plugins::agent::AgentAttachmentRegistry{});
            handle().manage(plugins::rclone::RcloneState{});
        }
    }

    const AppHandle& handle() const { return m_app->handle(); }

    // Starts a call; the outcome arrives on the future.
    std::future<DispatchTestOutcome> start(std::string command, InvokeBody payload = Json::object(),
                                           std::string webview = "main") const {
        auto promise = std::make_shared<std::promise<DispatchTestOutcome>>();
        auto future = promise->get_future();
        handle().invoke({std::move(webview), std::move(command), std::move(payload)}, [promise](InvokeOutcome outcome) {
            promise->set_value({std::move(outcome), std::this_thread::get_id()});
        });
        return future;
    }

    DispatchTestOutcome call(std::string command, InvokeBody payload = Json::object(),
                             std::string webview = "main") const {
        auto future = start(std::move(command), std::move(payload), std::move(webview));
        // A guard against a lost answer, not a timing assumption.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return future.get();
    }

private:
    std::optional<App> m_app;
};

inline Json dispatch_test_shared(std::int32_t code, std::string message) {
    return Json{{"code", code}, {"message", std::move(message)}};
}

// An empty folder of this process for path arguments: a walk of a shared
// folder such as /tmp takes as long as that folder is big.
inline const std::string& dispatch_test_empty_folder() {
    struct Folder {
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "bc-dispatch-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
        std::string path;
    };
    static const Folder folder;
    return folder.path;
}

// A payload with a valid value for every argument of the row.
inline Json dispatch_test_valid_payload(const CommandSpec& spec) {
    Json payload = Json::object();
    for (const auto& param : spec.params) {
        if (param.kind == ParamKind::Channel) {
            payload[std::string(param.key())] = "__CHANNEL__:1";
            continue;
        }
        if (param.kind != ParamKind::Argument) continue;
        Json value;
        switch (param.type) {
            case ArgType::Text:
            case ArgType::Id:
            case ArgType::Path: value = dispatch_test_empty_folder(); break;
            case ArgType::Bool: value = false; break;
            case ArgType::I32:
            case ArgType::U32:
            case ArgType::U64:
            case ArgType::Usize: value = 1; break;
            case ArgType::Bytes: value = Json::array({1, 2}); break;
            case ArgType::TextList:
            case ArgType::IdList:
            case ArgType::I32List:
            case ArgType::RecordList: value = Json::array(); break;
            case ArgType::Record:
            case ArgType::Envelope: value = Json::object(); break;
            case ArgType::Enum:
            case ArgType::Value: value = "x"; break;
        }
        payload[std::string(param.key())] = value;
    }
    return payload;
}

}  // namespace bc::dispatch
