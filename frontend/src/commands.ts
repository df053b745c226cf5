// The front end's calls, events and pools, typed by the declarations the core
// generates from its command and event table (src/bindings/bindings.d.ts):
// a command's name, its argument keys and its answer, a mutation's name with
// its arguments, and an event's name with its payload are all checked by the
// compiler. Pages build calls here and send them through lib/core.
import type {
  CanvasClipboardContent,
  CanvasClipboardPlacement,
  CanvasClipboardScope,
  CanvasGroupCreateArgs,
  CanvasGroupMemberPatchArgs,
  AnalyticsEvent,
  CanvasGroupMemberRef,
  Channel,
  Commands,
  CopyJobUpdate,
  Events,
  ExecuteMutationInput,
  FileBrowserOsRootKind,
  FileBrowserSortColumn,
  FileBrowserSortDirection,
  FileBrowserTrashState,
  JsonValue,
  Rect,
  MessengerAuthStatus,
  MessengerEventName,
  PoolNear,
  TabScript,
  TelegramProbeRequest,
} from '../../src/bindings/bindings';

export type { Rect } from '../../src/bindings/bindings';

// The shell's plugin commands: not in the core's table, so typed here, apart.
export interface PluginCommands {
  'plugin:log|log': { args: { level: number; message: string; location: string | null }; ok: null };
  'plugin:fs|exists': { args: { path: string }; ok: boolean };
  'plugin:fs|remove': { args: { path: string; recursive: boolean }; ok: null };
  'plugin:fs|mkdir': { args: { path: string; recursive: boolean }; ok: null };
  'plugin:fs|stat': { args: { path: string }; ok: FsStat };
  'plugin:fs|read_file': { args: { path: string }; ok: string };
  'plugin:fs|open': { args: { path: string; read: boolean }; ok: number };
  'plugin:fs|read': { args: { rid: number; len: number }; ok: string | null };
  'plugin:resources|close': { args: { rid: number }; ok: null };
  'plugin:app|version': { args: Record<string, never>; ok: string };
  'plugin:opener|open_url': { args: { url: string }; ok: null };
  'plugin:opener|open_path': { args: { path: string }; ok: null };
  'plugin:opener|reveal_item_in_dir': { args: { path: string }; ok: null };
}

// Bytes go as base64 text; times in milliseconds since the epoch.
export interface FsStat {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number | null;
}

export type CommandName = keyof Commands | keyof PluginCommands;
type RowOf<K extends CommandName> = K extends keyof Commands ? Commands[K] : K extends keyof PluginCommands ? PluginCommands[K] : never;
export type Args<K extends CommandName> = RowOf<K>['args'];
export type Ok<K extends CommandName> = RowOf<K>['ok'];

// One call of one command, ready to send.
export interface Call<K extends CommandName> {
  name: K;
  args: Args<K>;
}
// Any one command's call (a page that sends calls of several kinds).
export type AnyCall = { [K in CommandName]: Call<K> }[CommandName];

export interface Invoker {
  invoke(name: string, args?: unknown): Promise<unknown>;
}
export interface Listener {
  listen(event: string, cb: (event: { event: string; payload: unknown }) => void): () => void;
}

declare const sealed: unique symbol;
// A bridge whose calls and events by a plain string are out of reach: only
// `call` and `listen`, which the declarations type, get to them.
export interface Sealed {
  readonly [sealed]: true;
}
export function seal<B extends Invoker & Listener>(bridge: B): Omit<B, 'invoke' | 'listen'> & Sealed {
  return bridge as unknown as Omit<B, 'invoke' | 'listen'> & Sealed;
}
const raw = (bridge: Invoker | Listener | Sealed) => bridge as Invoker & Listener;

export function command<K extends CommandName>(name: K, args: Args<K>): Call<K> {
  return { name, args };
}

// The answer is what the declarations say the core sends back for K.
export function call<K extends CommandName>(bridge: Invoker | Sealed, c: Call<K>): Promise<Ok<K>> {
  return raw(bridge).invoke(c.name, c.args) as Promise<Ok<K>>;
}

export function mutation(input: ExecuteMutationInput): Call<'db_execute_mutation'> {
  return command('db_execute_mutation', { input });
}

// A channel the page listens on, as the argument that names it.
export function channelArgument<T>(id: number): Channel<T> {
  return ('__CHANNEL__:' + id) as Channel<T>;
}

