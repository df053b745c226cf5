// The one place where the front end writes the core's command names, their
// argument keys, the mutation names with theirs, the event names and the
// live pools' names. Pages build calls here and send them with `call`.

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export interface Invoker {
  invoke(name: string, args?: unknown): Promise<unknown>;
}

export function call<T = unknown>(bridge: Invoker, c: Call): Promise<T> {
  return bridge.invoke(c.name, c.args) as Promise<T>;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type RootKind = 'home' | 'absolute';
export type SortColumn = 'name' | 'type' | 'modified';
export type SortDirection = 'asc' | 'desc';

function mutation(name: string, args: Record<string, unknown>): Call {
  return { name: 'db_execute_mutation', args: { input: { name, args } } };
}

export const commands = {
  log: (level: number, message: string, location: string | null): Call =>
    ({ name: 'plugin:log|log', args: { level, message, location } }),
  frontendReady: (startupSucceeded: boolean): Call => ({ name: 'frontend_ready', args: { startupSucceeded } }),

  subscribePoolSnapshot: (name: string): Call => ({ name: 'db_subscribe_pool_snapshot', args: { input: { name } } }),
  subscribePoolChanges: (name: string, contextId: string | null): Call =>
    ({ name: 'db_subscribe_pool_changes', args: { input: { name, contextId } } }),
  appPreviews: (contextId: string, limit: number): Call =>
    ({ name: 'db_query_canvas_app_previews_by_context', args: { input: { contextId, limit } } }),
  appUsageStats: (contextId: string): Call => ({ name: 'db_query_canvas_app_usage_stats', args: { contextId } }),
  globalSearch: (query: string): Call => ({ name: 'db_query_global_search', args: { input: { query } } }),
  lastSearches: (contextId: string): Call => ({ name: 'db_query_last_search_history_entries', args: { contextId } }),
  sortPreferences: (): Call => ({ name: 'db_query_file_browser_sort_preferences', args: {} }),

  createTab: (tab: { id: string; url: string; profileId: string; contextId: string; rect: Rect; scrollPos: { x: number; y: number } }): Call =>
    ({ name: 'create_browser_tab', args: { id: tab.id, url: tab.url, profileId: tab.profileId, contextId: tab.contextId, rect: tab.rect, scrollPos: tab.scrollPos } }),
  openTab: (id: string): Call => ({ name: 'open_browser_tab', args: { id } }),
  hideTab: (id: string): Call => ({ name: 'hide_browser_tab', args: { id } }),
  setTabRect: (id: string, r: Rect): Call =>
    ({ name: 'set_browser_rect', args: { id, x: r.x, y: r.y, width: r.width, height: r.height } }),
  formatUrls: (urls: string[]): Call => ({ name: 'format_browser_urls', args: { urls } }),
  tabLink: (id: string): Call => ({ name: 'get_browser_link', args: { id } }),
  tabsInMemory: (): Call => ({ name: 'get_tabs_in_memory', args: {} }),
  startTabStream: (id: string, devicePixelRatio: number): Call => ({ name: 'start_browser_tab_stream', args: { id, devicePixelRatio } }),
  stopTabStream: (id: string): Call => ({ name: 'stop_browser_tab_stream', args: { id } }),
  tabInput: (id: string, event: Record<string, unknown>): Call => ({ name: 'send_browser_tab_input', args: { id, event } }),
  tabBack: (id: string): Call => ({ name: 'go_back_page', args: { id } }),
  tabForward: (id: string): Call => ({ name: 'go_forward_page', args: { id } }),
  tabReload: (id: string): Call => ({ name: 'reload_page', args: { id } }),
  tabStop: (id: string): Call => ({ name: 'stop_load_page', args: { id } }),

  startCopyJob: (sourcePath: string, destinationPath: string, channel: number): Call =>
    ({ name: 'start_copy_job', args: { request: { sourcePath, destinationPath }, onUpdate: '__CHANNEL__:' + channel } }),
  cancelCopyJob: (jobId: string): Call => ({ name: 'cancel_copy_job', args: { jobId } }),
  folderSize: (absolutePath: string): Call => ({ name: 'get_folder_size', args: { absolutePath } }),
  filesMetadata: (folderPath: string): Call => ({ name: 'get_files_metadata', args: { folderPath } }),
  treeChildren: (folderPath: string, limit: number): Call => ({ name: 'list_tree_children', args: { folderPath, limit } }),
  contextFolder: (contextId: string): Call => ({ name: 'get_context_folder', args: { contextId } }),
  replaceMovePath: (sourcePath: string, destinationPath: string): Call =>
    ({ name: 'replace_move_path', args: { request: { sourcePath, destinationPath } } }),
  pathExists: (path: string): Call => ({ name: 'plugin:fs|exists', args: { path } }),
  removePath: (path: string): Call => ({ name: 'plugin:fs|remove', args: { path, recursive: true } }),

  removeContext: (contextId: string): Call => ({ name: 'db_remove_context_with_cef_cleanup', args: { contextId } }),

  authSession: (): Call => ({ name: 'auth_get_session', args: {} }),
  authInit: (): Call => ({ name: 'auth_init', args: {} }),
  authStartLogin: (): Call => ({ name: 'auth_start_login', args: {} }),
  authCancelLogin: (loginId: string): Call => ({ name: 'auth_cancel_login', args: { input: { loginId } } }),
  authLogout: (): Call => ({ name: 'auth_logout', args: {} }),
  syncStatus: (): Call => ({ name: 'get_sync_status', args: {} }),
  openUrl: (url: string): Call => ({ name: 'plugin:opener|open_url', args: { url } }),

  listNotifications: (): Call => ({ name: 'list_notifications', args: {} }),
  dismissNotifications: (ids: string[]): Call => ({ name: 'dismiss_notifications', args: { ids } }),
  takeLaunchNotificationRoute: (): Call => ({ name: 'take_launch_notification_route', args: {} }),

  appLocale: (): Call => ({ name: 'get_app_locale', args: {} }),
  dbStatus: (): Call => ({ name: 'get_db_embedded_status', args: {} }),
  dbProbe: (): Call => ({ name: 'probe_db_embedded', args: {} }),
  performanceOverlay: (): Call => ({ name: 'is_performance_overlay_enabled', args: {} }),

  requestExit: (confirm: boolean): Call => ({ name: 'request_app_exit', args: { confirm } }),
  confirmExit: (confirmed: boolean): Call => ({ name: 'confirm_app_exit', args: { confirmed } }),
  exitPrepared: (requestId: number, succeeded: boolean): Call =>
    ({ name: 'confirm_app_exit_prepared', args: { requestId, succeeded } }),

  clipboardWrite: (text: string | null, customJson: string | null): Call =>
    ({ name: 'clipboard_write', args: { payload: { text, customJson } } }),
  canvasClipboardWrite: (members: { kind: string; id: string }[], cut: boolean): Call =>
    ({ name: 'canvas_clipboard_write', args: { args: { members, cut } } }),
  canvasClipboardRead: (): Call => ({ name: 'canvas_clipboard_read', args: {} }),
  canvasClipboardPaste: (a: { content: unknown; contextId: string; placements: unknown[]; operationId: string | null; scope: unknown }): Call =>
    ({ name: 'canvas_clipboard_paste', args: { args: { content: a.content, contextId: a.contextId, placements: a.placements, operationId: a.operationId, scope: a.scope } } }),
  canvasPendingCut: (): Call => ({ name: 'canvas_pending_cut_get', args: {} }),
  canvasPendingCutCancel: (operationId: string): Call => ({ name: 'canvas_pending_cut_cancel', args: { operationId } }),
  entryExists: (absolutePath: string): Call => ({ name: 'path_entry_exists', args: { absolutePath } }),
};

// The named mutations, each through db_execute_mutation.
export const mutations = {
  contextCreate: (a: { id: string; title: string; color: string; description: string }) =>
    mutation('context.create', { id: a.id, title: a.title, color: a.color, description: a.description }),
  contextUpdate: (id: string, patch: { title?: string; color?: string }) => mutation('context.update', { id, ...patch }),
  contextArchive: (id: string) => mutation('context.archive', { id }),
  contextUnarchive: (id: string) => mutation('context.unarchive', { id }),
  contextSwitch: (fromContextId: string, toContextId: string) => mutation('context.switchActive', { fromContextId, toContextId }),
  appStateSetActive: (id: string) => mutation('appState.setActive', { id }),
  noteCreate: (a: { id: string; contextId: string; positionX: number; positionY: number; scale?: number; content: string }) =>
    mutation('canvasNote.create', { id: a.id, contextId: a.contextId, positionX: a.positionX, positionY: a.positionY, scale: a.scale ?? 1, content: a.content }),
  appCreate: (a: { id: string; contextId: string; name: string; url: string; positionX: number; positionY: number; scale: number }) =>
    mutation('canvasApp.create', { id: a.id, contextId: a.contextId, name: a.name, url: a.url, positionX: a.positionX, positionY: a.positionY, scale: a.scale }),
  noteUpdate: (id: string, content: string) => mutation('canvasNote.update', { id, content }),
  noteRect: (id: string, p: { positionX: number; positionY: number }) =>
    mutation('canvasNote.updateRect', { id, positionX: p.positionX, positionY: p.positionY }),
  appRect: (id: string, p: { positionX: number; positionY: number }) =>
    mutation('canvasApp.updateRect', { id, positionX: p.positionX, positionY: p.positionY }),
  appScale: (id: string, scale: number) => mutation('canvasApp.updateRect', { id, scale }),
  noteScale: (id: string, scale: number) => mutation('canvasNote.updateRect', { id, scale }),
  stageUpsert: (id: string, v: { relative_x: number; relative_y: number; scale: number }) =>
    mutation('stage.upsert', { id, relativeX: v.relative_x, relativeY: v.relative_y, scale: v.scale }),
  groupUpdate: (a: { contextId: string; createGroups: { id: string; color: string }[]; deleteGroupIds: string[];
    members: { member: { kind: string; id: string }; expectedGroupId: string | null; groupId: string | null }[] }) =>
    mutation('canvasGroup.update', { contextId: a.contextId, createGroups: a.createGroups, deleteGroupIds: a.deleteGroupIds, members: a.members }),
  splitCreate: (a: { id: string; contextId: string; positionX: number; positionY: number; leftAppId: string; rightAppId: string }) =>
    mutation('canvasSplit.create', { id: a.id, contextId: a.contextId, positionX: a.positionX, positionY: a.positionY, leftAppId: a.leftAppId, rightAppId: a.rightAppId }),
  groupDissolve: (groupId: string) => mutation('canvasGroup.dissolve', { groupId }),
  splitDestroy: (contextId: string, splitId: string) => mutation('splitscreen.destroyRelation', { contextId, splitId }),
  appRemove: (id: string) => mutation('canvasApp.remove', { id }),
  fileCreate: (a: { id: string; contextId: string; filePath: string; name: string; isDirectory: boolean; positionX: number; positionY: number; scale: number }) =>
    mutation('canvasFile.create', { id: a.id, contextId: a.contextId, fileSource: 'context', filePath: a.filePath, name: a.name, isDirectory: a.isDirectory, positionX: a.positionX, positionY: a.positionY, scale: a.scale }),
  searchRecord: (id: string, contextId: string, query: string) => mutation('searchHistory.record', { id, contextId, query }),
  navigationUpsert: (contextId: string, osRootKind: RootKind, osPath: string) =>
    mutation('fileBrowser.navigationUpsert', { contextId, osRootKind, osPath, contextRootKind: 'context', contextPath: '', contextLinkId: null }),
  navigationReset: (contextId: string) => mutation('fileBrowser.navigationReset', { contextId }),
  linkCreate: (a: { id: string; contextId: string; targetRootKind: RootKind; targetPath: string; displayName: string }) =>
    mutation('fileBrowser.linkCreate', { id: a.id, contextId: a.contextId, targetRootKind: a.targetRootKind, targetPath: a.targetPath, displayName: a.displayName }),
  linkRename: (id: string, contextId: string, displayName: string) => mutation('fileBrowser.linkRename', { id, contextId, displayName }),
  linkRetarget: (id: string, contextId: string, targetRootKind: string, targetPath: string) =>
    mutation('fileBrowser.linkUpdateTarget', { id, contextId, targetRootKind, targetPath }),
  linkRemove: (id: string, contextId: string) => mutation('fileBrowser.linkRemove', { id, contextId }),
  trashRemove: (id: string, contextId: string, expectedState: unknown) => mutation('fileBrowser.trashRemove', { id, contextId, expectedState }),
  sortUpsert: (folderKey: string, column: SortColumn, direction: SortDirection) =>
    mutation('fileBrowser.sortPreferenceUpsert', { folderKey, column, direction }),
  sortRemove: (folderKey: string) => mutation('fileBrowser.sortPreferenceRemove', { folderKey }),
  statisticsConsentSet: (expectedOwnerId: string | null, granted: boolean) => mutation('statisticsConsent.set', { expectedOwnerId, granted }),
};

export const events = {
  poolSnapshot: 'db-pool-snapshot-event',
  poolChanges: 'db-pool-changes-event',
  projectionInvalidated: 'db-projection-invalidated-event',
  usageStatsInvalidated: 'canvas-app-usage-stats-invalidated-event',
  navState: 'nav-state-event',
  addressChange: 'address-change-event',
  endLoad: 'end-load-event',
  tabStreamState: 'tab-stream-state-event',
  authSessionChanged: 'auth-session-changed-event',
  authLoginFlow: 'auth-login-flow-event',
  syncStatus: 'sync-status-event',
  exitConfirmRequested: 'app-exit-confirm-requested',
  exitPrepareRequested: 'app-exit-prepare-requested',
  pendingCutChanged: 'canvas-pending-cut-changed-event',
  notificationPublished: 'notification-published-event',
  notificationUpdated: 'notification-updated-event',
  notificationRemoved: 'notification-removed-event',
  notificationsInvalidated: 'notifications-invalidated-event',
  notificationActivated: 'notification-activated-event',
  tabCursor: 'tab-cursor-event',
  openNewTab: 'open-new-tab-event',
  popupHeader: 'popup-header-event',
  externalProtocol: 'external-protocol-event',
  // file chooser
  fileDialog: 'browser-file-dialog-event',
  textSelectionAction: 'text-selection-action-event',
} as const;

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
} as const;
