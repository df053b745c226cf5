/*
 * Takes a front-end call whose arguments are already checked, passes them to the file module that
 * does the work, and turns the outcome into a Reply. Icon, link, search and context-folder
 * commands finish on the calling thread and return their value or error in the Reply itself.
 * Metadata, listing, size and existence commands, like the office conversion, move the call's
 * resolver into a callback and return answered() at once; the outcome then travels through that
 * callback. A command that has given its resolver away must therefore return answered(), and must
 * make its refusals before that point.
 */
#include "plugins/files/commands.hpp"

#include <memory>
#include <type_traits>

#include "platform/shell/app_handle.hpp"
#include "plugins/files/context_folder.hpp"
#include "plugins/files/file_metadata/command.hpp"
#include "plugins/files/get_icon_for_file/cache.hpp"
#include "plugins/files/link_processing/commands.hpp"
#include "plugins/files/office_pdf.hpp"
#include "plugins/files/search/commands.hpp"
#include "plugins/files/search_events.hpp"
#include "runtime/runtime.hpp"

namespace bc::plugins::files::commands {

namespace {

// The answer of an asynchronous file command, given to its resolver from
// the blocking pool: a value, or a reply written as ready text.
auto files_answer(dispatch::CommandCall& call) {
    // Moving the resolver out leaves the call without one, so the arm that asks for this callback
    // can no longer answer through its Reply. The shared pointer keeps the callback copyable, and
    // its copies share one resolver. Delivering an outcome moves from that resolver, so the
    // callback is meant to be called once.
    auto resolver = std::make_shared<platform::shell::InvokeResolver>(std::move(call.invoke().resolver));
    return [resolver](auto outcome) {
        // The outcome's type is open, so one callback serves commands with different results. The
        // choice between ready text and a value to be written is made at compile time from the
        // type held in the outcome; an error takes the same path for both.
        if (outcome) {
            // false: the caller is gone
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*outcome)>, JsonText>) {
                (void)std::move(*resolver).resolve_text(std::move(*outcome));
            } else {
                (void)std::move(*resolver).resolve(std::move(*outcome));
            }
        } else {
            (void)std::move(*resolver).reject(types::error::write_json(outcome.error()));  // caller gone
        }
    };
}

dispatch::Reply icons_reply(const get_icon_for_file::IconResult& icons) {
    if (!icons) return dispatch::Reply::error(icons.error());
    // Starting from an array means that an empty icon list is answered as [] rather than null.
    Json out = Json::array();
    for (const auto& icon : *icons) out.push_back(json::write(icon));
    return dispatch::Reply::value(std::move(out));
}

}  // namespace