export type EventName = keyof Events;
export interface TypedEvent<E extends EventName> {
  event: E;
  payload: Events[E];
}

// The core sends E with its declared payload.
export function listen<E extends EventName>(bridge: Listener | Sealed, name: E, cb: (event: TypedEvent<E>) => void): () => void {
  return raw(bridge).listen(name, (event) => cb(event as TypedEvent<E>));
}

// The messenger bridge's events: the core sends them to the messenger overlay
// alone, outside its typed event table, with the messenger page's data
// unchanged, so their payloads are read as unknown. The list must name each
// declared one exactly once (checked below).
export const messengerEvents = [
  'telegram://ready',
  'telegram-response://me',
  'telegram-response://all-chats',
  'telegram-response://chats',
  'telegram-response://avatar',
  'telegram-update://me',
  'telegram-update://select-chat',
  'telegram-update://signed-in',
  'telegram-update://signed-out',
  'telegram-update://user-status',
  'telegram-update://typing-status',
  'telegram-update://chats',
  'telegram-update://chats-removed',
  'telegram-update://avatar',
  'telegram-update://connection',
  'telegram-update://reset',
] as const satisfies readonly MessengerEventName[];
const everyMessengerEvent: Exclude<MessengerEventName, (typeof messengerEvents)[number]> extends never ? true : never = true;
void everyMessengerEvent;
export type { MessengerEventName };

export function listenMessenger(bridge: Listener | Sealed, name: MessengerEventName, cb: (payload: unknown) => void): () => void {
  return raw(bridge).listen(name, (event) => cb(event.payload));
}

export type RootKind = FileBrowserOsRootKind;
export type SortColumn = FileBrowserSortColumn;
export type SortDirection = FileBrowserSortDirection;

