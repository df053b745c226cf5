#pragma once

// The front end's write request: {"name": <mutation name>, "args": <record>},
// an adjacently tagged union of the 77 public mutations, in catalogue order.
//
// The order of the catalogue below is fixed: it is the order of the variants,
// of the public part of DbMutationInput and of the names listed by the
// unknown-name message; it is not sorted ("llmProvider.connect" stands apart
// from "llmProvider.update" and "llmProvider.remove"). Each row: variant,
// mutation name, argument record.

#include <array>
#include <cassert>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "plugins/db/types/mutation/canvas_args.hpp"
#include "plugins/db/types/mutation/file_browser_args.hpp"
#include "plugins/db/types/mutation/group_args.hpp"
#include "plugins/db/types/mutation/shared_args.hpp"
#include "plugins/db/types/mutation/split_args.hpp"
#include "plugins/db/types/mutation/workspace_args.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

// clang-format off
#define BC_PUBLIC_MUTATIONS(X) \
    X(AppStateSetActive, "appState.setActive", IdMutationArgs) \
    X(AppStateClearActive, "appState.clearActive", EmptyMutationArgs) \
    X(CefProfileCreate, "cefProfile.create", CefProfileCreateArgs) \
    X(CefProfileUpdate, "cefProfile.update", CefProfileUpdateArgs) \
    X(CefProfileSetDefault, "cefProfile.setDefault", IdMutationArgs) \
    X(ContextCreate, "context.create", ContextCreateArgs) \
    X(ContextUpdate, "context.update", ContextUpdateArgs) \
    X(ContextArchive, "context.archive", IdMutationArgs) \
    X(ContextUnarchive, "context.unarchive", IdMutationArgs) \
    X(ContextRemove, "context.remove", IdMutationArgs) \
    X(ContextLeaveContext, "context.leaveContext", ContextIdMutationArgs) \
    X(ContextSwitchActive, "context.switchActive", ContextSwitchActiveArgs) \
    X(CanvasAppUsageRecord, "canvasAppUsage.record", CanvasAppUsageRecordArgs) \
    X(ImageCacheUpsert, "imageCache.upsert", ImageCacheUpsertArgs) \
    X(ImageCacheRemove, "imageCache.remove", IdMutationArgs) \
    X(MessengerAddChatToContext, "messenger.addChatToContext", MessengerAddedChatArgs) \
    X(MessengerAddChatsToContext, "messenger.addChatsToContext", MessengerAddedChatsArgs) \
    X(MessengerRemoveChatFromContext, "messenger.removeChatFromContext", MessengerRemoveChatFromContextArgs) \
    X(MessengerRemoveChatsFromContext, "messenger.removeChatsFromContext", MessengerRemoveChatsFromContextArgs) \
    X(MessengerSaveChat, "messenger.saveChat", MessengerChatArgs) \
    X(MessengerSaveChats, "messenger.saveChats", MessengerChatsArgs) \
    X(MessengerRemoveChat, "messenger.removeChat", IdMutationArgs) \
    X(MessengerRemoveChats, "messenger.removeChats", MessengerRemoveChatsArgs) \
    X(MessengerRemoveExternalChat, "messenger.removeExternalChat", MessengerRemoveExternalChatArgs) \
    X(MessengerReplaceChatsCache, "messenger.replaceChatsCache", MessengerReplaceChatsArgs) \
    X(ContextRuntimeActivateSplit, "contextRuntime.activateSplit", ContextRuntimeActivateSplitArgs) \
    X(ContextRuntimeActivateSolo, "contextRuntime.activateSolo", ContextRuntimeActivateSoloArgs) \
    X(ContextRuntimeClearActive, "contextRuntime.clearActive", ContextIdMutationArgs) \
    X(ContextRuntimeSetNotificationsMuted, "contextRuntime.setNotificationsMuted", \
      ContextRuntimeSetNotificationsMutedArgs) \
    X(CanvasAppCreate, "canvasApp.create", CanvasAppCreateArgs) \
    X(CanvasAppRestore, "canvasApp.restore", CanvasAppCreateArgs) \
    X(CanvasAppUpdate, "canvasApp.update", CanvasAppUpdateArgs) \
    X(CanvasAppUpdateRect, "canvasApp.updateRect", RectUpdateArgs) \
    X(CanvasAppRemove, "canvasApp.remove", CanvasObjectRemoveArgs) \
    X(CanvasNoteCreate, "canvasNote.create", CanvasNoteCreateArgs) \
    X(CanvasNoteRestore, "canvasNote.restore", CanvasNoteCreateArgs) \
    X(CanvasNoteUpdate, "canvasNote.update", CanvasNoteUpdateArgs) \
    X(CanvasNoteUpdateRect, "canvasNote.updateRect", RectUpdateArgs) \
    X(CanvasNoteRemove, "canvasNote.remove", CanvasObjectRemoveArgs) \
    X(CanvasFileCreate, "canvasFile.create", CanvasFileCreateArgs) \
    X(CanvasFileUpdateReference, "canvasFile.updateReference", CanvasFileUpdateReferenceArgs) \
    X(CanvasFileUpdatePosition, "canvasFile.updatePosition", CanvasFileUpdatePositionArgs) \
    X(CanvasFileRemove, "canvasFile.remove", CanvasObjectRemoveArgs) \
    X(CanvasSplitCreate, "canvasSplit.create", CanvasSplitCreateArgs) \
    X(CanvasSplitRestore, "canvasSplit.restore", CanvasSplitCreateArgs) \
    X(CanvasSplitUpdateRect, "canvasSplit.updateRect", RectUpdateArgs) \
    X(CanvasSplitRemove, "canvasSplit.remove", CanvasObjectRemoveArgs) \
    X(CanvasGroupUpdate, "canvasGroup.update", CanvasGroupUpdateArgs) \
    X(CanvasGroupDissolve, "canvasGroup.dissolve", CanvasGroupDissolveArgs) \
    X(SplitscreenCreateAndActivateSplit, "splitscreen.createAndActivateSplit", SplitscreenCreateAndActivateArgs) \
    X(SplitscreenReplaceActiveMember, "splitscreen.replaceActiveMember", SplitscreenReplaceActiveMemberArgs) \
    X(SplitscreenCloseMember, "splitscreen.closeMember", SplitscreenCloseMemberArgs) \
    X(SplitscreenDestroyRelation, "splitscreen.destroyRelation", SplitscreenDestroyRelationArgs) \
    X(StageUpsert, "stage.upsert", StageUpsertArgs) \
    X(TutorialCompleteSteps, "tutorial.completeSteps", TutorialCompleteStepsArgs) \
    X(TutorialSetEnabled, "tutorial.setEnabled", TutorialSetEnabledArgs) \
    X(TutorialReset, "tutorial.reset", TutorialResetArgs) \
    X(StatisticsConsentSet, "statisticsConsent.set", StatisticsConsentSetArgs) \
    X(FileBrowserNavigationUpsert, "fileBrowser.navigationUpsert", FileBrowserNavigationUpsertArgs) \
    X(FileBrowserNavigationReset, "fileBrowser.navigationReset", ContextIdMutationArgs) \
    X(FileBrowserLinkCreate, "fileBrowser.linkCreate", FileBrowserLinkCreateArgs) \
    X(FileBrowserLinkRename, "fileBrowser.linkRename", FileBrowserRenameLinkArgs) \
    X(FileBrowserLinkUpdateTarget, "fileBrowser.linkUpdateTarget", FileBrowserUpdateLinkTargetArgs) \
    X(FileBrowserLinkRemove, "fileBrowser.linkRemove", FileBrowserEntityMutationArgs) \
    X(FileBrowserTrashBeginMove, "fileBrowser.trashBeginMove", FileBrowserTrashBeginMoveArgs) \
    X(FileBrowserTrashMarkTrashed, "fileBrowser.trashMarkTrashed", FileBrowserEntityMutationArgs) \
    X(FileBrowserTrashRename, "fileBrowser.trashRename", FileBrowserTrashRenameArgs) \
    X(FileBrowserTrashRemove, "fileBrowser.trashRemove", FileBrowserTrashRemoveArgs) \
    X(FileBrowserSortPreferenceUpsert, "fileBrowser.sortPreferenceUpsert", FileBrowserSortPreferenceUpsertArgs) \
    X(FileBrowserSortPreferenceRemove, "fileBrowser.sortPreferenceRemove", FileBrowserSortPreferenceRemoveArgs) \
    X(LlmProviderConnect, "llmProvider.connect", LlmProviderConnectArgs) \
    X(AiChatCreate, "aiChat.create", AiChatCreateArgs) \
    X(AiChatMessageCreate, "aiChatMessage.create", AiChatMessageCreateArgs) \
    X(AiAgentSetModel, "aiAgent.setModel", AiAgentSetModelArgs) \
    X(LlmProviderUpdate, "llmProvider.update", LlmProviderUpdateArgs) \
    X(LlmProviderRemove, "llmProvider.remove", IdMutationArgs) \
    X(SearchHistoryRecord, "searchHistory.record", SearchQueryHistoryRecordArgs)