// This platform has no icon generator and no step from a file to the
// application that opens it: generations and get_app_for_path answer 300.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    using dispatch::CommandId;
    switch (call.id()) {
        case CommandId::get_icon_for_app:
            return icons_reply(get_icon_for_file::get_or_create_icon_for_app(call.required<std::string>("path")));
        case CommandId::get_icon_for_file:
            return icons_reply(get_icon_for_file::get_or_create_icon_for_file(call.required<std::string>("path")));
        case CommandId::get_app_for_path: {
            auto app = get_icon_for_file::get_app_for_path(call.required<std::string>("path"));
            if (!app) return dispatch::Reply::error(app.error());
            return dispatch::Reply::value(*app);
        }
        case CommandId::get_link_target: {
            auto target = link_processing::get_link_target(call.required<std::string>("absolutePath"));
            if (!target) return dispatch::Reply::error(std::move(target).error());
            return dispatch::Reply::value(json::write(*target));
        }
        case CommandId::get_files_metadata:
            // C++ leaves open which of these arguments is evaluated first. files_answer takes
            // nothing but the resolver out of the call, so the folder path is still there to be
            // read either way.
            file_metadata::get_files_metadata(call.required<std::string>("folderPath"), files_answer(call));
            return dispatch::Reply::answered();
        case CommandId::list_folder_entries: {
            std::optional<file_metadata::NameOrder> order;
            // These pointers are null when the call does not carry the argument, so an absent flag
            // can be told from one given as false. The checks below rely on that difference.
            const auto* ranks = call.get<std::vector<std::int32_t>>("nameRanks");
            const auto* descending = call.get<bool>("descending");
            const auto* in_order = call.get<bool>("inOrder");
            const auto* first = call.get<std::uint64_t>("first");
            // Needs inOrder to be present and true. This is tested before nameRanks, so first=10
            // on its own gets this message, while first=10 with inOrder=true and no ranks passes
            // here and is refused further down.
            if (first && !(in_order && *in_order)) {
                return dispatch::Reply::error(
                    types::error::Error{503, "first cuts the names given in order, which inOrder asks for"});
            }
            if (ranks) {
                auto read = file_metadata::read_name_order(*ranks, descending && *descending);
                if (!read) return dispatch::Reply::error(std::move(read).error());
                order = *read;
                // An absent inOrder counts as false, as an absent descending does above. A first
                // of 0 is still a given value and is stored below, since the pointer is tested and
                // not the number.
                order->names_in_order = in_order && *in_order;
                if (first) order->first = *first;
            } else if (descending) {
                // Presence decides here, not the value: descending=false without nameRanks is
                // refused too. When both flags come without ranks, this message is the one given.
                return dispatch::Reply::error(
                    types::error::Error{503, "descending orders the names by nameRanks, which are missing"});
            } else if (in_order) {
                return dispatch::Reply::error(
                    types::error::Error{503, "inOrder gives the names in the order of nameRanks, which are missing"});
            }
            // The resolver is taken only now, after the refusals above, which could not have been
            // returned as Reply errors otherwise. Without ranks, order is still nullopt and the
            // listing gets no name order.
            file_metadata::list_folder_entries(call.required<std::string>("folderPath"), std::move(order),
                                               files_answer(call));
            return dispatch::Reply::answered();
        }
        case CommandId::get_named_files_metadata:
            file_metadata::get_named_files_metadata(call.required<std::string>("folderPath"),
                                                    call.required<std::vector<std::string>>("names"),
                                                    files_answer(call));
            return dispatch::Reply::answered();
        case CommandId::list_tree_children: {
            const auto* limit = call.get<std::uint64_t>("limit");
            // An absent limit is passed on as nullopt, which keeps it distinct from a limit of 0.
            file_metadata::list_tree_children(call.required<std::string>("folderPath"),
                                              limit ? std::optional<std::uint64_t>(*limit) : std::nullopt,
                                              files_answer(call));
            return dispatch::Reply::answered();
        }
        case CommandId::path_entry_exists:
            file_metadata::path_entry_exists(call.required<std::string>("absolutePath"), files_answer(call));
            return dispatch::Reply::answered();
        case CommandId::get_folder_size:
            file_metadata::get_folder_size(call.required<std::string>("absolutePath"), files_answer(call));
            return dispatch::Reply::answered();
        case CommandId::search_file_browser: {
            search::SearchRequest request;
            request.root = call.required<std::string>("rootStr");
            request.query = call.required<std::string>("searchString");
            // Without maxDepth the request keeps the depth that SearchRequest starts with.
            if (const auto* depth = call.get<std::uint64_t>("maxDepth")) request.max_depth = *depth;
            request.filters = call.required<std::vector<std::string>>("filter");
            auto started =
                search::start_search(search_emitter(call.app()), std::move(request), search_pacer(call.app()));
            return dispatch::Reply::value(types::search::write_json(started));
        }
        case CommandId::stop_search_file_browser: {
            auto emit = search_emitter(call.app());
            // A search is named here by the same two arguments that started it, rootStr and
            // searchString, so both must be repeated exactly as they were sent.
            auto stopped = search::stop_search(emit, call.required<std::string>("rootStr"),
                                               call.required<std::string>("searchString"));
            return dispatch::Reply::value(types::search::write_json(stopped));
        }
        case CommandId::get_context_folder: {
            // The database read and the folder's creation both happen within this call, so the
            // thread running the command waits for them.
            auto folder = context_folder(call.state<db::state::DbState>(), call.required<std::string>("contextId"),
                                         browser::paths::process_paths_query());
            if (!folder) return dispatch::Reply::error(std::move(folder).error());
            return dispatch::Reply::value(std::move(*folder));
        }
        case CommandId::convert_office_to_pdf: {
            // The converter takes seconds: on a blocking thread, answered from there.
            (void)runtime::Runtime::current().spawn_blocking([data = call.required<std::string>("data"),
                                                              extension = call.required<std::string>("extension"),
                                                              answer = files_answer(call)]() mutable {
                // The two strings and the callback are captured by value, so this body does not
                // refer to the call, which may have ended before the thread gets here.
                auto pdf = office_document_to_pdf(data, extension);
                if (pdf) {
                    // Both branches build the same expected type. Holding Json rather than
                    // JsonText, it makes files_answer resolve it as a value to be written.
                    answer(std::expected<Json, types::error::Error>(Json(std::move(*pdf))));
                } else {
                    answer(std::expected<Json, types::error::Error>(std::unexpected(std::move(pdf).error())));
                }
            });
            return dispatch::Reply::answered();
        }
        // Reached by a command id that has no case above; a new file command needs its own case.
        default: return dispatch::Reply::not_available();
    }
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    // Built on the first call and kept for later ones. A type missing from this table is not found
    // by its name, so a new public type needs an entry.
    static const json::NamedEntry entries[] = {
        json::named_entry<link_processing::LinkTargetResult>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::plugins::files::commands