export const commands = {
  log: (level: number, message: string, location: string | null) => command('plugin:log|log', { level, message, location }),
  frontendReady: (startupSucceeded: boolean) => command('frontend_ready', { startupSucceeded }),

  subscribePoolSnapshot: (name: PoolName) => command('db_subscribe_pool_snapshot', { input: { name } }),
  // The first read in the columns shape: the keys once, each row as its values.
  subscribePoolChanges: (name: PoolName, contextId: string | null, near?: PoolNear) =>
    command('db_subscribe_pool_changes', { input: { name, contextId, shape: 'columns', ...(near && { near }) } }),
  appPreviews: (contextId: string, limit: number) => command('db_query_canvas_app_previews_by_context', { input: { contextId, limit } }),
  appUsageStats: (contextId: string) => command('db_query_canvas_app_usage_stats', { contextId }),
  globalSearch: (query: string) => command('db_query_global_search', { input: { query } }),
  lastSearches: (contextId: string) => command('db_query_last_search_history_entries', { contextId }),
  sortPreferences: () => command('db_query_file_browser_sort_preferences', {}),

  createTab: (tab: {
    id: string;
    url: string;
    profileId: string;
    contextId: string;
    rect: Rect;
    scrollPos: { x: number; y: number };
    scripts?: TabScript[];
  }) =>
    command('create_browser_tab', {
      id: tab.id,
      url: tab.url,
      profileId: tab.profileId,
      contextId: tab.contextId,
      rect: tab.rect,
      scrollPos: tab.scrollPos,
      ...(tab.scripts ? { scripts: tab.scripts } : {}),
    }),
  openTab: (id: string) => command('open_browser_tab', { id }),
  hideTab: (id: string) => command('hide_browser_tab', { id }),
  setTabRect: (id: string, r: Rect) => command('set_browser_rect', { id, x: r.x, y: r.y, width: r.width, height: r.height }),
  formatUrls: (urls: string[]) => command('format_browser_urls', { urls }),
  tabLink: (id: string) => command('get_browser_link', { id }),
  tabsInMemory: () => command('get_tabs_in_memory', {}),
  // takeOver: the tab is shown here, and no longer in the other window that streamed it.
  startTabStream: (id: string, devicePixelRatio: number, takeOver = false) =>
    command('start_browser_tab_stream', takeOver ? { id, devicePixelRatio, takeOver } : { id, devicePixelRatio }),
  stopTabStream: (id: string) => command('stop_browser_tab_stream', { id }),
  tabInput: (id: string, event: JsonValue) => command('send_browser_tab_input', { id, event }),
  answerPermissionPrompt: (id: string, promptId: string, answer: 'allow' | 'block' | 'dismiss') =>
    command('answer_permission_prompt', { id, promptId, answer }),
  answerPasswordOffer: (id: string, offerId: string, answer: 'save' | 'never' | 'notNow') =>
    command('answer_password_offer', { id, offerId, answer }),
  fillSavedPassword: (id: string, formId: string, username: string) => command('fill_saved_password', { id, formId, username }),
  syncActiveContext: (previousContextId: string | null, nextContextId: string | null) =>
    command('sync_active_context', { transition: { previousContextId, nextContextId, reason: 'switchActive' } }),
  openTabMenu: (id: string, x: number, y: number) => command('open_browser_tab_menu', { id, x, y }),
  chooseTabMenu: (id: string, commandId: number | null) => command('choose_browser_tab_menu', { id, commandId }),
  tabBack: (id: string) => command('go_back_page', { id }),
  tabForward: (id: string) => command('go_forward_page', { id }),
  tabReload: (id: string) => command('reload_page', { id }),
  tabStop: (id: string) => command('stop_load_page', { id }),
  editTabLink: (id: string, newUrl: string) => command('edit_browser_link', { id, newUrl }),
  tabMuted: (id: string) => command('is_mute', { id }),
  setTabMute: (id: string, mute: boolean) => command('set_mute_browser', { id, mute }),

  startCopyJob: (sourcePath: string, destinationPath: string, channel: number) =>
    command('start_copy_job', { request: { sourcePath, destinationPath }, onUpdate: channelArgument<CopyJobUpdate>(channel) }),
  cancelCopyJob: (jobId: string) => command('cancel_copy_job', { jobId }),
  folderSize: (absolutePath: string) => command('get_folder_size', { absolutePath }),
  filesMetadata: (folderPath: string) => command('get_files_metadata', { folderPath }),
  // The names and kinds alone: {names: [...], kinds: 'fdl…'}, one readdir. With
  // the collator's places of the printable characters, also "order": the
  // places of the plain names in the order the listing draws them. With
  // inOrder too, a folder of plain names only comes as its names and kinds
  // in that order and "placed", their count, instead; with first as well,
  // only that many from the start of that order, and "total", all their count.
  folderEntries: (folderPath: string, order?: { nameRanks: number[]; descending: boolean; inOrder?: boolean; first?: number }) =>
    command('list_folder_entries', order ? { folderPath, ...order } : { folderPath }),
  // The metadata of the named entries still in the folder, in the order asked: {files: [...]}.
  namedFilesMetadata: (folderPath: string, names: string[]) => command('get_named_files_metadata', { folderPath, names }),
  treeChildren: (folderPath: string, limit: number) => command('list_tree_children', { folderPath, limit }),
  contextFolder: (contextId: string) => command('get_context_folder', { contextId }),
  replaceMovePath: (sourcePath: string, destinationPath: string) =>
    command('replace_move_path', { request: { sourcePath, destinationPath } }),
  pathExists: (path: string) => command('plugin:fs|exists', { path }),
  removePath: (path: string) => command('plugin:fs|remove', { path, recursive: true }),
  // One folder in a folder that is there; an existing name is refused.
  makeFolder: (path: string) => command('plugin:fs|mkdir', { path, recursive: false }),
  statPath: (path: string) => command('plugin:fs|stat', { path }),
  readFile: (path: string) => command('plugin:fs|read_file', { path }),
  openFile: (path: string) => command('plugin:fs|open', { path, read: true }),
  readOpenFile: (rid: number, len: number) => command('plugin:fs|read', { rid, len }),
  closeResource: (rid: number) => command('plugin:resources|close', { rid }),
  officeToPdf: (data: string, extension: string) => command('convert_office_to_pdf', { data, extension }),

  removeContext: (contextId: string) => command('db_remove_context_with_cef_cleanup', { contextId }),
  retireContextFileSync: (contextId: string) => command('retire_context_file_sync', { contextId }),

  authSession: () => command('auth_get_session', {}),
  authInit: () => command('auth_init', {}),
  authStartLogin: () => command('auth_start_login', {}),
  authCancelLogin: (loginId: string) => command('auth_cancel_login', { input: { loginId } }),
  authLogout: () => command('auth_logout', {}),
  syncStatus: () => command('get_sync_status', {}),
  openUrl: (url: string) => command('plugin:opener|open_url', { url }),

  listNotifications: () => command('list_notifications', {}),
  dismissNotifications: (ids: string[], activated = false) => command('dismiss_notifications', activated ? { ids, activated } : { ids }),
  takeLaunchNotificationRoute: () => command('take_launch_notification_route', {}),

  appLocale: () => command('get_app_locale', {}),
  dbStatus: () => command('get_db_embedded_status', {}),
  dbProbe: () => command('probe_db_embedded', {}),
  performanceOverlay: () => command('is_performance_overlay_enabled', {}),

  requestExit: (confirm: boolean) => command('request_app_exit', { confirm }),
  confirmExit: (confirmed: boolean) => command('confirm_app_exit', { confirmed }),
  exitPrepared: (requestId: number, succeeded: boolean) => command('confirm_app_exit_prepared', { requestId, succeeded }),

  clipboardWrite: (text: string | null, customJson: string | null) => command('clipboard_write', { payload: { text, customJson } }),
  canvasClipboardWrite: (members: CanvasGroupMemberRef[], cut: boolean) => command('canvas_clipboard_write', { args: { members, cut } }),
  canvasClipboardRead: () => command('canvas_clipboard_read', {}),
  canvasClipboardPaste: (a: {
    content: CanvasClipboardContent;
    contextId: string;
    placements: CanvasClipboardPlacement[];
    operationId: string | null;
    scope: CanvasClipboardScope;
  }) =>
    command('canvas_clipboard_paste', {
      args: { content: a.content, contextId: a.contextId, placements: a.placements, operationId: a.operationId, scope: a.scope },
    }),
  canvasPendingCut: () => command('canvas_pending_cut_get', {}),
  canvasPendingCutCancel: (operationId: string) => command('canvas_pending_cut_cancel', { operationId }),
  entryExists: (absolutePath: string) => command('path_entry_exists', { absolutePath }),
  linkTarget: (absolutePath: string) => command('get_link_target', { absolutePath }),

  newDownload: (url: string, contextId: string, profileId: string) => command('new_download', { url, contextId, profileId }),
  pauseDownload: (id: string) => command('pause_download', { id }),
  resumeDownload: (id: string) => command('resume_download', { id }),
  stopDownload: (id: string) => command('stop_download', { id }),
  cancelAllDownloads: () => command('cancel_all_downloads', {}),
  openPath: (path: string) => command('plugin:opener|open_path', { path }),
  revealPath: (path: string) => command('plugin:opener|reveal_item_in_dir', { path }),

  analyticsCapture: (event: AnalyticsEvent) => command('analytics_capture', { event }),
  networkState: () => command('get_wifi_signal', {}),
  batteryState: () => command('get_battery_status', {}),
  audioState: () => command('get_audio_state_command', {}),
  setVolume: (volumePercent: number) => command('set_volume_command', { volumePercent }),
  setMute: (mute: boolean) => command('set_mute_command', { mute }),
  updateState: () => command('get_update_state', {}),
  checkUpdate: () => command('check_update', {}),
  downloadUpdate: () => command('download_update', {}),
  cancelUpdateDownload: () => command('cancel_update_download', {}),
  applyUpdate: () => command('apply_update_and_restart', {}),
  confirmUpdateReboot: () => command('confirm_update_reboot', {}),

  messengerRequest: (request: TelegramProbeRequest) => command('execute_browser_script', { input: { target: 'telegram', request } }),
  messengerStatus: (status: MessengerAuthStatus) => command('analytics_set_telegram_status', { status }),
  closeTab: (id: string) => command('close_browser_tab', { id }),
  appVersion: () => command('plugin:app|version', {}),
};

