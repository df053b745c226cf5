/*
 * Turns each canvas clipboard command into a job that runs under the canvas lock. handle_command
 * copies the arguments and the handles it needs out of the call, canvas_with_lock queues the job
 * together with the call's resolver, and the handler returns at once. When the lock's turn comes,
 * the job runs and canvas_answer sends its outcome through that resolver. Argument errors from
 * read are returned directly, before anything is queued.
 */
#include "plugins/canvas_clipboard/commands.hpp"

#include <memory>

#include "plugins/canvas_clipboard/canvas_clipboard.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/db/types/clipboard/clipboard.hpp"

namespace bc::plugins::canvas_clipboard::commands {

namespace {

// The void case is chosen at compile time, because a Reply<void> holds no value to write; its
// success is sent as null. Errors and values both travel as JSON.
template <class T>
void canvas_answer(platform::shell::InvokeResolver& resolver, Reply<T> outcome) {
    if (!outcome) {
        (void)std::move(resolver).reject(json::write(outcome.error()));  // the caller may be gone
    } else if constexpr (std::is_void_v<T>) {
        (void)std::move(resolver).resolve(nullptr);
    } else {
        (void)std::move(resolver).resolve(json::write(*outcome));
    }
}

// Reads nothing more from `call`: what the work needs is copied into `work`,
// which runs with the lock and gives the reply.
template <class Work>
dispatch::Reply canvas_with_lock(dispatch::CommandCall& call, Work work) {
    const auto& state = call.state<CanvasClipboardState>();
    // The resolver must leave the call here, since the job may run after the call has ended. The
    // guard is the job's parameter, so the lock is still held while the answer is sent.
    state.lock_then([resolver = std::move(call.invoke().resolver), work = std::move(work)](
                        CanvasClipboardState::Guard guard) mutable { canvas_answer(resolver, work(guard)); });
    return dispatch::Reply::answered();
}

}  // namespace

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    const auto app = call.app();
    // The commands that need no database come first, so DbState is looked up only when neither of
    // them matched.
    switch (call.id()) {
        case dispatch::CommandId::canvas_pending_cut_cancel:
            return canvas_with_lock(call, [app, id = call.required<std::string>("operationId")](auto& guard) {
                // The cancel reports nothing back, so the reply is null whether or not a cut was
                // dropped.
                canvas_pending_cut_cancel(guard, id, app);
                return Reply<void>{};
            });
        case dispatch::CommandId::clipboard_write: {
            auto payload = call.read<ClipboardPayload>("payload");
            if (!payload) return dispatch::Reply::argument_error(payload.error());
            return canvas_with_lock(call,
                                    [app, clipboard = call.state<ClipboardState>(), payload = std::move(**payload)](
                                        auto& guard) { return clipboard_write(guard, clipboard, payload, app); });
        }
        default: break;
    }
    const auto clipboard = call.state<ClipboardState>();
    const auto db = call.state<DbState>().clone();
    switch (call.id()) {
        case dispatch::CommandId::canvas_clipboard_read:
            // Captures by value: the clipboard, database and app handles must outlive this
            // function, which returns before the job runs.
            return canvas_with_lock(call,
                                    [=](auto& guard) { return canvas_clipboard_read(guard, clipboard, db, app); });
        case dispatch::CommandId::canvas_pending_cut_get:
            return canvas_with_lock(call,
                                    [=](auto& guard) { return canvas_pending_cut_get(guard, clipboard, db, app); });
        case dispatch::CommandId::canvas_clipboard_write: {
            auto args = call.read<CanvasClipboardWriteArgs>("args");
            if (!args) return dispatch::Reply::argument_error(args.error());
            // Mutable so that the arguments can be moved on into the write; the job runs once, so
            // nothing needs them afterwards.
            return canvas_with_lock(call, [=, args = std::move(**args)](auto& guard) mutable {
                return canvas_clipboard_write(guard, clipboard, db, std::move(args), app);
            });
        }
        case dispatch::CommandId::canvas_clipboard_paste: {
            auto args = call.read<CanvasClipboardPasteArgs>("args");
            if (!args) return dispatch::Reply::argument_error(args.error());
            return canvas_with_lock(call, [=, args = std::move(**args)](auto& guard) mutable {
                return canvas_clipboard_paste(guard, clipboard, db, std::move(args), app);
            });
        }
        // Reached by ids that neither switch handles.
        default: return dispatch::Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    static const json::NamedEntry entries[] = {
        json::named_entry<canvas_clipboard::CanvasClipboardWriteArgs>(),
        json::named_entry<canvas_clipboard::CanvasClipboardPasteArgs>(),
        json::named_entry<canvas_clipboard::CanvasClipboardRead>(),
        json::named_entry<canvas_clipboard::CanvasPendingCutChangedEvent>(),
        json::named_entry<db::types::clipboard::CanvasClipboardApplyOutcome>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::canvas_clipboard::commands
