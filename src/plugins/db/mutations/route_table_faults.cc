// Route tables that must not build: compiled on its own by the tests of
// route_table.hpp with one fault chosen by BC_ROUTE_FAULT (0: none, it builds).

#include "plugins/db/mutations/route_table.hpp"

namespace {

namespace mt = bc::plugins::db::types::mutation;
using bc::Result;
using bc::plugins::db::mutations::DbExecutor;
using bc::plugins::db::mutations::RouteTable;
using bc::plugins::db::mutations::Unhandled;

template <class... V>
struct HandlersOf;
template <class First, class... Rest>
struct HandlersOf<First, Rest...> : HandlersOf<Rest...> {
    using HandlersOf<Rest...>::handle;
    static Result<void> handle(DbExecutor&, const First&) { return {}; }
};
template <class Last>
struct HandlersOf<Last> {
    static Result<void> handle(DbExecutor&, const Last&) { return {}; }
};

// Everything but these two is listed as unhandled.
#define BC_FAULT_REST                                                                                                 \
    mt::AppStateClearActive, mt::CefProfileCreate, mt::CefProfileUpdate, mt::CefProfileSetDefault, mt::ContextCreate, \
        mt::ContextUpdate, mt::ContextArchive, mt::ContextUnarchive, mt::ContextRemove, mt::ContextLeaveContext,      \
        mt::ContextSwitchActive, mt::CanvasAppUsageRecord, mt::ImageCacheUpsert, mt::ImageCacheRemove,                \
        mt::MessengerAddChatToContext, mt::MessengerAddChatsToContext, mt::MessengerRemoveChatFromContext,            \
        mt::MessengerRemoveChatsFromContext, mt::MessengerSaveChat, mt::MessengerSaveChats, mt::MessengerRemoveChat,  \
        mt::MessengerRemoveChats, mt::MessengerRemoveExternalChat, mt::MessengerReplaceChatsCache,                    \
        mt::ContextRuntimeActivateSplit, mt::ContextRuntimeActivateSolo, mt::ContextRuntimeClearActive,               \
        mt::ContextRuntimeSetNotificationsMuted, mt::CanvasAppCreate, mt::CanvasAppRestore, mt::CanvasAppUpdate,      \
        mt::CanvasAppUpdateRect, mt::CanvasAppRemove, mt::CanvasNoteCreate, mt::CanvasNoteRestore,                    \
        mt::CanvasNoteUpdate, mt::CanvasNoteUpdateRect, mt::CanvasNoteRemove, mt::CanvasFileCreate,                   \
        mt::CanvasFileUpdateReference, mt::CanvasFileUpdatePosition, mt::CanvasFileRemove, mt::CanvasSplitCreate,     \
        mt::CanvasSplitRestore, mt::CanvasSplitUpdateRect, mt::CanvasSplitRemove, mt::CanvasGroupUpdate,              \
        mt::CanvasGroupDissolve, mt::SplitscreenCreateAndActivateSplit, mt::SplitscreenReplaceActiveMember,           \
        mt::SplitscreenCloseMember, mt::SplitscreenDestroyRelation, mt::StageUpsert, mt::TutorialCompleteSteps,       \
        mt::TutorialSetEnabled, mt::TutorialReset, mt::StatisticsConsentSet, mt::FileBrowserNavigationUpsert,         \
        mt::FileBrowserNavigationReset, mt::FileBrowserLinkCreate, mt::FileBrowserLinkRename,                         \
        mt::FileBrowserLinkUpdateTarget, mt::FileBrowserLinkRemove, mt::FileBrowserTrashBeginMove,                    \
        mt::FileBrowserTrashMarkTrashed, mt::FileBrowserTrashRename, mt::FileBrowserTrashRemove,                      \
        mt::FileBrowserSortPreferenceUpsert, mt::FileBrowserSortPreferenceRemove, mt::LlmProviderConnect,             \
        mt::AiChatCreate, mt::AiChatMessageCreate, mt::AiAgentSetModel, mt::LlmProviderUpdate, mt::LlmProviderRemove, \
        mt::SearchHistoryRecord, mt::ClaimLocalDataForUser, mt::RemoveCefProfile, mt::SetContextCefProfile,           \
        mt::UpsertAgentResourceEmbedding, mt::RemoveAgentResourceEmbedding

#if BC_ROUTE_FAULT == 0
using Table = RouteTable<HandlersOf<mt::AppStateSetActive, mt::PruneFileEmbeddings>, Unhandled<BC_FAULT_REST>>;
#elif BC_ROUTE_FAULT == 1
// PruneFileEmbeddings has no handler and is not listed.
using Table = RouteTable<HandlersOf<mt::AppStateSetActive>, Unhandled<BC_FAULT_REST>>;
#elif BC_ROUTE_FAULT == 2
// AppStateSetActive is handled and still listed.
using Table = RouteTable<HandlersOf<mt::AppStateSetActive, mt::PruneFileEmbeddings>,
                         Unhandled<mt::AppStateSetActive, BC_FAULT_REST>>;
#elif BC_ROUTE_FAULT == 3
// A listed name that is no variant of the mutation.
using Table = RouteTable<HandlersOf<mt::AppStateSetActive, mt::PruneFileEmbeddings>,
                         Unhandled<BC_FAULT_REST, mt::IdMutationArgs>>;
#endif

}  // namespace

int main() { return Table::routes[0] == nullptr ? 1 : 0; }