// clang-format on

namespace bc::plugins::db::types::mutation {

// One struct per variant, named as the variant, holding its record.
#define BC_DECLARE_PUBLIC_MUTATION(Variant, Name, Args)                   \
    struct Variant {                                                      \
        static constexpr std::string_view name = Name;                    \
        Args args;                                                        \
        friend bool operator==(const Variant&, const Variant&) = default; \
    };
BC_PUBLIC_MUTATIONS(BC_DECLARE_PUBLIC_MUTATION)
#undef BC_DECLARE_PUBLIC_MUTATION

template <class Ignored, class... V>
struct VariantOfRest {
    using type = std::variant<V...>;
};
#define BC_LIST_VARIANT(Variant, Name, Args) , Variant
using PublicMutation = VariantOfRest<void BC_PUBLIC_MUTATIONS(BC_LIST_VARIANT)>::type;
#undef BC_LIST_VARIANT

// Whether V is one of the alternatives of the variant: a comparison of types,
// where std::is_constructible would weigh the conversions of every
// alternative from V (the front end's share of this folder's build time).
template <class V, class Variant>
struct IsAlternativeOf : std::false_type {};
template <class V, class... A>
struct IsAlternativeOf<V, std::variant<A...>> : std::bool_constant<(std::is_same_v<V, A> || ...)> {};

inline constexpr std::size_t public_mutation_count = std::variant_size_v<PublicMutation>;
static_assert(public_mutation_count == 77);

// The mutation names in catalogue order.
inline constexpr std::array<std::string_view, public_mutation_count> public_mutation_names = {
#define BC_LIST_NAME(Variant, Name, Args) Name,
    BC_PUBLIC_MUTATIONS(BC_LIST_NAME)
#undef BC_LIST_NAME
};

// The variant names in catalogue order.
inline constexpr std::array<std::string_view, public_mutation_count> public_variant_names = {
#define BC_LIST_VARIANT_NAME(Variant, Name, Args) #Variant,
    BC_PUBLIC_MUTATIONS(BC_LIST_VARIANT_NAME)
#undef BC_LIST_VARIANT_NAME
};

// Exactly one public mutation with its decoded record. Plain value; read on
// the command's task, then moved to the database thread.
class ExecuteMutationInput {
public:
    template <class V>
    requires IsAlternativeOf<std::remove_cvref_t<V>, PublicMutation>::value ExecuteMutationInput(V&& mutation)
        : m_mutation(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(mutation)) {}
    template <class V>
    requires std::is_same_v<std::remove_cvref_t<V>, PublicMutation> ExecuteMutationInput(V&& mutation)
        : m_mutation(std::forward<V>(mutation)) {}

