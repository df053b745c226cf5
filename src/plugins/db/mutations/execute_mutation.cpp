/*
 * Sends each database mutation to the function that carries it out. The overloads of
 * MutationHandlers tie a variant's record type to its handler, RouteTable turns them into an array
 * ordered by variant position, and execute_mutation picks the entry by the position of the
 * mutation it is given. Nothing here opens a transaction or keeps state: the executor is handed
 * through, and the handler's result comes back as it is. A new variant needs an overload or a
 * place in Unhandled, otherwise the build stops.
 */
#include "plugins/db/mutations/execute_mutation.hpp"

#include "plugins/db/mutations/agent_resource_embedding.hpp"
#include "plugins/db/mutations/account_claim.hpp"
#include "plugins/db/mutations/account.hpp"
#include "plugins/db/mutations/agent.hpp"
#include "plugins/db/mutations/canvas_entities.hpp"
#include "plugins/db/mutations/cef_profiles.hpp"
#include "plugins/db/mutations/canvas_removal.hpp"
#include "plugins/db/mutations/canvas_groups.hpp"
#include "plugins/db/mutations/context_runtime.hpp"
#include "plugins/db/mutations/contexts.hpp"
#include "plugins/db/mutations/file_browser.hpp"
#include "plugins/db/mutations/image_cache.hpp"
#include "plugins/db/mutations/messenger.hpp"
#include "plugins/db/mutations/route_table.hpp"
#include "plugins/db/mutations/search_history.hpp"
#include "plugins/db/mutations/splits.hpp"
#include "plugins/db/mutations/stage.hpp"
#include "plugins/db/mutations/statistics_consent.hpp"
#include "plugins/db/mutations/tutorial.hpp"
#include "plugins/db/mutations/usage_events.hpp"