// The named mutations, each through db_execute_mutation.
export const mutations = {
  contextCreate: (a: { id: string; title: string; color: string; description: string }) =>
    mutation({ name: 'context.create', args: { id: a.id, title: a.title, color: a.color, description: a.description } }),
  contextUpdate: (id: string, patch: { title?: string; color?: string }) => mutation({ name: 'context.update', args: { id, ...patch } }),
  contextArchive: (id: string) => mutation({ name: 'context.archive', args: { id } }),
  contextUnarchive: (id: string) => mutation({ name: 'context.unarchive', args: { id } }),
  contextSwitch: (fromContextId: string, toContextId: string) =>
    mutation({ name: 'context.switchActive', args: { fromContextId, toContextId } }),
  appStateSetActive: (id: string) => mutation({ name: 'appState.setActive', args: { id } }),
  noteCreate: (a: { id: string; contextId: string; positionX: number; positionY: number; scale?: number; content: string }) =>
    mutation({
      name: 'canvasNote.create',
      args: { id: a.id, contextId: a.contextId, positionX: a.positionX, positionY: a.positionY, scale: a.scale ?? 1, content: a.content },
    }),
  appCreate: (a: { id: string; contextId: string; name: string; url: string; positionX: number; positionY: number; scale: number }) =>
    mutation({
      name: 'canvasApp.create',
      args: { id: a.id, contextId: a.contextId, name: a.name, url: a.url, positionX: a.positionX, positionY: a.positionY, scale: a.scale },
    }),
  noteUpdate: (id: string, content: string) => mutation({ name: 'canvasNote.update', args: { id, content } }),
  noteRect: (id: string, p: { positionX: number; positionY: number }) =>
    mutation({ name: 'canvasNote.updateRect', args: { id, positionX: p.positionX, positionY: p.positionY } }),
  appRect: (id: string, p: { positionX: number; positionY: number }) =>
    mutation({ name: 'canvasApp.updateRect', args: { id, positionX: p.positionX, positionY: p.positionY } }),
  appScale: (id: string, scale: number) => mutation({ name: 'canvasApp.updateRect', args: { id, scale } }),
  noteScale: (id: string, scale: number) => mutation({ name: 'canvasNote.updateRect', args: { id, scale } }),
  stageUpsert: (id: string, v: { relative_x: number; relative_y: number; scale: number }) =>
    mutation({ name: 'stage.upsert', args: { id, relativeX: v.relative_x, relativeY: v.relative_y, scale: v.scale } }),
  groupUpdate: (a: {
    contextId: string;
    createGroups: CanvasGroupCreateArgs[];
    deleteGroupIds: string[];
    members: CanvasGroupMemberPatchArgs[];
  }) =>
    mutation({
      name: 'canvasGroup.update',
      args: { contextId: a.contextId, createGroups: a.createGroups, deleteGroupIds: a.deleteGroupIds, members: a.members },
    }),
  splitCreate: (a: { id: string; contextId: string; positionX: number; positionY: number; leftAppId: string; rightAppId: string }) =>
    mutation({
      name: 'canvasSplit.create',
      args: {
        id: a.id,
        contextId: a.contextId,
        positionX: a.positionX,
        positionY: a.positionY,
        leftAppId: a.leftAppId,
        rightAppId: a.rightAppId,
      },
    }),
  groupDissolve: (groupId: string) => mutation({ name: 'canvasGroup.dissolve', args: { groupId } }),
  splitDestroy: (contextId: string, splitId: string) => mutation({ name: 'splitscreen.destroyRelation', args: { contextId, splitId } }),
  appRemove: (id: string) => mutation({ name: 'canvasApp.remove', args: { id } }),
  noteRemove: (id: string) => mutation({ name: 'canvasNote.remove', args: { id } }),
  fileRemove: (id: string) => mutation({ name: 'canvasFile.remove', args: { id } }),
  splitRemove: (id: string) => mutation({ name: 'canvasSplit.remove', args: { id } }),
  appRename: (id: string, name: string) => mutation({ name: 'canvasApp.update', args: { id, name } }),
  fileRename: (id: string, name: string) => mutation({ name: 'canvasFile.updateReference', args: { id, name } }),
  appUsageRecord: (canvasAppId: string) => mutation({ name: 'canvasAppUsage.record', args: { canvasAppId } }),
  showSplit: (contextId: string, splitId: string, leftAppId: string, rightAppId: string) =>
    mutation({ name: 'contextRuntime.activateSplit', args: { contextId, splitId, leftAppId, rightAppId } }),
  showSolo: (contextId: string, appId: string) =>
    mutation({ name: 'contextRuntime.activateSolo', args: { contextId, appId, side: 'fullscreen' } }),
  fileCreate: (a: {
    id: string;
    contextId: string;
    filePath: string;
    name: string;
    isDirectory: boolean;
    positionX: number;
    positionY: number;
    scale: number;
  }) =>
    mutation({
      name: 'canvasFile.create',
      args: {
        id: a.id,
        contextId: a.contextId,
        fileSource: 'context',
        filePath: a.filePath,
        name: a.name,
        isDirectory: a.isDirectory,
        positionX: a.positionX,
        positionY: a.positionY,
        scale: a.scale,
      },
    }),
  searchRecord: (id: string, contextId: string, query: string) =>
    mutation({ name: 'searchHistory.record', args: { id, contextId, query } }),
  navigationUpsert: (contextId: string, osRootKind: RootKind, osPath: string) =>
    mutation({
      name: 'fileBrowser.navigationUpsert',
      args: { contextId, osRootKind, osPath, contextRootKind: 'context', contextPath: '', contextLinkId: null },
    }),
  navigationReset: (contextId: string) => mutation({ name: 'fileBrowser.navigationReset', args: { contextId } }),
  linkCreate: (a: { id: string; contextId: string; targetRootKind: RootKind; targetPath: string; displayName: string }) =>
    mutation({
      name: 'fileBrowser.linkCreate',
      args: { id: a.id, contextId: a.contextId, targetRootKind: a.targetRootKind, targetPath: a.targetPath, displayName: a.displayName },
    }),
  linkRename: (id: string, contextId: string, displayName: string) =>
    mutation({ name: 'fileBrowser.linkRename', args: { id, contextId, displayName } }),
  linkRetarget: (id: string, contextId: string, targetRootKind: RootKind, targetPath: string) =>
    mutation({ name: 'fileBrowser.linkUpdateTarget', args: { id, contextId, targetRootKind, targetPath } }),
  linkRemove: (id: string, contextId: string) => mutation({ name: 'fileBrowser.linkRemove', args: { id, contextId } }),
  trashRemove: (id: string, contextId: string, expectedState: FileBrowserTrashState) =>
    mutation({ name: 'fileBrowser.trashRemove', args: { id, contextId, expectedState } }),
  sortUpsert: (folderKey: string, column: SortColumn, direction: SortDirection) =>
    mutation({ name: 'fileBrowser.sortPreferenceUpsert', args: { folderKey, column, direction } }),
  sortRemove: (folderKey: string) => mutation({ name: 'fileBrowser.sortPreferenceRemove', args: { folderKey } }),
  statisticsConsentSet: (expectedOwnerId: string | null, granted: boolean) =>
    mutation({ name: 'statisticsConsent.set', args: { expectedOwnerId, granted } }),
  tutorialCompleteSteps: (expectedOwnerId: string | null, steps: { stepKey: string; revision: number }[]) =>
    mutation({ name: 'tutorial.completeSteps', args: { expectedOwnerId, steps } }),
  tutorialSetEnabled: (expectedOwnerId: string | null, enabled: boolean) =>
    mutation({ name: 'tutorial.setEnabled', args: { expectedOwnerId, enabled } }),
  tutorialReset: (expectedOwnerId: string | null) => mutation({ name: 'tutorial.reset', args: { expectedOwnerId } }),
  messengerSaveChat: (a: { id: string; authId: string; chatId: string; data: JsonValue }) =>
    mutation({ name: 'messenger.saveChat', args: { id: a.id, messenger: 'Telegram', authId: a.authId, chatId: a.chatId, data: a.data } }),
  messengerAddChat: (id: string, contextId: string, chatRef: string) =>
    mutation({ name: 'messenger.addChatToContext', args: { id, contextId, chatRef } }),
  messengerRemoveChat: (id: string, contextId: string) => mutation({ name: 'messenger.removeChatFromContext', args: { id, contextId } }),
};

// The live pools by name; the core's table does not name them.
export const pools = {
  appState: 'pool.appState',
  context: 'pool.context',
  canvasApp: 'pool.canvasApp.byContext',
  canvasNote: 'pool.canvasNote.byContext',
  canvasFile: 'pool.canvasFile.byContext',
  stage: 'pool.stage.byContext',
  canvasGroup: 'pool.canvasGroup.byContext',
  canvasSplit: 'pool.canvasSplit.byContext',
  fileNavigation: 'pool.fileBrowserNavigation.byContext',
  fileLink: 'pool.fileBrowserLink.byContext',
  fileTrash: 'pool.fileBrowserTrashEntry.byContext',
  statisticsConsent: 'pool.statisticsConsent',
  llmProvider: 'pool.llmProvider',
  aiAgent: 'pool.aiAgent',
  aiChat: 'pool.aiChat.byContext',
  aiChatMessage: 'pool.aiChatMessage.byContext',
  userTutorialState: 'pool.userTutorialState',
  messengerChat: 'pool.messengerChat',
  messengerAddedChat: 'pool.messengerAddedChat.byContext',
} as const;
export type PoolName = (typeof pools)[keyof typeof pools];