    // Catalogue position, 0 to 76.
    std::size_t position() const { return m_mutation.index(); }
    std::string_view name() const { return public_mutation_names[position()]; }
    std::string_view variant_name() const { return public_variant_names[position()]; }

    template <class V>
    bool holds() const {
        return std::holds_alternative<V>(m_mutation);
    }
    // The variant V; it must be the one held.
    template <class V>
    const V& get() const {
        const V* held = std::get_if<V>(&m_mutation);
        assert(held != nullptr);
        return *held;
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), m_mutation);
    }
    const PublicMutation& value() const { return m_mutation; }

    // Copying, moving, destroying and comparing visit all 77 variants, so they
    // are compiled once, in envelope.cpp, not in every unit that names the type.
    ExecuteMutationInput(const ExecuteMutationInput&);
    ExecuteMutationInput(ExecuteMutationInput&&) noexcept;
    ExecuteMutationInput& operator=(const ExecuteMutationInput&);
    ExecuteMutationInput& operator=(ExecuteMutationInput&&) noexcept;
    ~ExecuteMutationInput();
    friend bool operator==(const ExecuteMutationInput&, const ExecuteMutationInput&);

    // Holds the first variant; for readers that fill a value in place.
    ExecuteMutationInput();

private:
    PublicMutation m_mutation;
};

// The envelope reader: the object form {"name", "args"} in any key order, or
// the array form [name, args]. Failures carry the JSON reader's texts ("missing
// field `args`", "unknown variant `x`, expected one of `appState.setActive`,
// ...", "invalid value: string \"x\", expected \"name\" or \"args\"", and the
// record's own texts).
Result<ExecuteMutationInput> read_json(bc::json::Tag<ExecuteMutationInput>, const Json& j,
                                       const bc::json::ReadOptions& options);
// The 77 pairs {"name": the mutation's name, "args": its record}.
constexpr std::string_view json_type_name(bc::json::Tag<ExecuteMutationInput>) { return "ExecuteMutationInput"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<ExecuteMutationInput>, bc::json::TypeCollection& types);

}  // namespace bc::plugins::db::types::mutation
