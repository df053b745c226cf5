// Generated from the command and event tables by brindlecourt-bindgen: do not edit.
// Run scripts/bindgen to regenerate it.
//
// Import it as a module: import type { Commands, Events } from ".../bindings";
// Integers travel as JSON numbers: a u64 or usize is exact in a `number` only
// up to 2^53.

/** Any JSON value. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export declare const channelMessage: unique symbol;
/**
 * A channel argument: the "__CHANNEL__:<id>" text of a channel the page opened;
 * the native side sends it messages of type TSend. A plain string is not one.
 */
export type Channel<TSend> = `__CHANNEL__:${number}` & { readonly [channelMessage]: TSend };

/** Every typed command by name: its arguments under their keys, its answer and its error. */
export interface Commands {
  is_performance_overlay_enabled: {
    args: { [key: string]: never };
    ok: boolean;
    error: never;
  };
  analytics_capture: {
    args: {
      event: AnalyticsEvent;
    };
    ok: void;
    error: never;
  };
  /**
   * Окно мессенджера сообщает статус входа в Telegram: нативная сторона сама его не видит.
   */
  analytics_set_telegram_status: {
    args: {
      status: MessengerAuthStatus;
    };
    ok: void;
    error: never;
  };
  auth_cancel_login: {
    args: {
      input: AuthCancelLoginInput;
    };
    ok: AuthCommandOutput;
    error: never;
  };
  auth_get_session: {
    args: { [key: string]: never };
    ok: AuthCommandOutput;
    error: never;
  };
  auth_init: {
    args: { [key: string]: never };
    ok: AuthCommandOutput;
    error: string;
  };
  auth_logout: {
    args: { [key: string]: never };
    ok: AuthCommandOutput;
    error: string;
  };
  auth_refresh: {
    args: { [key: string]: never };
    ok: AuthCommandOutput;
    error: string;
  };
  auth_start_login: {
    args: { [key: string]: never };
    ok: AuthStartLoginOutput;
    error: string;
  };
  keychain_set_secret: {
    args: {
      key: string;
      secret: number[];
    };
    ok: null;
    error: string;
  };
  keychain_delete_secret: {
    args: {
      key: string;
    };
    ok: null;
    error: string;
  };
  agent_bridge_resolve: {
    args: {
      requestId: string;
      result: AgentBridgeCommandResult;
    };
    ok: null;
    error: Error;
  };
  db_execute_mutation: {
    args: {
      input: ExecuteMutationInput;
    };
    ok: null;
    error: string;
  };
  db_query_canvas_app_previews_by_context: {
    args: {
      input: CanvasAppPreviewsByContextInput;
    };
    ok: CanvasAppPreviewsByContextOutput;
    error: string;
  };
  db_query_global_search: {
    args: {
      input: DbGlobalSearchInput;
    };
    ok: DbGlobalSearchOutput;
    error: string;
  };
  db_query_file_browser_sort_preferences: {
    args: { [key: string]: never };
    ok: FileBrowserSortPreference[];
    error: string;
  };
  db_query_last_search_history_entries: {
    args: {
      contextId: string;
    };
    ok: SearchHistoryEntry[];
    error: string;
  };
  db_query_canvas_app_usage_stats: {
    args: {
      contextId: string;
    };
    ok: CanvasAppUsageStatsResult;
    error: string;
  };
  db_remove_cef_profile_with_cleanup: {
    args: {
      profileId: string;
    };
    ok: null;
    error: string;
  };
  db_remove_context_with_cef_cleanup: {
    args: {
      contextId: string;
    };
    ok: null;
    error: string;
  };
  db_subscribe_pool_changes: {
    args: {
      input: SubscribePoolChangesInput;
    };
    ok: SubscribePoolChangesOutput;
    error: string;
  };
  db_subscribe_pool_snapshot: {
    args: {
      input: SubscribePoolSnapshotInput;
    };
    ok: SubscribePoolSnapshotOutput;
    error: string;
  };
  get_db_embedded_status: {
    args: { [key: string]: never };
    ok: DbEmbeddedStatus;
    error: string;
  };
  probe_db_embedded: {
    args: { [key: string]: never };
    ok: DbEmbeddedProbe;
    error: string;
  };
  get_app_locale: {
    args: { [key: string]: never };
    ok: AppLocale;
    error: never;
  };
  /**
   * Читает текст и JSON канваса.
   */
  clipboard_read: {
    args: { [key: string]: never };
    ok: ClipboardPayload;
    error: Error;
  };
  clipboard_write: {
    args: {
      payload: ClipboardPayload;
    };
    ok: null;
    error: Error;
  };
  canvas_clipboard_write: {
    args: {
      args: CanvasClipboardWriteArgs;
    };
    ok: boolean;
    error: Error;
  };
  canvas_pending_cut_get: {
    args: { [key: string]: never };
    ok: CanvasPendingCutChangedEvent;
    error: Error;
  };
  canvas_clipboard_paste: {
    args: {
      args: CanvasClipboardPasteArgs;
    };
    ok: CanvasClipboardApplyOutcome;
    error: Error;
  };
  canvas_clipboard_read: {
    args: { [key: string]: never };
    ok: CanvasClipboardRead;
    error: Error;
  };
  canvas_pending_cut_cancel: {
    args: {
      operationId: string;
    };
    ok: null;
    error: Error;
  };
  get_keyboard_layout: {
    args: { [key: string]: never };
    ok: KeyboardLayout;
    error: Error;
  };
  get_modifier_state: {
    args: {
      key: ModifierKey;
    };
    ok: ModifierKeyState;
    error: never;
  };
  get_wifi_signal: {
    args: { [key: string]: never };
    ok: Network;
    error: Error;
  };
  connect_wifi: {
    args: {
      ssid: string;
      password?: string | null;
    };
    ok: WifiConnectionResult;
    error: Error;
  };
  disable_wifi: {
    args: { [key: string]: never };
    ok: WifiStatusResult;
    error: Error;
  };
  disconnect_wifi: {
    args: {
      ssid: string;
    };
    ok: WifiConnectionResult;
    error: Error;
  };
  enable_wifi: {
    args: { [key: string]: never };
    ok: WifiStatusResult;
    error: Error;
  };
  list_wifi: {
    args: { [key: string]: never };
    ok: ScannedWifiNetwork[];
    error: Error;
  };
  get_battery_status: {
    args: { [key: string]: never };
    ok: EnergySource;
    error: Error;
  };
  /**
   * Разрешения, которые стоит показать пользователю. Разрешения, о которых
   * пользователя ещё не спрашивали, пропускаются.
   */
  list_privacy_permissions: {
    args: { [key: string]: never };
    ok: PrivacyPermission[];
    error: never;
  };
  /**
   * Открывает раздел системных настроек. Принимает вид разрешения, а не URL,
   * чтобы через команду нельзя было открыть произвольную ссылку.
   */
  open_privacy_settings: {
    args: {
      kind: PrivacyPermissionKind;
    };
    ok: null;
    error: Error;
  };
  /**
   * Раздел настроек, в котором включается доступ к пути, если ОС запретила его
   * чтение (код 504). `null`, если такого раздела нет.
   */
  privacy_permission_for_path: {
    args: {
      path: string;
    };
    ok: PrivacyPermissionKind | null;
    error: never;
  };
  set_current_window_focus: {
    args: { [key: string]: never };
    ok: void;
    error: never;
  };
  set_current_webview_focus: {
    args: { [key: string]: never };
    ok: void;
    error: never;
  };
  set_window_focus: {
    args: {
      label: string;
    };
    ok: void;
    error: never;
  };
  create_tooltip: {
    args: {
      x: number;
      y: number;
      text: string;
      position?: TooltipPosition | null;
    };
    ok: Tooltip;
    error: Error;
  };
  delete_tooltip: {
    args: {
      tooltip: Tooltip;
    };
    ok: null;
    error: Error;
  };
  get_link_target: {
    args: {
      absolutePath: string;
    };
    ok: LinkTargetResult;
    error: Error;
  };
  get_icon_for_file: {
    args: {
      path: string;
    };
    ok: Icon[];
    error: Error;
  };
  get_icon_for_app: {
    args: {
      path: string;
    };
    ok: Icon[];
    error: Error;
  };
  get_app_for_path: {
    args: {
      path: string;
    };
    ok: string;
    error: Error;
  };
  search_file_browser: {
    args: {
      rootStr: string;
      searchString: string;
      maxDepth?: number | null; // exact only up to 2^53
      filter: string[];
    };
    ok: SearchEventData;
    error: Error;
  };
  stop_search_file_browser: {
    args: {
      rootStr: string;
      searchString: string;
    };
    ok: SearchEventData;
    error: Error;
  };
  /**
   * Создаёт вкладку в CEF-профиле `profile_id`. `context_id` — контекст, за
   * которым числятся вкладка и её загрузки; у служебных вкладок (мессенджер,
   * окно входа) его нет. false = вкладка уже существует (или идёт выход).
   */
  create_browser_tab: {
    args: {
      id: string;
      url: string;
      profileId: string;
      contextId?: string | null;
      rect: Rect;
      scrollPos: ScrollPoint;
      userAgent?: string | null;
      attachTo?: string | null;
      scripts?: TabScript[] | null;
      positionAnchor?: BrowserPositionAnchor | null;
    };
    ok: boolean;
    error: never;
  };
  /**
   * Сохраняет профиль контекста в БД и закрывает вкладки старого профиля.
   * Загрузки продолжаются в старом профиле; вкладки автоматически не открываются.
   */
  switch_context_cef_profile: {
    args: {
      contextId: string;
      cefProfileId: string;
    };
    ok: CloseBrowserTabResult[];
    error: string;
  };
  /**
   * Переводит контекст на CEF-профиль `profile_id`: закрывает его вкладки,
   * открытые в других профилях, и возвращает их скролл для персиста. Резолвится,
   * когда id закрытых вкладок освобождены и их можно пересоздать в новом
   * профиле. Повторный вызов безопасен; вкладки с активными загрузками
   * докачивают в фоне в старом профиле.
   */
  switch_context_profile: {
    args: {
      contextId: string;
      profileId: string;
    };
    ok: CloseBrowserTabResult[];
    error: never;
  };
  /**
   * Закрывает все вкладки контекста и возвращает их скролл для персиста.
   * Резолвится, когда id закрытых вкладок освобождены.
   */
  close_context_tabs: {
    args: {
      contextId: string;
    };
    ok: CloseBrowserTabResult[];
    error: never;
  };
  open_browser_tab: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  hide_browser_tab: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  close_browser_tab: {
    args: {
      id: string;
    };
    ok: ScrollPoint;
    error: Error;
  };
  close_browser_tabs: {
    args: {
      ids: string[];
    };
    ok: CloseBrowserTabResult[];
    error: Error;
  };
  /**
   * Прячет вкладки контекста при выходе из него, возвращая их скролл для
   * персиста (зеркало close_browser_tabs). Вкладки остаются живыми в LRU-кеше —
   * кто из них умрёт, решает лимит (suspension), поэтому недавние контексты
   * открываются мгновенно.
   */
  hide_browser_tabs: {
    args: {
      ids: string[];
    };
    ok: CloseBrowserTabResult[];
    error: Error;
  };
  get_tabs_in_memory: {
    args: { [key: string]: never };
    ok: string[];
    error: never;
  };
  /**
   * Один вызов обслуживает и адресную строку, и список поисковых подсказок.
   */
  format_browser_urls: {
    args: {
      urls: string[];
    };
    ok: (BrowserUrlPresentation | null)[] | null;
    error: never;
  };
  reload_page: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  go_back_page: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  go_forward_page: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  set_browser_rect: {
    args: {
      id: string;
      x: number;
      y: number;
      width: number;
      height: number;
      positionAnchor?: BrowserPositionAnchor | null;
    };
    ok: void;
    error: never;
  };
  stop_load_page: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  edit_browser_link: {
    args: {
      id: string;
      newUrl: string;
    };
    ok: void;
    error: never;
  };
  execute_browser_script: {
    args: {
      input: ScriptInputs;
    };
    ok: null;
    error: Error;
  };
  frontend_ready: {
    args: {
      startupSucceeded: boolean;
    };
    ok: void;
    error: never;
  };
  list_extensions: {
    args: { [key: string]: never };
    ok: ExtensionInfo[];
    error: never;
  };
  get_extension: {
    args: {
      id: string;
    };
    ok: ExtensionInfo | null;
    error: never;
  };
  set_extension_enabled: {
    args: {
      id: string;
      enabled: boolean;
    };
    ok: ExtensionOpStatus;
    error: never;
  };
  uninstall_extension: {
    args: {
      id: string;
    };
    ok: ExtensionOpStatus;
    error: never;
  };
  show_extension_popup: {
    args: {
      browserId: string;
      extId: string;
      x: number;
      y: number;
      width: number;
      height: number;
    };
    ok: number;
    error: never;
  };
  click_extension_action: {
    args: {
      browserId: string;
      extId: string;
      x: number;
      y: number;
      width: number;
      height: number;
    };
    ok: ExtensionActionResult;
    error: never;
  };
  get_extension_action_icon: {
    args: {
      browserId: string;
      extId: string;
    };
    ok: string | null;
    error: never;
  };
  get_extension_action_badge: {
    args: {
      browserId: string;
      extId: string;
    };
    ok: ExtensionActionBadge | null;
    error: never;
  };
  get_extension_action_context_menu: {
    args: {
      browserId: string;
      extId: string;
    };
    ok: ExtensionMenuItem[];
    error: never;
  };
  execute_extension_action_context_menu: {
    args: {
      browserId: string;
      extId: string;
      itemId: string;
    };
    ok: boolean;
    error: never;
  };
  close_extension_popup: {
    args: {
      browserId: string;
      extId: string;
    };
    ok: void;
    error: never;
  };
  close_all_extension_popups: {
    args: {
      browserId: string;
    };
    ok: void;
    error: never;
  };
  list_site_permissions: {
    args: {
      id: string;
    };
    ok: SitePermission[];
    error: never;
  };
  set_site_permission: {
    args: {
      id: string;
      key: string;
      value: SitePermissionValue;
    };
    ok: boolean;
    error: never;
  };
  reset_site_permissions: {
    args: {
      id: string;
    };
    ok: boolean;
    error: never;
  };
  /**
   * Скачивает url в фоне: куки берутся из CEF-профиля `profile_id`, файл
   * ложится в папку загрузок контекста `context_id`.
   */
  new_download: {
    args: {
      url: string;
      contextId: string;
      profileId: string;
    };
    ok: void;
    error: never;
  };
  stop_download: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  pause_download: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  resume_download: {
    args: {
      id: string;
    };
    ok: void;
    error: never;
  };
  cancel_all_downloads: {
    args: { [key: string]: never };
    ok: number; // exact only up to 2^53
    error: never;
  };
  has_active_downloads: {
    args: { [key: string]: never };
    ok: boolean;
    error: never;
  };
  get_all_passwords: {
    args: { [key: string]: never };
    ok: PasswordEntryData[];
    error: Error;
  };
  add_password_entry: {
    args: {
      url: string;
      username: string;
      password: string;
      note: string;
    };
    ok: PasswordOperationResult;
    error: never;
  };
  update_password_entry: {
    args: {
      url: string;
      username: string;
      password: string;
      note: string;
    };
    ok: PasswordOperationResult;
    error: never;
  };
  remove_password_entry: {
    args: {
      url: string;
      username: string;
    };
    ok: PasswordOperationResult;
    error: never;
  };
  /**
   * Конфликты приходят событием `PasswordImportConflictsEvent`, ответ на них — `resolve_password_import_conflicts`.
   * None — файл не выбран: диалог закрыли или он не открылся, компонент диалога их не различает.
   * Итог импорта, кроме отмены, уходит уведомлением.
   */
  pick_and_import_passwords_csv: {
    args: { [key: string]: never };
    ok: EventPasswordImportComplete | null;
    error: Error;
  };
  resolve_password_import_conflicts: {
    args: {
      action: ImportConflictAction;
      indices?: number[] | null;
    };
    ok: boolean;
    error: never;
  };
  reboot: {
    args: { [key: string]: never };
    ok: null;
    error: Error;
  };
  shutdown: {
    args: { [key: string]: never };
    ok: null;
    error: Error;
  };
  /**
   * Перевести систему в спящий режим.
   *
   * - `hibernate = false` — обычный "сон" (Suspend).
   * - `hibernate = true` — гибернация (Hibernate).
   */
  sleep: {
    args: {
      hibernate: boolean;
    };
    ok: null;
    error: Error;
  };
  set_display_mode: {
    args: {
      mode: AppDisplayMode;
    };
    ok: void;
    error: never;
  };
  list_notifications: {
    args: { [key: string]: never };
    ok: NotificationEnvelope[];
    error: never;
  };
  dismiss_notifications: {
    args: {
      ids: string[];
    };
    ok: void;
    error: never;
  };
  /**
   * Маршрут, которым приложение подняли с нуля. Отдаётся один раз — фронт зовёт его, когда
   * готов навигировать, а не когда смонтировался
   */
  take_launch_notification_route: {
    args: { [key: string]: never };
    ok: NotificationRoute | null;
    error: never;
  };
  set_notification_templates: {
    args: {
      templates: NotificationTemplates;
    };
    ok: void;
    error: never;
  };
  get_audio_state_command: {
    args: { [key: string]: never };
    ok: AudioState;
    error: Error;
  };
  set_volume_command: {
    args: {
      volumePercent: number;
    };
    ok: null;
    error: Error;
  };
  set_mute_command: {
    args: {
      mute: boolean;
    };
    ok: null;
    error: Error;
  };
  disable_window_transitions: {
    args: {
      label: string;
    };
    ok: void;
    error: never;
  };
  /**
   * Поднимает окно и переутверждает слои привязок. Поверх чужих приложений
   * ничего не висит: обе ОС держат окна на обычном уровне (macOS normal-level,
   * Windows — veto-схема без TOPMOST, см. plugins/window/zorder).
   */
  raise_window_level: {
    args: {
      label: string;
    };
    ok: void;
    error: never;
  };
  /**
   * Разворачивает main и делает его активным.
   * - Windows: при отказе - повтор после закрытия миниатюры панели задач
   * - macOS и Linux: штатная активация окна
   */
  reveal_main_window: {
    args: { [key: string]: never };
    ok: void;
    error: never;
  };
  /**
   * Показывает окно, не отдавая ему фокус
   */
  show_window_without_focus: {
    args: {
      label: string;
    };
    ok: void;
    error: never;
  };
  /**
   * Привязывает окно `label` к окну-родителю `parent_label`.
   * `layer` — логический z-order слой среди child-окон одного parent.
   */
  attach_window_to_parent: {
    args: {
      label: string;
      parentLabel: string;
      layer: number;
    };
    ok: void;
    error: never;
  };
  detach_window_from_parent: {
    args: {
      label: string;
    };
    ok: void;
    error: never;
  };
  /**
   * Parent-relative logical bounds + native attach + non-activating show are
   * applied in one main-thread turn. Any failure leaves the child concealed.
   */
  present_attached_window: {
    args: {
      label: string;
      parentLabel: string;
      layer: number;
      bounds: AttachedWindowBounds;
    };
    ok: null;
    error: string;
  };
  conceal_attached_window: {
    args: {
      label: string;
    };
    ok: null;
    error: string;
  };
  /**
   * Получить label активного окна:
   * - Окно считается активным, если активная принадлежащая ему CEF-вкладка.
   * - Получаем ничто, если приложение не активно
   */
  get_active_window_label: {
    args: { [key: string]: never };
    ok: string | null;
    error: string;
  };
  fold_main_window: {
    args: { [key: string]: never };
    ok: null;
    error: Error;
  };
  set_mute_browser: {
    args: {
      id: string;
      mute: boolean;
    };
    ok: void;
    error: never;
  };
  is_mute: {
    args: {
      id: string;
    };
    ok: boolean;
    error: Error;
  };
  get_disks: {
    args: { [key: string]: never };
    ok: DiskList;
    error: Error;
  };
  get_browser_link: {
    args: {
      id: string;
    };
    ok: string | null;
    error: never;
  };
  get_files_metadata: {
    args: {
      folderPath: string;
    };
    ok: FilesMetadata;
    error: Error;
  };
  get_folder_size: {
    args: {
      absolutePath: string;
    };
    ok: number; // exact only up to 2^53
    error: Error;
  };
  list_tree_children: {
    args: {
      folderPath: string;
      limit?: number | null; // exact only up to 2^53
    };
    ok: TreeFolderMetadata[];
    error: Error;
  };
  path_entry_exists: {
    args: {
      absolutePath: string;
    };
    ok: boolean;
    error: Error;
  };
  start_copy_job: {
    args: {
      request: CopyJobRequest;
      onUpdate: Channel<CopyJobUpdate>;
    };
    ok: string;
    error: string;
  };
  cancel_copy_job: {
    args: {
      jobId: string;
    };
    ok: boolean;
    error: never;
  };
  replace_move_path: {
    args: {
      request: ReplaceMovePathRequest;
    };
    ok: ReplaceMovePathResult;
    error: never;
  };
  get_update_state: {
    args: { [key: string]: never };
    ok: AppUpdateState;
    error: UpdateError;
  };
  check_update: {
    args: { [key: string]: never };
    ok: null;
    error: UpdateError;
  };
  download_update: {
    args: { [key: string]: never };
    ok: null;
    error: UpdateError;
  };
  cancel_update_download: {
    args: { [key: string]: never };
    ok: null;
    error: UpdateError;
  };
  apply_update_and_restart: {
    args: { [key: string]: never };
    ok: null;
    error: UpdateError;
  };
  confirm_update_reboot: {
    args: { [key: string]: never };
    ok: null;
    error: UpdateError;
  };
  /**
   * `true`, если подключ LocalDumps есть и `DumpFolder` указывает в наш каталог.
   */
  get_crash_dumps_enabled: {
    args: { [key: string]: never };
    ok: boolean;
    error: never;
  };
  /**
   * Создаёт или удаляет подключ LocalDumps; возвращает состояние, перечитанное из реестра.
   *
   * Отказ в окне UAC — не ошибка: возвращается прежнее состояние.
   */
  set_crash_dumps_enabled: {
    args: {
      enabled: boolean;
    };
    ok: boolean;
    error: CrashDumpsError;
  };
  request_app_exit: {
    args: {
      confirm: boolean;
      exitCode?: number | null;
    };
    ok: void;
    error: never;
  };
  confirm_app_exit: {
    args: {
      confirmed: boolean;
    };
    ok: void;
    error: never;
  };
  confirm_app_exit_prepared: {
    args: {
      requestId: number; // exact only up to 2^53
      succeeded: boolean;
    };
    ok: void;
    error: never;
  };
  sync_active_context: {
    args: {
      transition: ActiveContextTransition;
    };
    ok: void;
    error: never;
  };
  /**
   * Запрещает новые sync-job контекста и ждёт завершения текущей перед удалением файлов.
   */
  retire_context_file_sync: {
    args: {
      contextId: string;
    };
    ok: null;
    error: string;
  };
  agent_ask: {
    args: {
      prompt: string;
    };
    ok: string;
    error: Error;
  };
  agent_ask_for_chat: {
    args: {
      agentId: string;
      chatId: string;
      prompt: string;
      history: AgentChatHistoryMessage[];
      attachments: string[];
    };
    ok: string;
    error: Error;
  };
  agent_list_provider_models: {
    args: {
      agentId: string;
    };
    ok: AgentProviderModel[];
    error: Error;
  };
  /**
   * Открывает системный диалог выбора файлов и возвращает непрозрачные id, чтобы сами пути
   * не попадали во фронтенд. Звать может только окно `agent`. Это не полная изоляция команды
   * по доступу (оболочка не ограничивает собственные команды приложения своими таблицами
   * возможностей), а дополнительная защита поверх главной гарантии: путь не идёт дальше,
   * пока не предъявлен действительный id.
   */
  agent_pick_attachments: {
    args: { [key: string]: never };
    ok: AgentAttachmentPick[];
    error: Error;
  };
  /**
   * Регистрирует пути, уже выбранные пользователем в файловом браузере или на
   * холсте ("Спросить у ИИ" по selection/группе), тем же способом, что и
   * системный диалог: сами пути остаются на бэкенде, наружу уходят только
   * непрозрачные id. Расширяет доверенную границу с "только OS-диалог" до "любой
   * путь, который первым делом показал пользователю сам файловый браузер или
   * холст" — риск тот же, что и раньше (испорченный/скомпрометированный фронтенд
   * теоретически может передать произвольную строку), но не выше: тем же самым
   * риском уже была OS-диалоговая ветка, а здесь путь как минимум должен вести к
   * реально существующему файлу. Доступно только окну `main` — там живут и
   * файловый браузер (через relay-событие), и холст.
   *
   * Регистрируем сразу под `AGENT_WINDOW_LABEL`, а не под вызвавшим окном:
   * `resolve()` проверяет window_label вызывающего на момент отправки чата, а
   * отправка всегда происходит из окна агента, а не из окна, где путь был выбран.
   */
  agent_register_attachment_paths: {
    args: {
      paths: string[];
    };
    ok: AgentAttachmentPick[];
    error: Error;
  };
  // Added since the catalogue, after it in number order.
  start_browser_tab_stream: {
    args: {
      id: string;
      devicePixelRatio?: JsonValue | null;
    };
    ok: string;
    error: Error;
  };
  stop_browser_tab_stream: {
    args: {
      id: string;
    };
    ok: null;
    error: Error;
  };
  send_browser_tab_input: {
    args: {
      id: string;
      event: JsonValue;
    };
    ok: string;
    error: Error;
  };
  get_context_folder: {
    args: {
      contextId: string;
    };
    ok: JsonValue;
    error: Error;
  };
  get_sync_status: {
    args: { [key: string]: never };
    ok: JsonValue;
    error: never;
  };
}

