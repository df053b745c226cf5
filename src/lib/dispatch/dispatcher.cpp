#include "lib/dispatch/dispatcher.hpp"

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "lib/dispatch/arguments.hpp"
#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::dispatch {

namespace {

constexpr std::string_view dispatcher_log_target = "brindlecourt_lib::dispatch";
constexpr std::string_view dispatcher_internal_error = "Unexpected internal error";

// How an internal failure is answered in each form. A message-form command
// carries the failure's own text, as its other failures do.
Json dispatcher_unexpected_value(ErrorForm form, std::string_view text) {
    switch (form) {
        case ErrorForm::Message: return Json(std::string(text));
        case ErrorForm::CrashDumpCode: return Json("failed");
        case ErrorForm::None:
        case ErrorForm::Shared:
        case ErrorForm::UpdaterCode: break;
    }
    return types::error::write_json(types::error::Error{500, std::string(dispatcher_internal_error)});
}

Json dispatcher_not_available_value(std::string_view command, ErrorForm form) {
    std::string text = not_available_text(command);
    switch (form) {
        case ErrorForm::Message:
        case ErrorForm::UpdaterCode:
        case ErrorForm::CrashDumpCode: return Json(std::move(text));
        case ErrorForm::None:
        case ErrorForm::Shared: break;
    }
    return types::error::write_json(types::error::Error{500, std::move(text)});
}

// A reply whose error kind the row's form cannot carry is our bug.
bool dispatcher_form_fits(ErrorForm form, Reply::Kind kind) {
    switch (kind) {
        case Reply::Kind::SharedError: return form == ErrorForm::Shared;
        case Reply::Kind::Message: return form == ErrorForm::Message;
        case Reply::Kind::Code: return form == ErrorForm::UpdaterCode || form == ErrorForm::CrashDumpCode;
        default: return true;
    }
}

void dispatcher_answer(const CommandSpec& spec, platform::shell::InvokeResolver& resolver, Reply reply) {
    switch (reply.kind()) {
        case Reply::Kind::Answered: return;
        case Reply::Kind::Value:
            (void)std::move(resolver).resolve(std::move(reply.json()));  // false: the caller is gone
            return;
        case Reply::Kind::Bytes:
            if (replies_with_bytes(spec.id)) {
                (void)std::move(resolver).resolve_bytes(std::move(reply.text()));  // caller gone
                return;
            }
            log::error(dispatcher_log_target, "command {} failed unexpectedly: {}", spec.name,
                       "its handler answered bytes, which its row does not declare");
            (void)std::move(resolver).reject(dispatcher_unexpected_value(spec.error_form, dispatcher_internal_error));
            return;
        case Reply::Kind::ArgumentError:
            (void)std::move(resolver).reject_message(reply.text());  // caller gone
            return;
        default:
            (void)std::move(resolver).reject(rejection_value(spec.name, spec.error_form, reply));  // caller gone
            return;
    }
}

// Secret arguments do not outlive the call: wiped however the arm ends.
struct DispatcherSecretWipe {
    explicit DispatcherSecretWipe(CommandCall& call) : command(call) {}
    DispatcherSecretWipe(const DispatcherSecretWipe&) = delete;
    DispatcherSecretWipe& operator=(const DispatcherSecretWipe&) = delete;
    ~DispatcherSecretWipe() {
        wipe_secret_arguments(command.spec(), command.slots(), command.invoke().message.payload);
    }
    CommandCall& command;
};

void dispatcher_run_command(const CommandSpec& spec, platform::shell::Invoke call) {
    try {
        CommandCall command(spec, call);
        const DispatcherSecretWipe wipe{command};
        if (auto read = read_arguments(command); !read) {
            (void)std::move(call.resolver).reject_message(read.error().to_string());  // caller gone
            return;
        }
        dispatcher_answer(spec, call.resolver, spec.handler(command));
    } catch (const std::exception& e) {
        log::error(dispatcher_log_target, "command {} threw: {}", spec.name, util::text::log_excerpt(e.what(), 1024));
        (void)std::move(call.resolver).reject(dispatcher_unexpected_value(spec.error_form, e.what()));  // caller gone
    } catch (...) {
        log::error(dispatcher_log_target, "command {} threw: {}", spec.name, "unknown exception");
        // As above, a caller that is gone loses only the answer.
        (void)std::move(call.resolver).reject(dispatcher_unexpected_value(spec.error_form, dispatcher_internal_error));
    }
}

}  // namespace