namespace bc::plugins::db::mutations {

namespace {

namespace mt = bc::plugins::db::types::mutation;

// One overload per variant whose handler has landed; the variant's record
// (and the route's fixed argument, when it has one) is passed on unchanged.
struct MutationHandlers {
    // The record type alone selects the overload, so two variants stay apart even when their
    // arguments look alike. The executor passes through by reference, which keeps all statements
    // of the handler on the caller's connection and transaction, and the error is returned without
    // extra words.
    static Result<void> handle(DbExecutor& e, const mt::CanvasAppUsageRecord& m) {
        return usage_events::record_app_call(e, m.args);
    }
    // Create and restore of an app end in the same function; the mode given here is the only thing
    // that tells it which one was asked for. The compiler would accept the wrong mode, so each
    // pair has to be kept straight by hand.
    static Result<void> handle(DbExecutor& e, const mt::CanvasAppCreate& m) {
        return canvas_entities::create_canvas_app(e, m.args, canvas_entities::CreateMode::Create);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasAppRestore& m) {
        return canvas_entities::create_canvas_app(e, m.args, canvas_entities::CreateMode::Restore);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasAppUpdate& m) {
        return canvas_entities::update_canvas_app(e, m.args);
    }
    // Takes no mode, unlike apps, notes and splits: there is no restore overload for files.
    static Result<void> handle(DbExecutor& e, const mt::CanvasFileCreate& m) {
        return canvas_entities::create_canvas_file(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasFileUpdateReference& m) {
        return canvas_entities::update_canvas_file_reference(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasFileUpdatePosition& m) {
        return canvas_entities::update_canvas_file_position(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasAppUpdateRect& m) {
        return canvas_entities::update_canvas_app_rect(e, m.args);
    }
    // The same pairing as for apps: one function for create and restore, told apart by the mode.
    static Result<void> handle(DbExecutor& e, const mt::CanvasNoteCreate& m) {
        return canvas_entities::create_canvas_note(e, m.args, canvas_entities::CreateMode::Create);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasNoteRestore& m) {
        return canvas_entities::create_canvas_note(e, m.args, canvas_entities::CreateMode::Restore);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasNoteUpdate& m) {
        return canvas_entities::update_canvas_note(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasNoteUpdateRect& m) {
        return canvas_entities::update_canvas_note_rect(e, m.args);
    }
    // The four removals of canvas members share remove_one, and the kind is fixed here by the
    // record type instead of being read from the arguments. A wrong kind would compile and make
    // the handler treat the id as another sort of member.
    static Result<void> handle(DbExecutor& e, const mt::CanvasAppRemove& m) {
        return canvas_removal::remove_one(e, mt::CanvasGroupMemberKind::App, m.args);
    }
    // Removal of a split goes to canvas_removal with the other members, while creating and
    // resizing one belongs to splits.
    static Result<void> handle(DbExecutor& e, const mt::CanvasSplitRemove& m) {
        return canvas_removal::remove_one(e, mt::CanvasGroupMemberKind::Split, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasFileRemove& m) {
        return canvas_removal::remove_one(e, mt::CanvasGroupMemberKind::File, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasNoteRemove& m) {
        return canvas_removal::remove_one(e, mt::CanvasGroupMemberKind::Note, m.args);
    }
    // Only update and dissolve exist for groups here, and group is not one of the kinds passed to
    // remove_one in these overloads.
    static Result<void> handle(DbExecutor& e, const mt::CanvasGroupUpdate& m) {
        return canvas_groups::apply_group_update(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasGroupDissolve& m) {
        return canvas_groups::dissolve_canvas_group(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserNavigationUpsert& m) {
        return file_browser::upsert_navigation(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserNavigationReset& m) {
        return file_browser::reset_navigation(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserLinkCreate& m) {
        return file_browser::create_link(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserLinkRename& m) {
        return file_browser::rename_link(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserLinkUpdateTarget& m) {
        return file_browser::update_link_target(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserLinkRemove& m) {
        return file_browser::remove_link(e, m.args);
    }
    // Beginning a move to the trash and marking the entry as trashed are separate mutations, so
    // each reaches its handler through its own call of execute_mutation.
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserTrashBeginMove& m) {
        return file_browser::begin_trash_move(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserTrashMarkTrashed& m) {
        return file_browser::mark_trash_entry_trashed(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserTrashRename& m) {
        return file_browser::rename_trash_entry(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserTrashRemove& m) {
        return file_browser::remove_trash_entry(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserSortPreferenceUpsert& m) {
        return file_browser::upsert_sort_preference(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::FileBrowserSortPreferenceRemove& m) {
        return file_browser::remove_sort_preference(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ImageCacheUpsert& m) {
        return image_cache::upsert_image_cache(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ImageCacheRemove& m) {
        return image_cache::remove_image_cache(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerSaveChat& m) {
        return messenger::save_messenger_chat(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerSaveChats& m) {
        return messenger::save_messenger_chats(e, m.args);
    }
    // Several chat removals have similar names but their own functions: this one, its plural, the
    // two that take chats out of a context, and the one for an external chat. Choose by the record
    // type when changing one of them.
    static Result<void> handle(DbExecutor& e, const mt::MessengerRemoveChat& m) {
        return messenger::remove_messenger_chat(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerRemoveChats& m) {
        return messenger::remove_messenger_chats(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerReplaceChatsCache& m) {
        return messenger::replace_messenger_chats_cache(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerAddChatToContext& m) {
        return messenger::add_chat_to_context(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerAddChatsToContext& m) {
        return messenger::add_chats_to_context(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerRemoveChatFromContext& m) {
        return messenger::remove_chat_from_context(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerRemoveChatsFromContext& m) {
        return messenger::remove_chats_from_context(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::MessengerRemoveExternalChat& m) {
        return messenger::remove_external_messenger_chat(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::SearchHistoryRecord& m) {
        return search_history::record_search_query(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextRuntimeActivateSplit& m) {
        return context_runtime::activate_context_split(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextRuntimeActivateSolo& m) {
        return context_runtime::activate_context_solo(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextRuntimeClearActive& m) {
        return context_runtime::clear_context_runtime_active(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextRuntimeSetNotificationsMuted& m) {
        return context_runtime::set_context_notifications_muted(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::StageUpsert& m) { return stage::upsert_stage(e, m.args); }
    // The mode comes from splits, not from canvas_entities, although both have enumerators called
    // Create and Restore.
    static Result<void> handle(DbExecutor& e, const mt::CanvasSplitCreate& m) {
        return splits::create_canvas_split(e, m.args, splits::CreateMode::Create);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasSplitRestore& m) {
        return splits::create_canvas_split(e, m.args, splits::CreateMode::Restore);
    }
    static Result<void> handle(DbExecutor& e, const mt::CanvasSplitUpdateRect& m) {
        return splits::update_canvas_split_rect(e, m.args);
    }
    // The splitscreen variants are served by splits as well, next to the ones for the split on the
    // canvas, so a change there can concern both families.
    static Result<void> handle(DbExecutor& e, const mt::SplitscreenCreateAndActivateSplit& m) {
        return splits::create_and_activate_split(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::SplitscreenReplaceActiveMember& m) {
        return splits::replace_active_member(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::SplitscreenCloseMember& m) {
        return splits::close_split_member(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::SplitscreenDestroyRelation& m) {
        return splits::destroy_split_relation(e, m.args);
    }
    // This record holds its values directly and is passed whole; there is no args member to unwrap
    // as in most of the other overloads.
    static Result<void> handle(DbExecutor& e, const mt::UpsertAgentResourceEmbedding& m) {
        return agent_resource_embedding::upsert_agent_resource_embedding(e, m);
    }
    // Takes the record apart, because the handler wants the three values that identify an
    // embedding as separate parameters, in the order type, context, key.
    static Result<void> handle(DbExecutor& e, const mt::RemoveAgentResourceEmbedding& m) {
        return agent_resource_embedding::remove_agent_resource_embedding(e, m.resource_type, m.context_id,
                                                                         m.resource_key);
    }
    static Result<void> handle(DbExecutor& e, const mt::PruneFileEmbeddings& m) {
        return agent_resource_embedding::prune_file_embeddings(e, m.context_id, m.kept_resource_keys);
    }
    static Result<void> handle(DbExecutor& e, const mt::CefProfileCreate& m) {
        return cef_profiles::create_profile(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CefProfileUpdate& m) {
        return cef_profiles::update_profile(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::CefProfileSetDefault& m) {
        return cef_profiles::set_default_profile(e, m.args);
    }
    // Served by account although it has a header of its own, and given only the user id.
    static Result<void> handle(DbExecutor& e, const mt::ClaimLocalDataForUser& m) {
        return account::claim_local_data_for_user(e, m.user_id);
    }
    // Passes the bare profile id, while create, update and set default of a profile pass an args
    // record.
    static Result<void> handle(DbExecutor& e, const mt::RemoveCefProfile& m) {
        return cef_profiles::remove_profile(e, m.cef_profile_id);
    }
    static Result<void> handle(DbExecutor& e, const mt::TutorialCompleteSteps& m) {
        return tutorial::complete_steps(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::TutorialSetEnabled& m) {
        return tutorial::set_enabled(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::TutorialReset& m) { return tutorial::reset(e, m.args); }
    static Result<void> handle(DbExecutor& e, const mt::StatisticsConsentSet& m) {
        return statistics_consent::set_consent(e, m.args);
    }
    // A context becomes active by two routes: this one in account, and
    // contexts::switch_active_context, which also stamps the context being left. Both have to lift
    // an expired mute on entry, so a change to what entering means concerns both.
    static Result<void> handle(DbExecutor& e, const mt::AppStateSetActive& m) {
        return account::set_active_app_state(e, m.args);
    }
    // Names no context, and its envelope accepts no key at all. ContextLeaveContext is the variant
    // that clears the active context and also stamps the visit of the one it names.
    static Result<void> handle(DbExecutor& e, const mt::AppStateClearActive& m) {
        return account::clear_active_app_state(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextCreate& m) {
        return contexts::create_context(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextUpdate& m) {
        return contexts::update_context(e, m.args);
    }
    // Archive and unarchive share a function, but the mode changes more than the flag: only
    // Unarchive judges the mute and stamps the visit.
    static Result<void> handle(DbExecutor& e, const mt::ContextArchive& m) {
        return contexts::archive_context(e, m.args, contexts::ArchiveMode::Archive);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextUnarchive& m) {
        return contexts::archive_context(e, m.args, contexts::ArchiveMode::Unarchive);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextRemove& m) {
        return contexts::remove_context(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextLeaveContext& m) {
        return contexts::leave_context(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::ContextSwitchActive& m) {
        return contexts::switch_active_context(e, m.args);
    }
    // Both ids are string_view parameters, so the compiler would not notice them swapped: the
    // context comes first, then the profile.
    static Result<void> handle(DbExecutor& e, const mt::SetContextCefProfile& m) {
        return contexts::set_context_cef_profile(e, m.context_id, m.cef_profile_id);
    }
    static Result<void> handle(DbExecutor& e, const mt::LlmProviderConnect& m) {
        return agent::connect_llm_provider(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::LlmProviderUpdate& m) {
        return agent::update_llm_provider(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::LlmProviderRemove& m) {
        return agent::remove_llm_provider(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::AiAgentSetModel& m) {
        return agent::set_ai_agent_model(e, m.args);
    }
    static Result<void> handle(DbExecutor& e, const mt::AiChatCreate& m) { return agent::create_ai_chat(e, m.args); }
    static Result<void> handle(DbExecutor& e, const mt::AiChatMessageCreate& m) {
        return agent::create_ai_chat_message(e, m.args);
    }
};

// The variants without a handler (none now): a new variant goes here until
// its handler lands (the build refuses a variant in both places, or in neither).
using MutationsNotYetHandled = Unhandled<>;

using MutationRoutes = RouteTable<MutationHandlers, MutationsNotYetHandled>;

}  // namespace

// Has the parameters and result of a route, so it can be called like one. It leaves the executor
// alone and changes no row; for a mutation whose name() is "context.create" the failure reads
// "context.create is not available in this build".
Result<void> not_available(DbExecutor&, const DbMutationInput& mutation) {
    return fail("{} is not available in this build", mutation.name());
}

// Gives out the table itself, not a copy. The index of an entry is the position of its variant,
// and the length is fixed at compile time to the number of mutations.
const std::array<Route, mt::db_mutation_count>& routes() { return MutationRoutes::routes; }

// Positions without a handler, in rising order, counted as in routes(). With handlers missing at 0
// and 2 it would give 0 and 2; as Unhandled is empty now, so is the result.
std::vector<std::size_t> unavailable_positions() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < MutationRoutes::size; ++i) {
        if (!MutationRoutes::handled[i]) out.push_back(i);
    }
    return out;
}

// The array index is not checked at run time; it holds because the table has one entry for each
// position a mutation can have. The caller has to have a transaction open and must end it by the
// result: a handler may fail after it has already written rows, and only the rollback takes those
// back.
Result<void> execute_mutation(DbExecutor& executor, const DbMutationInput& mutation) {
    return MutationRoutes::routes[mutation.position()](executor, mutation);
}

}  // namespace bc::plugins::db::mutations