/**
 * What a call of K can be refused with: its declared error, or a text (an
 * argument that cannot be read), or where K declares no error an `Error`
 * (an internal failure, or a command not available in this build).
 */
export type Rejection<K extends keyof Commands> =
  [Commands[K]["error"]] extends [never] ? Error | string : Commands[K]["error"] | string;

/** Every typed event by name, in registration order, with its payload. */
export interface Events {
  "audio-event": AudioEvent;
  "battery-change-event": BatteryChangeEvent;
  "canvas-pending-cut-changed-event": CanvasPendingCutChangedEvent;
  "lang-change-event": LangChangeEvent;
  "network-change-event": NetworkChangeEvent;
  "search-progress-event": SearchProgressEvent;
  "browser-loading-event": BrowserLoadingEvent;
  "browser-title-event": BrowserTitleEvent;
  "open-tab-browser-event": OpenTabBrowserEvent;
  "open-new-tab-event": OpenNewTabEvent;
  "external-protocol-event": ExternalProtocolEvent;
  "download-only-tab-event": DownloadOnlyTabEvent;
  "browser-file-dialog-event": BrowserFileDialogEvent;
  "close-tab-event": CloseTabEvent;
  "context-cef-tabs-closed-event": ContextCefTabsClosedEvent;
  "activate-tab-event": ActivateTabEvent;
  "nav-state-event": NavStateEvent;
  "address-change-event": AddressChangeEvent;
  "favicon-event": FaviconEvent;
  "popup-header-event": PopupHeaderEvent;
  "error-loading-event": ErrorLoadingEvent;
  "end-load-event": EndLoadEvent;
  "screenshot-event": ScreenshotEvent;
  "download-status": DownloadStatus;
  "browser-audio-state": BrowserAudioState;
  "fold-window-event": FoldWindowEvent;
  "unfold-window-event": UnfoldWindowEvent;
  "main-window-fullscreen-changed-event": MainWindowFullscreenChangedEvent;
  "disk-change-event": DiskChangeEvent;
  "suspend-tab-event": SuspendTabEvent;
  "tab-in-memory-event": TabInMemoryEvent;
  "frame-presented-event": FramePresentedEvent;
  "text-selection-action-event": TextSelectionActionEvent;
  "notification-published-event": NotificationPublishedEvent;
  "notification-removed-event": NotificationRemovedEvent;
  "notification-activated-event": NotificationActivatedEvent;
  "auth-login-flow-event": AuthLoginFlowEvent;
  "auth-session-changed-event": AuthSessionChangedEvent;
  "canvas-app-usage-stats-invalidated-event": CanvasAppUsageStatsInvalidatedEvent;
  "db-pool-changes-event": DbPoolChangesEvent;
  "db-pool-snapshot-event": DbPoolSnapshotEvent;
  "db-projection-invalidated-event": DbProjectionInvalidatedEvent;
  "notification-updated-event": NotificationUpdatedEvent;
  "notifications-invalidated-event": NotificationsInvalidatedEvent;
  "time-zone-change-event": TimeZoneChangeEvent;
  "password-added-event": PasswordAddedEvent;
  "password-changed-event": PasswordChangedEvent;
  "password-removed-event": PasswordRemovedEvent;
  "password-import-conflicts-event": PasswordImportConflictsEvent;
  "password-import-complete-event": PasswordImportCompleteEvent;
  "app-exit-prepare-requested": AppExitPrepareRequested;
  "app-exit-confirm-requested": AppExitConfirmRequested;
  "extension-installed-event": ExtensionInstalledEvent;
  "extension-uninstalled-event": ExtensionUninstalledEvent;
  "extension-enabled-event": ExtensionEnabledEvent;
  "extension-disabled-event": ExtensionDisabledEvent;
  "extension-load-error-event": ExtensionLoadErrorEvent;
  "extension-popup-closed-event": ExtensionPopupClosedEvent;
  "extension-action-updated-event": ExtensionActionUpdatedEvent;
  "global-shortcut-triggered-event": GlobalShortcutTriggeredEvent;
  "agent-operation-request-event": AgentOperationRequestEvent;
  "agent-operation-timeout-event": AgentOperationTimeoutEvent;
  "agent-tool-progress-event": AgentToolProgressEvent;
  "native-app-state-changed-event": NativeAppStateChangedEvent;
  "native-window-added-event": NativeWindowAddedEvent;
  "native-window-updated-event": NativeWindowUpdatedEvent;
  "native-window-removed-event": NativeWindowRemovedEvent;
  "native-operation-failed-event": NativeOperationFailedEvent;
  "window-activity-changed-event": WindowActivityChangedEvent;
  "tab-stream-state-event": TabStreamStateEvent;
  "sync-status-event": SyncStatusEvent;
  "tab-cursor-event": TabCursorEvent;
}

