#include "plugins/db/mutations/execute_mutation.hpp"

#include <fmt/format.h>

#include "plugins/db/mutations/canvas_entities.hpp"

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
    not_available,  // 58 fileBrowser.navigationUpsert
    not_available,  // 59 fileBrowser.navigationReset
    not_available,  // 60 fileBrowser.linkCreate
    not_available,  // 61 fileBrowser.linkRename
    not_available,  // 62 fileBrowser.linkUpdateTarget
    not_available,  // 63 fileBrowser.linkRemove
    not_available,  // 64 fileBrowser.trashBeginMove
    not_available,  // 65 fileBrowser.trashMarkTrashed
    not_available,  // 66 fileBrowser.trashRename
    not_available,  // 67 fileBrowser.trashRemove
    not_available,  // 68 fileBrowser.sortPreferenceUpsert
    not_available,  // 69 fileBrowser.sortPreferenceRemove
    not_available,  // 70 llmProvider.connect
    not_available,  // 71 aiChat.create
    not_available,  // 72 aiChatMessage.create
    not_available,  // 73 aiAgent.setModel
    not_available,  // 74 llmProvider.update
    not_available,  // 75 llmProvider.remove
    not_available,  // 76 searchHistory.record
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
