#include "plugins/db/mutations/execute_mutation.hpp"

#include <fmt/format.h>

#include "plugins/db/mutations/canvas_entities.hpp"
#include "plugins/db/mutations/file_browser.hpp"
#include "plugins/db/mutations/search_history.hpp"

namespace bc::plugins::db::mutations {

namespace mutation_types = bc::plugins::db::types::mutation;

namespace {

// How a handler is reached from its route: the variant's record (and the
// route's fixed argument, when it has one) is passed on unchanged, as the
// note routes below do. Each handler replaces its not_available entry as it
// lands.
constexpr std::array<Route, mutation_types::db_mutation_count> route_table = {
    not_available,  //  0 appState.setActive
    not_available,  //  1 appState.clearActive
    not_available,  //  2 cefProfile.create
    not_available,  //  3 cefProfile.update
    not_available,  //  4 cefProfile.setDefault
    not_available,  //  5 context.create
    not_available,  //  6 context.update
    not_available,  //  7 context.archive
    not_available,  //  8 context.unarchive
    not_available,  //  9 context.remove
    not_available,  // 10 context.leaveContext
    not_available,  // 11 context.switchActive
    not_available,  // 12 canvasAppUsage.record
    not_available,  // 13 imageCache.upsert
    not_available,  // 14 imageCache.remove
    not_available,  // 15 messenger.addChatToContext
    not_available,  // 16 messenger.addChatsToContext
    not_available,  // 17 messenger.removeChatFromContext
    not_available,  // 18 messenger.removeChatsFromContext
    not_available,  // 19 messenger.saveChat
    not_available,  // 20 messenger.saveChats
    not_available,  // 21 messenger.removeChat
    not_available,  // 22 messenger.removeChats
    not_available,  // 23 messenger.removeExternalChat
    not_available,  // 24 messenger.replaceChatsCache
    not_available,  // 25 contextRuntime.activateSplit
    not_available,  // 26 contextRuntime.activateSolo
    not_available,  // 27 contextRuntime.clearActive
    not_available,  // 28 contextRuntime.setNotificationsMuted
    not_available,  // 29 canvasApp.create
    not_available,  // 30 canvasApp.restore
    not_available,  // 31 canvasApp.update
    +[](DbExecutor& e, const DbMutationInput& m) {  // 32 canvasApp.updateRect
        return canvas_entities::update_canvas_app_rect(e, m.get<mutation_types::CanvasAppUpdateRect>().args);
    },
    not_available,  // 33 canvasApp.remove
    +[](DbExecutor& e, const DbMutationInput& m) {  // 34 canvasNote.create
        return canvas_entities::create_canvas_note(e, m.get<mutation_types::CanvasNoteCreate>().args,
                                                   canvas_entities::CreateMode::Create);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 35 canvasNote.restore
        return canvas_entities::create_canvas_note(e, m.get<mutation_types::CanvasNoteRestore>().args,
                                                   canvas_entities::CreateMode::Restore);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 36 canvasNote.update
        return canvas_entities::update_canvas_note(e, m.get<mutation_types::CanvasNoteUpdate>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 37 canvasNote.updateRect
        return canvas_entities::update_canvas_note_rect(e, m.get<mutation_types::CanvasNoteUpdateRect>().args);
    },
    not_available,  // 38 canvasNote.remove
    not_available,  // 39 canvasFile.create
    not_available,  // 40 canvasFile.updateReference
    not_available,  // 41 canvasFile.updatePosition
    not_available,  // 42 canvasFile.remove
    not_available,  // 43 canvasSplit.create
    not_available,  // 44 canvasSplit.restore
    not_available,  // 45 canvasSplit.updateRect
    not_available,  // 46 canvasSplit.remove
    not_available,  // 47 canvasGroup.update
    not_available,  // 48 canvasGroup.dissolve
    not_available,  // 49 splitscreen.createAndActivateSplit
    not_available,  // 50 splitscreen.replaceActiveMember
    not_available,  // 51 splitscreen.closeMember
    not_available,  // 52 splitscreen.destroyRelation
    not_available,  // 53 stage.upsert
    not_available,  // 54 tutorial.completeSteps
    not_available,  // 55 tutorial.setEnabled
    not_available,  // 56 tutorial.reset
    not_available,  // 57 statisticsConsent.set
    +[](DbExecutor& e, const DbMutationInput& m) {  // 58 fileBrowser.navigationUpsert
        return file_browser::upsert_navigation(e, m.get<mutation_types::FileBrowserNavigationUpsert>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 59 fileBrowser.navigationReset
        return file_browser::reset_navigation(e, m.get<mutation_types::FileBrowserNavigationReset>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 60 fileBrowser.linkCreate
        return file_browser::create_link(e, m.get<mutation_types::FileBrowserLinkCreate>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 61 fileBrowser.linkRename
        return file_browser::rename_link(e, m.get<mutation_types::FileBrowserLinkRename>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 62 fileBrowser.linkUpdateTarget
        return file_browser::update_link_target(e, m.get<mutation_types::FileBrowserLinkUpdateTarget>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 63 fileBrowser.linkRemove
        return file_browser::remove_link(e, m.get<mutation_types::FileBrowserLinkRemove>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 64 fileBrowser.trashBeginMove
        return file_browser::begin_trash_move(e, m.get<mutation_types::FileBrowserTrashBeginMove>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 65 fileBrowser.trashMarkTrashed
        return file_browser::mark_trash_entry_trashed(e, m.get<mutation_types::FileBrowserTrashMarkTrashed>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 66 fileBrowser.trashRename
        return file_browser::rename_trash_entry(e, m.get<mutation_types::FileBrowserTrashRename>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 67 fileBrowser.trashRemove
        return file_browser::remove_trash_entry(e, m.get<mutation_types::FileBrowserTrashRemove>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 68 fileBrowser.sortPreferenceUpsert
        return file_browser::upsert_sort_preference(e, m.get<mutation_types::FileBrowserSortPreferenceUpsert>().args);
    },
    +[](DbExecutor& e, const DbMutationInput& m) {  // 69 fileBrowser.sortPreferenceRemove
        return file_browser::remove_sort_preference(e, m.get<mutation_types::FileBrowserSortPreferenceRemove>().args);
    },
    not_available,  // 70 llmProvider.connect
    not_available,  // 71 aiChat.create
    not_available,  // 72 aiChatMessage.create
    not_available,  // 73 aiAgent.setModel
    not_available,  // 74 llmProvider.update
    not_available,  // 75 llmProvider.remove
    +[](DbExecutor& e, const DbMutationInput& m) {  // 76 searchHistory.record
        return search_history::record_search_query(e, m.get<mutation_types::SearchHistoryRecord>().args);
    },
    not_available,  // 77 ClaimLocalDataForUser
    not_available,  // 78 RemoveCefProfile
    not_available,  // 79 SetContextCefProfile
    not_available,  // 80 UpsertAgentResourceEmbedding
    not_available,  // 81 RemoveAgentResourceEmbedding
    not_available,  // 82 PruneFileEmbeddings
};

}  // namespace

Result<void> not_available(DbExecutor&, const DbMutationInput& mutation) {
    return fail("{} is not available in this build", mutation.name());
}

const std::array<Route, mutation_types::db_mutation_count>& routes() { return route_table; }

std::vector<std::size_t> unavailable_positions() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < route_table.size(); ++i) {
        if (route_table[i] == &not_available) out.push_back(i);
    }
    return out;
}

Result<void> execute_mutation(DbExecutor& executor, const DbMutationInput& mutation) {
    return route_table[mutation.position()](executor, mutation);
}

}  // namespace bc::plugins::db::mutations