/** Not built in this version yet: any value. */
export type AnalyticsEvent = unknown;

/** Not built in this version yet: any value. */
export type MessengerAuthStatus = unknown;

/** Not built in this version yet: any value. */
export type AuthCancelLoginInput = unknown;

/** Not built in this version yet: any value. */
export type AuthCommandOutput = unknown;

/** Not built in this version yet: any value. */
export type AuthStartLoginOutput = unknown;

/** Not built in this version yet: any value. */
export type AgentBridgeCommandResult = unknown;

export interface Error {
  code: number;
  message: string;
}

/** Not built in this version yet: any value. */
export type ExecuteMutationInput = unknown;

/** Not built in this version yet: any value. */
export type CanvasAppPreviewsByContextInput = unknown;

/** Not built in this version yet: any value. */
export type CanvasAppPreviewsByContextOutput = unknown;

/** Not built in this version yet: any value. */
export type DbGlobalSearchInput = unknown;

/** Not built in this version yet: any value. */
export type DbGlobalSearchOutput = unknown;

/** Not built in this version yet: any value. */
export type FileBrowserSortPreference = unknown;

/** Not built in this version yet: any value. */
export type SearchHistoryEntry = unknown;

/** Not built in this version yet: any value. */
export type CanvasAppUsageStatsResult = unknown;