Json rejection_value(std::string_view command, ErrorForm form, const Reply& reply) {
    if (!dispatcher_form_fits(form, reply.kind())) {
        log::error(dispatcher_log_target, "command {} failed unexpectedly: {}", command,
                   "its handler answered an error of another form");
        return dispatcher_unexpected_value(form, dispatcher_internal_error);
    }
    switch (reply.kind()) {
        case Reply::Kind::SharedError: return types::error::write_json(reply.shared_error());
        case Reply::Kind::Message:
        case Reply::Kind::Code:
        case Reply::Kind::ArgumentError: return Json(reply.text());
        case Reply::Kind::NotAvailable: return dispatcher_not_available_value(command, form);
        case Reply::Kind::Unexpected:
            log::error(dispatcher_log_target, "command {} failed unexpectedly: {}", command,
                       util::text::log_excerpt(reply.text(), 1024));
            return dispatcher_unexpected_value(form, reply.text());
        case Reply::Kind::Value:
        case Reply::Kind::Bytes:
        case Reply::Kind::Answered: break;
    }
    return nullptr;
}

namespace {

// A window's data changes run one at a time, in the order its socket carried
// them: each call would otherwise run on a worker of its own, and two edits
// of one row that overtook each other would store the older one.
class InOrderCalls {
public:
    // Runs `task` once the calls this connection sent before it have run.
    static void run(const std::shared_ptr<InOrderCalls>& self, std::uint64_t connection, runtime::Task task) {
        {
            std::lock_guard lock(self->m_mutex);
            auto [lane, fresh] = self->m_lanes.try_emplace(connection);
            lane->second.push_back(std::move(task));
            if (!fresh) return;
        }
        // A refused spawn (the runtime is stopping) drops the lane's calls,
        // which answers each as dropped.
        if (!runtime::spawn([self, connection] { self->drain(connection); })) {
            std::deque<runtime::Task> dropped;
            std::lock_guard lock(self->m_mutex);
            if (auto lane = self->m_lanes.find(connection); lane != self->m_lanes.end()) {
                dropped.swap(lane->second);
                self->m_lanes.erase(lane);
            }
        }
    }

private:
    void drain(std::uint64_t connection) {
        for (;;) {
            runtime::Task next;
            {
                std::lock_guard lock(m_mutex);
                auto lane = m_lanes.find(connection);
                if (lane == m_lanes.end()) return;
                if (lane->second.empty()) {
                    m_lanes.erase(lane);
                    return;
                }
                next = std::move(lane->second.front());
                lane->second.pop_front();
            }
            next();
        }
    }

    std::mutex m_mutex;
    // A connection's lane lives while one of its calls waits or runs.
    std::map<std::uint64_t, std::deque<runtime::Task>> m_lanes;
};

// The application's lanes, a managed state that install() puts in.
struct CallOrder {
    std::shared_ptr<InOrderCalls> calls = std::make_shared<InOrderCalls>();
};

// The changes a page sends are kept in its order: its data, and the sound
// settings a slider or a switch sends a run of. A call from no connection
// (HTTP, in-process) comes alone.
bool runs_in_order(const CommandSpec& spec, const platform::shell::Invoke& call) {
    switch (spec.id) {
        case CommandId::db_execute_mutation:
        case CommandId::set_volume_command:
        case CommandId::set_mute_command:
        case CommandId::set_mute_browser: return call.message.connection != 0;
        default: return false;
    }
}

}  // namespace

void run_arm(const CommandSpec& spec, platform::shell::Invoke call) {
    // A synchronous command may wait (on the UI thread, on the disk); on a
    // thread that serves other sockets it runs on a worker instead, so that
    // one slow command never holds up the others.
    const bool sync_here = spec.mode == Mode::Sync && !runtime::current_thread_serves_io();
    if (sync_here || answers_from_main(spec.id)) {
        dispatcher_run_command(spec, std::move(call));
        return;
    }
    const platform::shell::AppHandle app = call.app();
    if (runs_in_order(spec, call)) {
        if (const auto* order = app.try_state<CallOrder>()) {
            const std::uint64_t connection = call.message.connection;
            InOrderCalls::run(order->calls, connection, [&spec, call = std::move(call)]() mutable {
                dispatcher_run_command(spec, std::move(call));
            });
            return;
        }
    }
    app.respond_async(std::move(call), [&spec](platform::shell::Invoke task_call) {
        dispatcher_run_command(spec, std::move(task_call));
    });
}

namespace {

// A name that matched no row releases the call for the shell to answer.
bool dispatcher_take(const CommandSpec* spec, platform::shell::Invoke call) {
    if (spec == nullptr) return false;
    run_arm(*spec, std::move(call));
    return true;
}

}  // namespace

bool dispatch_command(platform::shell::Invoke call) {
    const CommandSpec* spec = match_command(call.command());
    return dispatcher_take(spec, std::move(call));
}

bool bindings_command(platform::shell::Invoke call) {
    const CommandSpec* spec = match_typed_command(call.command());
    return dispatcher_take(spec, std::move(call));
}

void install(platform::shell::Builder& builder) {
    builder.manage(CallOrder{});
    builder.invoke_handler(&dispatch_command);
}

}  // namespace bc::dispatch
