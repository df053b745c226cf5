/*
 * Connects the copy and move commands to the copy job module: it reads each request, hands it on
 * with the gate for new work, and writes the result as a Reply. Starting and cancelling a job are
 * answered directly, while replacing a path is answered later through the call's resolver.
 */
#include "plugins/files/copy_job/command_handlers.hpp"

#include <memory>

#include "plugins/files/copy_job/commands.hpp"
#include "plugins/files/copy_job/records.hpp"

namespace bc::plugins::files::copy_job::command_handlers {

using dispatch::CommandCall;
using dispatch::CommandId;
using dispatch::Reply;
namespace files_copy = plugins::files::copy_job;

Reply handle_command(CommandCall& call, NewWorkGate blocks_new_work) {
    switch (call.id()) {
        case CommandId::start_copy_job: {
            auto request = call.read<files_copy::CopyJobRequest>("request");
            if (!request) return Reply::argument_error(request.error());
            const auto channel = call.required<platform::shell::ChannelSender>("onUpdate");
            // The channel is copied into the callback, which can thus send updates after this
            // command has returned. It gives back false when an update could not be sent.
            auto started = files_copy::start_copy_job(
                std::move(**request), [channel](const Json& update) { return channel.send(update).has_value(); },
                blocks_new_work);
            if (!started) return Reply::message(std::move(started).error());
            return Reply::value(std::move(*started));
        }
        case CommandId::cancel_copy_job:
            // Cancelling starts no work, so the gate is not passed on here.
            return Reply::value(files_copy::cancel_copy_job(call.required<std::string>("jobId")));
        case CommandId::replace_move_path: {
            auto request = call.read<files_copy::ReplaceMovePathRequest>("request");
            if (!request) return Reply::argument_error(request.error());
            // Taken after the request has been read, because a malformed one is still answered
            // through the Reply.
            auto resolver = std::make_shared<platform::shell::InvokeResolver>(std::move(call.invoke().resolver));
            files_copy::replace_move_path(std::move(**request), blocks_new_work,
                                          [resolver](files_copy::ReplaceMovePathResult result) {
                                              // false: the caller is gone
                                              (void)std::move(*resolver).resolve(json::write(result));
                                          });
            return Reply::answered();
        }
        default: return Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    // Built once, on the first call; names outside this table are not described here.
    static const json::NamedEntry entries[] = {
        json::named_entry<files_copy::CopyJobRequest>(),
        json::named_entry<files_copy::CopyJobUpdate>(),
        json::named_entry<files_copy::ReplaceMovePathRequest>(),
        json::named_entry<files_copy::ReplaceMovePathResult>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::files::copy_job::command_handlers