/** Not built in this version yet: any value. */
export type SubscribePoolChangesInput = unknown;

/** Not built in this version yet: any value. */
export type SubscribePoolChangesOutput = unknown;

/** Not built in this version yet: any value. */
export type SubscribePoolSnapshotInput = unknown;

/** Not built in this version yet: any value. */
export type SubscribePoolSnapshotOutput = unknown;

/** Not built in this version yet: any value. */
export type DbEmbeddedStatus = unknown;

/** Not built in this version yet: any value. */
export type DbEmbeddedProbe = unknown;

export type AppLocale = "en" | "ru";

/** Not built in this version yet: any value. */
export type ClipboardPayload = unknown;

/** Not built in this version yet: any value. */
export type CanvasClipboardWriteArgs = unknown;

/** Not built in this version yet: any value. */
export type CanvasPendingCutChangedEvent = unknown;

/** Not built in this version yet: any value. */
export type CanvasClipboardPasteArgs = unknown;

/** Not built in this version yet: any value. */
export type CanvasClipboardApplyOutcome = unknown;

/** Not built in this version yet: any value. */
export type CanvasClipboardRead = unknown;

export interface KeyboardLayout {
  language: string;
}

export type ModifierKey = "control" | "meta" | "shift" | "alt";

export type ModifierKeyState = "pressed" | "released" | "unknown";

export type NetworkType = "wifi" | "ethernet";

export interface Network {
  networkType: NetworkType | null;
  signal: number | null;
  isNetworkAvailable: boolean;
  wifiEnabled: boolean | null;
}

export interface WifiConnectionResult {
  ssid: string;
}

export interface WifiStatusResult {
  enabled: boolean;
}

export interface ScannedWifiNetwork {
  name: string;
  password: boolean;
  signal: number;
}

export type EnergySource =
  | { type: "battery"; percent: number; isCharging: boolean }
  | { type: "cable" };

export type PrivacyPermissionKind =
  | "camera"
  | "microphone"
  | "location"
  | "bluetooth"
  | "photos"
  | "filesAndFolders"
  | "localNetwork"
  | "mediaLibrary"
  | "fullDiskAccess";

export type PrivacyPermissionStatus =
  | "authorized"
  | "denied"
  | "restricted"
  | "serviceDisabled"
  | "unknown";

export interface PrivacyPermission {
  kind: PrivacyPermissionKind;
  status: PrivacyPermissionStatus;
}

export type TooltipPosition = "top" | "bottom" | "left" | "right" | "cursor";

export interface Tooltip {
  id: number;
}

/** Not built in this version yet: any value. */
export type LinkTargetResult = unknown;

export interface Icon {
  path: string;
  width: number;
  height: number;
}

export type SearchEventData =
  | { type: "started"; data: { root_path: string; query: string } }
  | { type: "filename"; data: { path: string; system_type: string | null; root_path: string; query: string } }
  | { type: "dirname"; data: { path: string; system_type: string | null; root_path: string; query: string } }
  | { type: "content"; data: { path: string; system_type: string | null; snippets: string[]; root_path: string; query: string } }
  | { type: "finished"; data: { root_path: string; query: string } }
  | { type: "cancelled"; data: { root_path: string; query: string } }
  | { type: "error"; data: { message: string; root_path: string; query: string } };

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ScrollPoint {
  x: number;
  y: number;
}

/** Not built in this version yet: any value. */
export type TabScript = unknown;

/** Not built in this version yet: any value. */
export type BrowserPositionAnchor = unknown;

export type CloseBrowserTabStatus = "closed" | "missing";

export interface CloseBrowserTabResult {
  id: string;
  status: CloseBrowserTabStatus;
  scrollPoint: ScrollPoint | null;
}

/** Not built in this version yet: any value. */
export type BrowserUrlPresentation = unknown;

/** Not built in this version yet: any value. */
export type ScriptInputs = unknown;

/** Not built in this version yet: any value. */
export type ExtensionInfo = unknown;

/** Not built in this version yet: any value. */
export type ExtensionOpStatus = unknown;

/** Not built in this version yet: any value. */
export type ExtensionActionResult = unknown;

/** Not built in this version yet: any value. */
export type ExtensionActionBadge = unknown;

/** Not built in this version yet: any value. */
export type ExtensionMenuItem = unknown;

/** Not built in this version yet: any value. */
export type SitePermission = unknown;

/** Not built in this version yet: any value. */
export type SitePermissionValue = unknown;

/** Not built in this version yet: any value. */
export type PasswordEntryData = unknown;

/** Not built in this version yet: any value. */
export type PasswordOperationResult = unknown;

/** Not built in this version yet: any value. */
export type EventPasswordImportComplete = unknown;

/** Not built in this version yet: any value. */
export type ImportConflictAction = unknown;

/** Not built in this version yet: any value. */
export type AppDisplayMode = unknown;

/** Not built in this version yet: any value. */
export type NotificationEnvelope = unknown;

/** Not built in this version yet: any value. */
export type NotificationRoute = unknown;

/** Not built in this version yet: any value. */
export type NotificationTemplates = unknown;

export interface AudioState {
  volume_percent: number;
  is_muted: boolean;
}

/** Not built in this version yet: any value. */
export type AttachedWindowBounds = unknown;

export interface Disk {
  mount_path: string;
  name: string;
  is_removable: boolean;
}

export interface DiskList {
  disks: Disk[];
}

export interface FileMetadata {
  name: string;
  systemType: string | null;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  isHidden: boolean;
  birthtime: number | null; // exact only up to 2^53
  modifiedTime: number | null; // exact only up to 2^53
  size: number | null; // exact only up to 2^53
}

export interface FilesMetadata {
  files: FileMetadata[];
}

export interface TreeFolderMetadata {
  name: string;
}

/** Not built in this version yet: any value. */
export type CopyJobRequest = unknown;

/** Not built in this version yet: any value. */
export type CopyJobUpdate = unknown;

/** Not built in this version yet: any value. */
export type ReplaceMovePathRequest = unknown;

/** Not built in this version yet: any value. */
export type ReplaceMovePathResult = unknown;

/** Not built in this version yet: any value. */
export type AppUpdateState = unknown;

/** Not built in this version yet: any value. */
export type UpdateError = unknown;

/** Not built in this version yet: any value. */
export type CrashDumpsError = unknown;

/** Not built in this version yet: any value. */
export type ActiveContextTransition = unknown;

/** Not built in this version yet: any value. */
export type AgentChatHistoryMessage = unknown;

/** Not built in this version yet: any value. */
export type AgentProviderModel = unknown;

/** Not built in this version yet: any value. */
export type AgentAttachmentPick = unknown;

/** Not built in this version yet: any value. */
export type AudioEvent = unknown;

/** Not built in this version yet: any value. */
export type BatteryChangeEvent = unknown;

/** Not built in this version yet: any value. */
export type LangChangeEvent = unknown;

/** Not built in this version yet: any value. */
export type NetworkChangeEvent = unknown;

/** Not built in this version yet: any value. */
export type SearchProgressEvent = unknown;

/** Not built in this version yet: any value. */
export type BrowserLoadingEvent = unknown;

/** Not built in this version yet: any value. */
export type BrowserTitleEvent = unknown;

/** Not built in this version yet: any value. */
export type OpenTabBrowserEvent = unknown;

/** Not built in this version yet: any value. */
export type OpenNewTabEvent = unknown;

/** Not built in this version yet: any value. */
export type ExternalProtocolEvent = unknown;

/** Not built in this version yet: any value. */
export type DownloadOnlyTabEvent = unknown;

/** Not built in this version yet: any value. */
export type BrowserFileDialogEvent = unknown;

/** Not built in this version yet: any value. */
export type CloseTabEvent = unknown;

/** Not built in this version yet: any value. */
export type ContextCefTabsClosedEvent = unknown;

/** Not built in this version yet: any value. */
export type ActivateTabEvent = unknown;

/** Not built in this version yet: any value. */
export type NavStateEvent = unknown;

/** Not built in this version yet: any value. */
export type AddressChangeEvent = unknown;

/** Not built in this version yet: any value. */
export type FaviconEvent = unknown;

/** Not built in this version yet: any value. */
export type PopupHeaderEvent = unknown;

/** Not built in this version yet: any value. */
export type ErrorLoadingEvent = unknown;

/** Not built in this version yet: any value. */
export type EndLoadEvent = unknown;

/** Not built in this version yet: any value. */
export type ScreenshotEvent = unknown;

/** Not built in this version yet: any value. */
export type DownloadStatus = unknown;

/** Not built in this version yet: any value. */
export type BrowserAudioState = unknown;

/** Not built in this version yet: any value. */
export type FoldWindowEvent = unknown;

/** Not built in this version yet: any value. */
export type UnfoldWindowEvent = unknown;

/** Not built in this version yet: any value. */
export type MainWindowFullscreenChangedEvent = unknown;

/** Not built in this version yet: any value. */
export type DiskChangeEvent = unknown;

/** Not built in this version yet: any value. */
export type SuspendTabEvent = unknown;

/** Not built in this version yet: any value. */
export type TabInMemoryEvent = unknown;

/** Not built in this version yet: any value. */
export type FramePresentedEvent = unknown;

/** Not built in this version yet: any value. */
export type TextSelectionActionEvent = unknown;

/** Not built in this version yet: any value. */
export type NotificationPublishedEvent = unknown;

/** Not built in this version yet: any value. */
export type NotificationRemovedEvent = unknown;

/** Not built in this version yet: any value. */
export type NotificationActivatedEvent = unknown;

/** Not built in this version yet: any value. */
export type AuthLoginFlowEvent = unknown;

/** Not built in this version yet: any value. */
export type AuthSessionChangedEvent = unknown;

/** Not built in this version yet: any value. */
export type CanvasAppUsageStatsInvalidatedEvent = unknown;

/** Not built in this version yet: any value. */
export type DbPoolChangesEvent = unknown;

/** Not built in this version yet: any value. */
export type DbPoolSnapshotEvent = unknown;

/** Not built in this version yet: any value. */
export type DbProjectionInvalidatedEvent = unknown;

/** Not built in this version yet: any value. */
export type NotificationUpdatedEvent = unknown;

/** Not built in this version yet: any value. */
export type NotificationsInvalidatedEvent = unknown;

/** Not built in this version yet: any value. */
export type TimeZoneChangeEvent = unknown;

/** Not built in this version yet: any value. */
export type PasswordAddedEvent = unknown;

/** Not built in this version yet: any value. */
export type PasswordChangedEvent = unknown;

/** Not built in this version yet: any value. */
export type PasswordRemovedEvent = unknown;

/** Not built in this version yet: any value. */
export type PasswordImportConflictsEvent = unknown;

/** Not built in this version yet: any value. */
export type PasswordImportCompleteEvent = unknown;

/** Not built in this version yet: any value. */
export type AppExitPrepareRequested = unknown;

/** Not built in this version yet: any value. */
export type AppExitConfirmRequested = unknown;

/** Not built in this version yet: any value. */
export type ExtensionInstalledEvent = unknown;

/** Not built in this version yet: any value. */
export type ExtensionUninstalledEvent = unknown;

/** Not built in this version yet: any value. */
export type ExtensionEnabledEvent = unknown;

/** Not built in this version yet: any value. */
export type ExtensionDisabledEvent = unknown;

/** Not built in this version yet: any value. */
export type ExtensionLoadErrorEvent = unknown;

/** Not built in this version yet: any value. */
export type ExtensionPopupClosedEvent = unknown;

/** Not built in this version yet: any value. */
export type ExtensionActionUpdatedEvent = unknown;

/** Not built in this version yet: any value. */
export type GlobalShortcutTriggeredEvent = unknown;

/** Not built in this version yet: any value. */
export type AgentOperationRequestEvent = unknown;

/** Not built in this version yet: any value. */
export type AgentOperationTimeoutEvent = unknown;

/** Not built in this version yet: any value. */
export type AgentToolProgressEvent = unknown;

/** Not built in this version yet: any value. */
export type NativeAppStateChangedEvent = unknown;

/** Not built in this version yet: any value. */
export type NativeWindowAddedEvent = unknown;

/** Not built in this version yet: any value. */
export type NativeWindowUpdatedEvent = unknown;

/** Not built in this version yet: any value. */
export type NativeWindowRemovedEvent = unknown;

/** Not built in this version yet: any value. */
export type NativeOperationFailedEvent = unknown;

/** Not built in this version yet: any value. */
export type WindowActivityChangedEvent = unknown;

/** Not built in this version yet: any value. */
export type TabStreamStateEvent = unknown;

/** Not built in this version yet: any value. */
export type SyncStatusEvent = unknown;

/** Not built in this version yet: any value. */
export type TabCursorEvent = unknown;
