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
      activated?: boolean | null;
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
      takeOver?: boolean | null;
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
    ok: SyncStatus;
    error: never;
  };
  convert_office_to_pdf: {
    args: {
      data: string;
      extension: string;
    };
    ok: string;
    error: Error;
  };
  get_panel_address: {
    args: {
      label: string;
    };
    ok: string;
    error: string;
  };
  get_dropped_file_paths: {
    args: {
      key: string;
    };
    ok: string[];
    error: string;
  };
  answer_permission_prompt: {
    args: {
      id: string;
      promptId: string;
      answer: string;
    };
    ok: boolean;
    error: never;
  };
  open_browser_tab_menu: {
    args: {
      id: string;
      x: number;
      y: number;
    };
    ok: JsonValue;
    error: Error;
  };
  choose_browser_tab_menu: {
    args: {
      id: string;
      commandId?: number | null;
    };
    ok: JsonValue;
    error: Error;
  };
  pick_and_add_extension: {
    args: {
      profileId: string;
      source: string;
    };
    ok: string | null;
    error: string;
  };
  list_folder_entries: {
    args: {
      folderPath: string;
      nameRanks?: number[] | null;
      descending?: boolean | null;
      inOrder?: boolean | null;
      first?: number | null; // exact only up to 2^53
    };
    ok: JsonValue;
    error: Error;
  };
  answer_password_offer: {
    args: {
      id: string;
      offerId: string;
      answer: string;
    };
    ok: boolean;
    error: never;
  };
  fill_saved_password: {
    args: {
      id: string;
      formId: string;
      username: string;
    };
    ok: boolean;
    error: never;
  };
  get_named_files_metadata: {
    args: {
      folderPath: string;
      names: string[];
    };
    ok: JsonValue;
    error: Error;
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
  "browser-permission-prompt-event": BrowserPermissionPromptEvent;
  "tab-popup-event": TabPopupEvent;
  "profile-browser-restart-event": ProfileBrowserRestartEvent;
  "external-protocol-failed-event": ExternalProtocolFailedEvent;
  "browser-password-offer-event": BrowserPasswordOfferEvent;
  "browser-password-picker-event": BrowserPasswordPickerEvent;
}

export type ShellSessionEndReason = "minimized" | "closed";

export type ContextKind = "local" | "shared";

export type ContextExitReason = "switched" | "home" | "removed" | "minimized" | "app_exit";

export type CanvasEntityKind = "app" | "file" | "note" | "split";

export type MessengerKind = "telegram" | "external";

export type MessengerContactSource = "chat_list" | "link";

export type ChatOpenSource = "chat_list" | "notification" | "search";

export type TutorialScenarioFinishKind = "done" | "skipped" | "reset" | "silent";

export type TutorialStepFinishKind =
  | "button"
  | "action"
  | "skipped"
  | "passed"
  | "reset"
  | "silent"
  | "dismissed";

export type TutorialStepBypassKind = "ahead" | "behind_milestone" | "unseen" | "silent";

export type TutorialToggleSource = "dialog" | "settings" | "reset";

export type Surface = "messenger" | "file_browser" | "downloads" | "agent";

export type SurfaceSource =
  | "dock"
  | "canvas"
  | "notification"
  | "context_menu"
  | "search"
  | "downloads"
  | "downloads_finished";

export type FileOpenKind = "canvas" | "system_app";

export type FileBrowserFolder = "downloads" | "trash";

export type SearchPlace = "home" | "context" | "split";

export type ContextSearchResultKind =
  | "query"
  | "url"
  | "canvas_app"
  | "canvas_split"
  | "canvas_note"
  | "messenger_chat"
  | "site_preset"
  | "tool"
  | "query_history";

export type MainSearchTarget = "context" | "entity";

export type MainSearchFocusKind = "canvas_app" | "canvas_split" | "canvas_note" | "messenger_chat";

export type AnalyticsNotificationKind =
  | "messenger"
  | "cef"
  | "os"
  | "agent_reply"
  | "agent_request"
  | "app_update"
  | "passwords_import";

export type NotificationShownSurface = "os" | "app_toast";

export type NotificationClickTarget =
  | "chat"
  | "site"
  | "agent_chat"
  | "app_update"
  | "passwords_list";

export type WindowMode = "fullscreen" | "windowed";

export type WindowModeSource =
  | "menu"
  | "shortcut"
  | "system"
  | "auth_change"
  | "file_in_system_app"
  | "external_link";

export type MainMenuItem = "settings" | "passwords" | "archive" | "support" | "help_center";

export type PasswordsMenuItem = "list" | "checkup" | "settings";

export type PasswordChangeKind = "added" | "changed" | "removed";

export type AnalyticsEvent =
  | { event: "app_launched"; properties: { is_first_launch: boolean } }
  | { event: "shell_session_ended"; properties: { duration_ms: number; end_reason: ShellSessionEndReason } }
  | { event: "workspace_snapshot"; properties: { total: number; active: number; archived: number } }
  | { event: "context_created"; properties: { context_id: string; kind: ContextKind } }
  | { event: "context_entered"; properties: { context_id: string; kind: ContextKind } }
  | { event: "context_exited"; properties: { context_id: string; kind: ContextKind; reason: ContextExitReason; visit_duration_ms: number } }
  | { event: "entity_added"; properties: { context_id: string; kind: CanvasEntityKind } }
  | { event: "messenger_signed_in"; properties: { messenger: MessengerKind } }
  | { event: "messenger_signed_out"; properties: { messenger: MessengerKind } }
  | { event: "messenger_contact_added"; properties: { context_id: string; messenger: MessengerKind; source: MessengerContactSource } }
  | { event: "messenger_chat_opened"; properties: { context_id: string; messenger: MessengerKind; source: ChatOpenSource } }
  | { event: "app_signed_in" }
  | { event: "app_signed_out" }
  | { event: "canvas_app_opened"; properties: { context_id: string } }
  | { event: "canvas_app_closed"; properties: { context_id: string; duration_ms: number } }
  | { event: "context_snapshot"; properties: { context_id: string; apps: number; files: number; notes: number; splits: number; contacts: number } }
  | { event: "tutorial_scenario_started"; properties: { scenario_id: string; trigger_id: string } }
  | { event: "tutorial_scenario_finished"; properties: { scenario_id: string; finish_step_id: string; kind: TutorialScenarioFinishKind; finish_sessions: number; active_ms: number; duration_ms: number } }
  | { event: "tutorial_step_started"; properties: { scenario_id: string; step_id: string; step_index: number } }
  | { event: "tutorial_step_finished"; properties: { scenario_id: string; step_id: string; step_index: number; kind: TutorialStepFinishKind; finish_sessions: number; active_ms: number; duration_ms: number } }
  | { event: "tutorial_step_bypassed"; properties: { scenario_id: string; step_id: string; step_index: number; kind: TutorialStepBypassKind } }
  | { event: "tutorial_custom_action"; properties: { scenario_id: string; step_id: string; custom_action_id: string } }
  | { event: "tutorial_link_opened"; properties: { scenario_id: string; step_id: string; url: string } }
  | { event: "tutorial_toggled"; properties: { enabled: boolean; source: TutorialToggleSource; scenario_id?: string | null; step_id?: string | null } }
  | { event: "tutorial_progress_snapshot"; properties: { completed_scenarios: number; scenarios_in_progress: number; total_scenarios: number; completed_steps: number; total_steps: number; enabled: boolean } }
  | { event: "surface_opened"; properties: { surface: Surface; source: SurfaceSource; context_id?: string | null } }
  | { event: "messenger_selected"; properties: { context_id: string; messenger: MessengerKind } }
  | { event: "file_browser_os_opened"; properties: { context_id: string } }
  | { event: "file_added_to_context"; properties: { count: number; context_id: string } }
  | { event: "folder_links_added_to_context"; properties: { count: number; context_id: string } }
  | { event: "file_opened"; properties: { kind: FileOpenKind; context_id: string } }
  | { event: "file_browser_folder_opened"; properties: { folder: FileBrowserFolder; context_id: string } }
  | { event: "file_downloaded"; properties: { context_id: string } }
  | { event: "downloads_to_file_browser"; properties: { context_id: string } }
  | { event: "search_opened"; properties: { place: SearchPlace; context_id?: string | null } }
  | { event: "context_search_result_opened"; properties: { kind: ContextSearchResultKind; context_id: string } }
  | { event: "main_search_context_opened"; properties: { target: MainSearchTarget; focus_kind?: MainSearchFocusKind | null } }
  | { event: "notification_shown"; properties: { kind: AnalyticsNotificationKind; surface: NotificationShownSurface; context_id?: string | null } }
  | { event: "notification_clicked"; properties: { target: NotificationClickTarget; context_id?: string | null } }
  | { event: "window_mode_changed"; properties: { mode: WindowMode; source: WindowModeSource } }
  | { event: "main_menu_item_opened"; properties: { item: MainMenuItem; subitem?: PasswordsMenuItem | null } }
  | { event: "password_entry_changed"; properties: { kind: PasswordChangeKind } };

export type MessengerAuthStatus = "unknown" | "authorized" | "unauthorized";

export interface AuthCancelLoginInput {
  loginId: string;
}

export type AuthSessionStatus = "unauthenticated" | "authenticated" | "authOffline";

export interface AuthSession {
  status: AuthSessionStatus;
  userId: string | null;
  email: string | null;
}

export interface AuthCommandOutput {
  session: AuthSession;
}

export interface AuthStartLoginOutput {
  authorizeUrl: string;
  loginId: string;
}

export interface AgentFsApprovalResult {
  approved: boolean;
}

export interface AgentTelegramChatChoiceResult {
  chatId?: string | null;
}

export type AgentBridgeCommandResult =
  | { type: "fsApproval"; data: AgentFsApprovalResult }
  | { type: "telegramChatChoice"; data: AgentTelegramChatChoiceResult };

export interface Error {
  code: number;
  message: string;
}

export interface IdMutationArgs {
  id: string;
}

export type EmptyMutationArgs = { [key: string]: never };

export interface CefProfileCreateArgs {
  id: string;
  name: string;
}

export interface CefProfileUpdateArgs {
  id: string;
  name: string;
}

export interface ContextCreateArgs {
  id: string;
  title: string;
  color: string;
  description?: string;
  archived?: boolean;
  cefProfileId?: string;
}

export interface ContextUpdateArgs {
  id: string;
  title?: string;
  description?: string;
  color?: string;
}

export interface ContextIdMutationArgs {
  contextId: string;
}

export interface ContextSwitchActiveArgs {
  fromContextId: string;
  toContextId: string;
}

export interface CanvasAppUsageRecordArgs {
  canvasAppId: string;
}

export type ImageCacheKind = "messenger-avatar";

export interface ImageCacheUpsertArgs {
  id: string;
  kind: ImageCacheKind;
  ref: string;
  url: string;
}

export interface MessengerAddedChatArgs {
  id: string;
  contextId: string;
  chatRef: string;
}

export interface MessengerAddedChatsArgs {
  chats: MessengerAddedChatArgs[];
}

export interface MessengerRemoveChatFromContextArgs {
  id: string;
  contextId?: string | null;
}

export interface MessengerRemoveChatsFromContextArgs {
  ids: string[];
  contextId?: string | null;
}

export type MessengerVariant = "External" | "Telegram";

export interface MessengerChatArgs {
  id: string;
  messenger: MessengerVariant;
  authId: string;
  chatId: string;
  data: JsonValue;
}

export interface MessengerChatsArgs {
  chats: MessengerChatArgs[];
}

export interface MessengerRemoveChatsArgs {
  ids: string[];
}

export interface MessengerRemoveExternalChatArgs {
  chatId: string;
  addedChatId: string;
}

export interface MessengerReplaceChatsArgs {
  messenger: MessengerVariant;
  authId: string;
  chats: MessengerChatArgs[];
}

export interface ContextRuntimeActivateSplitArgs {
  contextId: string;
  splitId: string;
  leftAppId: string;
  rightAppId: string;
}

export type SoloSide = "fullscreen" | "left" | "right";

export interface ContextRuntimeActivateSoloArgs {
  contextId: string;
  appId: string;
  side: SoloSide;
}

export interface ContextRuntimeSetNotificationsMutedArgs {
  contextId: string;
  muted: boolean;
}

export type CanvasFileSource = "context" | "os" | "absolute";

export type CanvasAppType = "webview" | "file";

export interface CanvasAppCreateArgs {
  id: string;
  contextId: string;
  name: string;
  icon?: string | null;
  visibleOnCanvas?: boolean;
  isAttached?: boolean;
  positionX: number;
  positionY: number;
  scale?: number;
  url: string;
  scrollX?: number;
  scrollY?: number;
  fileSource?: CanvasFileSource | null;
  filePath?: string | null;
  lastActivatedAt?: string;
  appType?: CanvasAppType;
}

export interface CanvasAppUpdateArgs {
  id: string;
  name?: string;
  icon?: string | null;
  visibleOnCanvas?: boolean;
  isAttached?: boolean;
  positionX?: number;
  positionY?: number;
  scale?: number;
  url?: string;
  scrollX?: number;
  scrollY?: number;
  fileSource?: CanvasFileSource | null;
  filePath?: string | null;
}

export interface RectUpdateArgs {
  id: string;
  positionX?: number;
  positionY?: number;
  scale?: number;
}

export interface CanvasObjectRemoveArgs {
  id: string;
}

export type CanvasNoteColorInput = number | string;

export interface CanvasNoteCreateArgs {
  id: string;
  contextId: string;
  positionX: number;
  positionY: number;
  scale?: number;
  color?: CanvasNoteColorInput | null;
  content?: string;
}

export interface CanvasNoteUpdateArgs {
  id: string;
  color?: CanvasNoteColorInput | null;
  content?: string;
}

export interface CanvasFileCreateArgs {
  id: string;
  contextId: string;
  fileSource: CanvasFileSource;
  filePath: string;
  name: string;
  isDirectory: boolean;
  positionX: number;
  positionY: number;
  scale: number;
}

export interface CanvasFileUpdateReferenceArgs {
  id: string;
  fileSource?: CanvasFileSource;
  filePath?: string;
  name?: string;
  isDirectory?: boolean;
}

export interface CanvasFileUpdatePositionArgs {
  id: string;
  positionX: number;
  positionY: number;
}

export interface CanvasSplitCreateArgs {
  id: string;
  contextId: string;
  positionX: number;
  positionY: number;
  scale?: number;
  leftAppId: string;
  rightAppId: string;
}

export interface CanvasGroupCreateArgs {
  id: string;
  color: string;
}

export type CanvasGroupMemberKind = "app" | "split" | "file" | "note";

export interface CanvasGroupMemberRef {
  kind: CanvasGroupMemberKind;
  id: string;
}

export interface CanvasGroupPositionArgs {
  positionX: number;
  positionY: number;
}

export interface CanvasGroupMemberPatchArgs {
  member: CanvasGroupMemberRef;
  expectedGroupId?: string | null;
  groupId?: string | null;
  position?: CanvasGroupPositionArgs | null;
  scale?: number | null;
}

export interface CanvasGroupUpdateArgs {
  contextId: string;
  createGroups: CanvasGroupCreateArgs[];
  deleteGroupIds: string[];
  members: CanvasGroupMemberPatchArgs[];
}

export interface CanvasGroupDissolveArgs {
  groupId: string;
}

export interface SplitPlacementArgs {
  x: number;
  y: number;
  scale: number;
}

export interface SplitscreenCreateAndActivateArgs {
  contextId: string;
  splitId: string;
  sourceAppId: string;
  leftAppId: string;
  rightAppId: string;
  placement: SplitPlacementArgs;
}

export interface SplitscreenReplaceActiveMemberArgs {
  contextId: string;
  splitId: string;
  expectedLeftAppId: string;
  expectedRightAppId: string;
  outgoingAppId: string;
  incomingAppId: string;
}

export interface SplitscreenCloseMemberArgs {
  contextId: string;
  splitId: string;
  closingAppId: string;
  remainingAppId: string;
}

export interface SplitscreenDestroyRelationArgs {
  contextId: string;
  splitId: string;
}

export interface StageUpsertArgs {
  id: string;
  relativeX: number;
  relativeY: number;
  scale: number;
}

export interface TutorialStepCompletionArgs {
  stepKey: string;
  revision: number;
}

export interface TutorialCompleteStepsArgs {
  expectedOwnerId: string | null;
  steps: TutorialStepCompletionArgs[];
}

export interface TutorialSetEnabledArgs {
  expectedOwnerId: string | null;
  enabled: boolean;
}

export interface TutorialResetArgs {
  expectedOwnerId: string | null;
}

export interface StatisticsConsentSetArgs {
  expectedOwnerId: string | null;
  granted: boolean;
}

export type FileBrowserOsRootKind = "home" | "absolute";

export type FileBrowserContextRootKind = "context" | "link";

export interface FileBrowserNavigationUpsertArgs {
  contextId: string;
  osRootKind: FileBrowserOsRootKind;
  osPath: string;
  contextRootKind: FileBrowserContextRootKind;
  contextPath: string;
  contextLinkId?: string | null;
}

export interface FileBrowserLinkCreateArgs {
  id: string;
  contextId: string;
  targetRootKind: FileBrowserOsRootKind;
  targetPath: string;
  displayName: string;
}

export interface FileBrowserRenameLinkArgs {
  id: string;
  contextId: string;
  displayName: string;
}

export interface FileBrowserUpdateLinkTargetArgs {
  id: string;
  contextId: string;
  targetRootKind: FileBrowserOsRootKind;
  targetPath: string;
}

export interface FileBrowserEntityMutationArgs {
  id: string;
  contextId: string;
}

export interface FileBrowserTrashBeginMoveArgs {
  id: string;
  contextId: string;
  trashName: string;
  originalRelativePath: string;
}

export interface FileBrowserTrashRenameArgs {
  id: string;
  contextId: string;
  expectedTrashName: string;
  trashName: string;
}

export type FileBrowserTrashState = "moving" | "trashed";

export interface FileBrowserTrashRemoveArgs {
  id: string;
  contextId: string;
  expectedState: FileBrowserTrashState;
}

export type FileBrowserSortColumn = "name" | "type" | "modified";

export type FileBrowserSortDirection = "asc" | "desc";

export interface FileBrowserSortPreferenceUpsertArgs {
  folderKey: string;
  column: FileBrowserSortColumn;
  direction: FileBrowserSortDirection;
}

export interface FileBrowserSortPreferenceRemoveArgs {
  folderKey: string;
}

export interface LlmProviderConnectArgs {
  id: string;
  name: string;
  endpoint: string;
  apiKeyRef?: string;
  agentId: string;
  model?: string;
}

export interface AiChatCreateArgs {
  id: string;
  contextId: string;
  agentId: string;
  title: string;
}

export type AiChatMessageRole = "user" | "assistant";

export interface AiChatMessageCreateArgs {
  id: string;
  chatId: string;
  role: AiChatMessageRole;
  content: string;
}

export interface AiAgentSetModelArgs {
  id: string;
  model: string;
}

export interface LlmProviderUpdateArgs {
  id: string;
  name: string;
  endpoint: string;
}

export interface SearchQueryHistoryRecordArgs {
  id: string;
  contextId: string;
  query: string;
}

export type ExecuteMutationInput =
  | { name: "appState.setActive"; args: IdMutationArgs }
  | { name: "appState.clearActive"; args: EmptyMutationArgs }
  | { name: "cefProfile.create"; args: CefProfileCreateArgs }
  | { name: "cefProfile.update"; args: CefProfileUpdateArgs }
  | { name: "cefProfile.setDefault"; args: IdMutationArgs }
  | { name: "context.create"; args: ContextCreateArgs }
  | { name: "context.update"; args: ContextUpdateArgs }
  | { name: "context.archive"; args: IdMutationArgs }
  | { name: "context.unarchive"; args: IdMutationArgs }
  | { name: "context.remove"; args: IdMutationArgs }
  | { name: "context.leaveContext"; args: ContextIdMutationArgs }
  | { name: "context.switchActive"; args: ContextSwitchActiveArgs }
  | { name: "canvasAppUsage.record"; args: CanvasAppUsageRecordArgs }
  | { name: "imageCache.upsert"; args: ImageCacheUpsertArgs }
  | { name: "imageCache.remove"; args: IdMutationArgs }
  | { name: "messenger.addChatToContext"; args: MessengerAddedChatArgs }
  | { name: "messenger.addChatsToContext"; args: MessengerAddedChatsArgs }
  | { name: "messenger.removeChatFromContext"; args: MessengerRemoveChatFromContextArgs }
  | { name: "messenger.removeChatsFromContext"; args: MessengerRemoveChatsFromContextArgs }
  | { name: "messenger.saveChat"; args: MessengerChatArgs }
  | { name: "messenger.saveChats"; args: MessengerChatsArgs }
  | { name: "messenger.removeChat"; args: IdMutationArgs }
  | { name: "messenger.removeChats"; args: MessengerRemoveChatsArgs }
  | { name: "messenger.removeExternalChat"; args: MessengerRemoveExternalChatArgs }
  | { name: "messenger.replaceChatsCache"; args: MessengerReplaceChatsArgs }
  | { name: "contextRuntime.activateSplit"; args: ContextRuntimeActivateSplitArgs }
  | { name: "contextRuntime.activateSolo"; args: ContextRuntimeActivateSoloArgs }
  | { name: "contextRuntime.clearActive"; args: ContextIdMutationArgs }
  | { name: "contextRuntime.setNotificationsMuted"; args: ContextRuntimeSetNotificationsMutedArgs }
  | { name: "canvasApp.create"; args: CanvasAppCreateArgs }
  | { name: "canvasApp.restore"; args: CanvasAppCreateArgs }
  | { name: "canvasApp.update"; args: CanvasAppUpdateArgs }
  | { name: "canvasApp.updateRect"; args: RectUpdateArgs }
  | { name: "canvasApp.remove"; args: CanvasObjectRemoveArgs }
  | { name: "canvasNote.create"; args: CanvasNoteCreateArgs }
  | { name: "canvasNote.restore"; args: CanvasNoteCreateArgs }
  | { name: "canvasNote.update"; args: CanvasNoteUpdateArgs }
  | { name: "canvasNote.updateRect"; args: RectUpdateArgs }
  | { name: "canvasNote.remove"; args: CanvasObjectRemoveArgs }
  | { name: "canvasFile.create"; args: CanvasFileCreateArgs }
  | { name: "canvasFile.updateReference"; args: CanvasFileUpdateReferenceArgs }
  | { name: "canvasFile.updatePosition"; args: CanvasFileUpdatePositionArgs }
  | { name: "canvasFile.remove"; args: CanvasObjectRemoveArgs }
  | { name: "canvasSplit.create"; args: CanvasSplitCreateArgs }
  | { name: "canvasSplit.restore"; args: CanvasSplitCreateArgs }
  | { name: "canvasSplit.updateRect"; args: RectUpdateArgs }
  | { name: "canvasSplit.remove"; args: CanvasObjectRemoveArgs }
  | { name: "canvasGroup.update"; args: CanvasGroupUpdateArgs }
  | { name: "canvasGroup.dissolve"; args: CanvasGroupDissolveArgs }
  | { name: "splitscreen.createAndActivateSplit"; args: SplitscreenCreateAndActivateArgs }
  | { name: "splitscreen.replaceActiveMember"; args: SplitscreenReplaceActiveMemberArgs }
  | { name: "splitscreen.closeMember"; args: SplitscreenCloseMemberArgs }
  | { name: "splitscreen.destroyRelation"; args: SplitscreenDestroyRelationArgs }
  | { name: "stage.upsert"; args: StageUpsertArgs }
  | { name: "tutorial.completeSteps"; args: TutorialCompleteStepsArgs }
  | { name: "tutorial.setEnabled"; args: TutorialSetEnabledArgs }
  | { name: "tutorial.reset"; args: TutorialResetArgs }
  | { name: "statisticsConsent.set"; args: StatisticsConsentSetArgs }
  | { name: "fileBrowser.navigationUpsert"; args: FileBrowserNavigationUpsertArgs }
  | { name: "fileBrowser.navigationReset"; args: ContextIdMutationArgs }
  | { name: "fileBrowser.linkCreate"; args: FileBrowserLinkCreateArgs }
  | { name: "fileBrowser.linkRename"; args: FileBrowserRenameLinkArgs }
  | { name: "fileBrowser.linkUpdateTarget"; args: FileBrowserUpdateLinkTargetArgs }
  | { name: "fileBrowser.linkRemove"; args: FileBrowserEntityMutationArgs }
  | { name: "fileBrowser.trashBeginMove"; args: FileBrowserTrashBeginMoveArgs }
  | { name: "fileBrowser.trashMarkTrashed"; args: FileBrowserEntityMutationArgs }
  | { name: "fileBrowser.trashRename"; args: FileBrowserTrashRenameArgs }
  | { name: "fileBrowser.trashRemove"; args: FileBrowserTrashRemoveArgs }
  | { name: "fileBrowser.sortPreferenceUpsert"; args: FileBrowserSortPreferenceUpsertArgs }
  | { name: "fileBrowser.sortPreferenceRemove"; args: FileBrowserSortPreferenceRemoveArgs }
  | { name: "llmProvider.connect"; args: LlmProviderConnectArgs }
  | { name: "aiChat.create"; args: AiChatCreateArgs }
  | { name: "aiChatMessage.create"; args: AiChatMessageCreateArgs }
  | { name: "aiAgent.setModel"; args: AiAgentSetModelArgs }
  | { name: "llmProvider.update"; args: LlmProviderUpdateArgs }
  | { name: "llmProvider.remove"; args: IdMutationArgs }
  | { name: "searchHistory.record"; args: SearchQueryHistoryRecordArgs };

export interface CanvasAppPreviewsByContextInput {
  contextId: string;
  limit?: number | null;
}

export interface CanvasAppPreview {
  contextId: string;
  appId: string;
  icon: string;
}

export interface CanvasAppPreviewsByContextOutput {
  previewApps: CanvasAppPreview[];
}

export type DbSearchKind = "context" | "canvasApp" | "canvasSplit" | "canvasNote" | "messengerChat";

export interface DbSearchFilters {
  contextIds?: string[] | null;
  kinds?: DbSearchKind[] | null;
  includeArchived?: boolean | null;
}

export interface DbSearchLimits {
  contexts?: number | null;
  entities?: number | null;
}

export interface DbGlobalSearchInput {
  query: string;
  filters?: DbSearchFilters | null;
  limits?: DbSearchLimits | null;
  maxTextLength?: number | null;
}

export type DbSearchMatchedField =
  | "title"
  | "name"
  | "url"
  | "content"
  | "leftName"
  | "leftUrl"
  | "rightName"
  | "rightUrl";

export interface DbSearchRange {
  start: number;
  end: number;
}

export interface DbSearchContextHit {
  kind: DbSearchKind;
  id: string;
  title: string;
  color: string;
  searchText: string;
  matchedFields: DbSearchMatchedField[];
  ranges: DbSearchRange[];
  truncatedStart: boolean;
  truncatedEnd: boolean;
}

export interface DbSearchContextSummary {
  id: string;
  title: string;
  color: string;
}

export type DbSearchMessenger = "External" | "Telegram";

export type DbSearchEntityHit =
  | { kind: "canvasApp"; id: string; icon: string | null; searchText: string; matchedFields: DbSearchMatchedField[]; ranges: DbSearchRange[]; truncatedStart: boolean; truncatedEnd: boolean }
  | { kind: "canvasSplit"; id: string; searchText: string; matchedFields: DbSearchMatchedField[]; ranges: DbSearchRange[]; truncatedStart: boolean; truncatedEnd: boolean }
  | { kind: "canvasNote"; id: string; searchText: string; matchedFields: DbSearchMatchedField[]; ranges: DbSearchRange[]; truncatedStart: boolean; truncatedEnd: boolean }
  | { kind: "messengerChat"; id: string; addedChatId: string; messenger: DbSearchMessenger; avatarUrl: string | null; searchText: string; matchedFields: DbSearchMatchedField[]; ranges: DbSearchRange[]; truncatedStart: boolean; truncatedEnd: boolean };

export interface DbSearchEntityGroup {
  context: DbSearchContextSummary;
  entities: DbSearchEntityHit[];
}

export interface DbGlobalSearchOutput {
  contexts: DbSearchContextHit[];
  entityGroups: DbSearchEntityGroup[];
  searchHistory: string[];
}

export interface FileBrowserSortPreference {
  folderKey: string;
  column: FileBrowserSortColumn;
  direction: FileBrowserSortDirection;
}

export interface SearchHistoryEntry {
  id: string;
  query: string;
  createdAt: string;
}

export interface CanvasAppUsageStats {
  appId: string;
  callCount: number;
  lastCalledAt: string | null;
  relativeUsage: number | null;
  isStale: boolean;
}

export interface CanvasAppUsageStatsResult {
  contextId: string;
  averageCallCount: number | null;
  apps: CanvasAppUsageStats[];
}

export type PoolReplyShape = "rows" | "columns";

export interface PoolNear {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export interface SubscribePoolChangesInput {
  name: string;
  contextId?: string | null;
  shape?: PoolReplyShape | null;
  near?: PoolNear | null;
}

export type DbLiveRow = JsonValue;

export type DbLiveValue = JsonValue;

export interface SubscribePoolChangesOutput {
  initialChanges: DbLiveRow[];
  columns?: string[] | null;
  same?: DbLiveRow | null;
  rows?: (DbLiveValue[])[] | null;
}

export interface SubscribePoolSnapshotInput {
  name: string;
}

export interface SubscribePoolSnapshotOutput {
  initialRows: DbLiveRow[];
}

export interface DbSyncBlockedMutationsStatus {
  rejected: number;
  failedTerminal: number;
}

export type DbSyncTickStatus =
  | "idle"
  | "applied"
  | "sent"
  | "aborted"
  | "retryable_failure"
  | "terminal_failure";

export interface DbSchedulerTickStatus {
  running: boolean;
  nextRunAt: string | null;
  lastRunAt: string | null;
  lastStatus: DbSyncTickStatus | null;
  lastMessage: string | null;
}

export interface DbEmbeddedSyncStatus {
  authConfigured: boolean;
  schedulerRunning: boolean;
  blockedMutations: DbSyncBlockedMutationsStatus;
  read: DbSchedulerTickStatus;
  write: DbSchedulerTickStatus;
}

export interface DbEmbeddedStatus {
  storagePath: string | null;
  workerRunning: boolean;
  startupError: string | null;
  sync: DbEmbeddedSyncStatus;
}

export interface DbEmbeddedProbe {
  version: string;
  tableCount: number;
  openedInMs: number; // exact only up to 2^53
}

export type AppLocale = "en" | "ru";

export interface ClipboardPayload {
  text?: string | null;
  customJson?: string | null;
}

export interface CanvasClipboardWriteArgs {
  members: CanvasGroupMemberRef[];
  cut: boolean;
}

export interface CanvasClipboardPoint {
  x: number;
  y: number;
}

export type CanvasClipboardEntity =
  | { kind: "note"; id: string; position: CanvasClipboardPoint; scale: number; content: string; color: string };

export interface CanvasClipboardSource {
  contextId: string;
  entity: CanvasClipboardEntity;
}

export interface CanvasPendingCutChangedEvent {
  revision: number; // exact only up to 2^53
  operationId: string | null;
  sources: CanvasClipboardSource[];
}

export interface CanvasClipboardContent {
  app: string;
  operationId: string;
  roots: CanvasGroupMemberRef[];
  entities: CanvasClipboardEntity[];
}

export interface CanvasClipboardPlacement {
  entityId: string;
  id: string;
  position: CanvasClipboardPoint;
}

export interface CanvasClipboardScope {
  generation: number; // exact only up to 2^53
  ownerId?: string | null;
}

export interface CanvasClipboardPasteArgs {
  content: CanvasClipboardContent;
  contextId: string;
  placements: CanvasClipboardPlacement[];
  operationId?: string | null;
  scope: CanvasClipboardScope;
}

export type CanvasClipboardApplyOutcome = "applied" | "needsCopyPlan" | "stale";

export interface CanvasClipboardRead {
  payload: ClipboardPayload;
  content: CanvasClipboardContent | null;
  pending: CanvasPendingCutChangedEvent;
  scope: CanvasClipboardScope;
}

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

export type TargetType = "file" | "directory";

export interface LinkTargetResult {
  alias: boolean;
  targetPath: string | null;
  targetType: TargetType | null;
}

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

export type TabScript = "scrollProbe" | "telegramProbe";

export interface BrowserPositionAnchor {
  windowLabel: string;
  x: number;
  y: number;
}

export type CloseBrowserTabStatus = "closed" | "missing";

export interface CloseBrowserTabResult {
  id: string;
  status: CloseBrowserTabStatus;
  scrollPoint: ScrollPoint | null;
}

export interface BrowserUrlPresentation {
  origin: string;
  encodedTail: string;
  readableTail: string;
}

export type TelegramTheme = "day" | "night" | "system";

export type TelegramProbeRequest =
  | { type: "getMe" }
  | { type: "getAllChats" }
  | { type: "getChats"; ids: string[] }
  | { type: "openChat"; peerId: string }
  | { type: "getAvatar"; peerId: string }
  | { type: "setTheme"; theme: TelegramTheme }
  | { type: "setLang"; langCode: string }
  | { type: "online" }
  | { type: "offline" }
  | { type: "signOut" }
  | { type: "getConnection" }
  | { type: "reconnect" };

export type ScriptInputs =
  | { target: "telegram"; request: TelegramProbeRequest };

export type ExtensionDisableReason =
  | "userAction"
  | "blockedByPolicy"
  | "corrupted"
  | "permissionsIncrease"
  | "externalExtension"
  | "other";

export type ExtensionPageKind =
  | "unknown"
  | "actionPopup"
  | "options"
  | "overrideNewtab"
  | "overrideBookmarks"
  | "overrideHistory"
  | "webAccessible"
  | "devtools"
  | "sidePanel";

export interface ExtensionPage {
  url: string;
  title: string;
  kind: ExtensionPageKind;
}

export interface ExtensionInfo {
  id: string;
  name: string;
  shortName: string | null;
  description: string | null;
  version: string;
  path: string;
  iconPath: string | null;
  homepageUrl: string | null;
  enabled: boolean;
  disableReasons: ExtensionDisableReason[];
  pages: ExtensionPage[];
}

export type ExtensionOpStatus =
  | "success"
  | "unknownId"
  | "blockedByPolicy"
  | "noRegistry"
  | "internalError";

export type ExtensionActionResult = "none" | "popup" | "clicked";

export interface ExtensionActionBadge {
  text: string;
  textColor: string;
  backgroundColor: string;
}

export type ExtensionMenuItemType = "normal" | "checkbox" | "radio" | "separator";

export interface ExtensionMenuItem {
  id: string;
  title: string;
  type: ExtensionMenuItemType;
  enabled: boolean;
  visible: boolean;
  checked: boolean;
  radioGroup: number | null;
  children: ExtensionMenuItem[];
}

export type SitePermissionValue = "allow" | "block" | "ask";

export interface SitePermission {
  key: string;
  value: SitePermissionValue;
  values: SitePermissionValue[];
  isDefault: boolean;
  isManaged: boolean;
  isEmbargoed: boolean;
}

export interface PasswordEntryData {
  url: string;
  username: string;
  password: string;
  note: string;
}

export type PasswordOperationStatus =
  | "success"
  | "invalidEntry"
  | "invalidUrl"
  | "noStores"
  | "pmNotInitialized"
  | "unknown";

export interface PasswordOperationResult {
  status: PasswordOperationStatus;
  rawStatus: number;
  accepted: boolean;
}

export type PasswordImportFailureReasonData =
  | "unknown"
  | "missingPassword"
  | "missingUrl"
  | "invalidUrl"
  | "longUrl"
  | "longPassword"
  | "longUsername"
  | "longNote"
  | "longConcatenatedNote"
  | "conflict"
  | "cancelled";

export interface PasswordImportFailureData {
  url: string;
  username: string;
  reason: PasswordImportFailureReasonData;
  rawReason: number;
}

export interface EventPasswordImportComplete {
  imported: number;
  failed: number;
  failures: PasswordImportFailureData[];
}

export type ImportConflictAction = "replace" | "replaceAll" | "skipAll" | "cancel";

export type AppDisplayMode = "windowed" | "fullscreen";

export type NotificationKind =
  | "messenger"
  | "cef"
  | "os"
  | "agentReply"
  | "agentRequest"
  | "appUpdate"
  | "passwordsImport";

export type Audience =
  | { type: "context"; contextId: string }
  | { type: "unaddressed" }
  | { type: "everyone" };

export interface NotificationSource {
  key: string;
  name: string;
}

export interface NotificationContent {
  source: NotificationSource;
  title: string | null;
  body: string | null;
  icon: string | null;
}

export type RouteTarget =
  | { type: "chat"; chatKey: string }
  | { type: "site"; tabId: string; url: string }
  | { type: "agentChat"; chatId: string }
  | { type: "appUpdate" }
  | { type: "passwordsList" };

export interface NotificationRoute {
  contextId: string | null;
  target: RouteTarget;
}

export type NotificationOrigin = "app" | "system";

export type NotificationDedup = "once" | "replace";

export type NotificationDeferral = "discard" | "untilContext";

export interface NotificationEnvelope {
  id: string;
  kind: NotificationKind;
  audience: Audience;
  receivedAt: number | null;
  content: NotificationContent;
  payload: JsonValue | null;
  route: NotificationRoute | null;
  origin: NotificationOrigin;
  dedup: NotificationDedup;
  deferral: NotificationDeferral;
}

export interface MessengerTemplates {
  reactionGeneric: string;
}

export interface AskTemplates {
  fileSearch: string;
  fileRead: string;
  fileWrite: string;
  fileCopy: string;
  fileMove: string;
  fileDelete: string;
  telegramChat: string;
}

export interface AgentTemplates {
  replied: string;
  ask: AskTemplates;
}

export interface UpdateTemplates {
  title: string;
  version: string;
}

export interface PasswordsImportTemplates {
  succeeded: string;
  partial: string;
  failed: string;
  body: string;
}

export interface NotificationTemplates {
  messenger: MessengerTemplates;
  agent: AgentTemplates;
  update: UpdateTemplates;
  passwordsImport: PasswordsImportTemplates;
}

export interface AudioState {
  volume_percent: number;
  is_muted: boolean;
}

export interface AttachedWindowBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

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

export interface CopyJobRequest {
  sourcePath: string;
  destinationPath: string;
  replaceExisting?: boolean;
}

export type CopyJobStatus =
  | "queued"
  | "copying"
  | "cancelling"
  | "finalizing"
  | "completed"
  | "cancelled"
  | "failed";

export interface CopyJobUpdate {
  jobId: string;
  status: CopyJobStatus;
  copiedBytes: number; // exact only up to 2^53
  error?: string | null;
  cleanupRequiredPaths: string[];
}

export interface ReplaceMovePathRequest {
  sourcePath: string;
  destinationPath: string;
}

export type ReplaceMovePathStatus = "completed" | "failed";

export interface ReplaceMovePathResult {
  status: ReplaceMovePathStatus;
  error: string | null;
  cleanupRequiredPaths: string[];
  recoveryRequiredPaths: string[];
}

export type UpdateStatus =
  | "idle"
  | "checking"
  | "available"
  | "downloading"
  | "preparing"
  | "ready"
  | "installing";

export type UpdateError =
  | "unavailable"
  | "forbidden"
  | "busy"
  | "not_installed"
  | "network"
  | "invalid_artifact"
  | "preparation"
  | "shutdown"
  | "installation"
  | "installation_cancelled"
  | "installer_busy"
  | "installation_blocked"
  | "reboot_required"
  | "reboot_unconfirmed";

export interface AppUpdateState {
  enabled: boolean;
  status: UpdateStatus;
  version: string | null;
  notes: string | null;
  downloaded: number; // exact only up to 2^53
  total: number | null; // exact only up to 2^53
  error: UpdateError | null;
  reboot_confirmation_required: boolean;
}

export type CrashDumpsError = "forbidden" | "busy" | "unsupported" | "failed";

export type ActiveContextTransitionReason = "setActive" | "switchActive" | "leave" | "remove";

export interface ActiveContextTransition {
  previousContextId?: string | null;
  nextContextId?: string | null;
  reason: ActiveContextTransitionReason;
}

export interface AgentChatHistoryMessage {
  role: string;
  content: string;
}

export interface AgentProviderModel {
  id: string;
  displayName: string;
}

export interface AgentAttachmentPick {
  id: string;
  name: string;
}

export type SyncState = "off" | "idle" | "syncing" | "offline" | "error";

export interface SyncStatus {
  state: SyncState;
  error: string | null;
}

export type AudioEvent =
  | { status: "ok"; data: AudioState };

export type BatteryChangeEvent =
  | { status: "ok"; data: EnergySource };

export type LangChangeEvent =
  | { status: "ok"; data: KeyboardLayout }
  | { status: "err"; data: Error };

export type NetworkChangeEvent =
  | { status: "ok"; data: Network }
  | { status: "err"; data: Error };

export type SearchProgressEvent = SearchEventData;

export interface EventBrowserLoadingData {
  id: string;
  percent: number;
}

export type BrowserLoadingEvent =
  | { status: "ok"; data: EventBrowserLoadingData };

export interface EventBrowserTitleData {
  id: string;
  title: string;
}

export type BrowserTitleEvent =
  | { status: "ok"; data: EventBrowserTitleData };

export type LinkContext =
  | { type: "auto" }
  | { type: "id"; contextId: string };

export interface EventOpenTabBrowserData {
  url: string;
  open_now: boolean;
  context: LinkContext | null;
}

export type OpenTabBrowserEvent =
  | { status: "ok"; data: EventOpenTabBrowserData };

export interface EventOpenNewTabData {
  id_from: string;
  url: string;
  open_now: boolean;
  presentation: BrowserUrlPresentation | null;
}

export type OpenNewTabEvent =
  | { status: "ok"; data: EventOpenNewTabData };

export type ExternalProtocolEvent = string;

export interface EventDownloadOnlyTabData {
  id: string;
}

export type DownloadOnlyTabEvent =
  | { status: "ok"; data: EventDownloadOnlyTabData };

export interface BrowserFileDialogEvent {
  tabId: string;
  open: boolean;
}

export interface EventCloseTabData {
  id: string;
}

export type CloseTabEvent =
  | { status: "ok"; data: EventCloseTabData };

export interface EventContextCefTabsClosedData {
  contextId: string;
  closedTabs: CloseBrowserTabResult[];
}

export type ContextCefTabsClosedEvent =
  | { status: "ok"; data: EventContextCefTabsClosedData };

export interface EventActivateTabData {
  id: string;
}

export type ActivateTabEvent =
  | { status: "ok"; data: EventActivateTabData };

export interface EventNavStateData {
  id: string;
  is_loading: boolean;
  can_back: boolean;
  can_forward: boolean;
  popup_open: boolean;
}

export type NavStateEvent =
  | { status: "ok"; data: EventNavStateData };

export interface EventAddressChangeData {
  id: string;
  new_url: string;
  presentation: BrowserUrlPresentation | null;
}

export type AddressChangeEvent =
  | { status: "ok"; data: EventAddressChangeData };

export interface EventFaviconData {
  id: string;
  favicon_path: string;
}

export type FaviconEvent =
  | { status: "ok"; data: EventFaviconData };

export interface EventPopupHeaderData {
  parent_id: string;
  active: boolean;
  url: string | null;
  title: string | null;
  favicon_path: string | null;
  presentation: BrowserUrlPresentation | null;
}

export type PopupHeaderEvent =
  | { status: "ok"; data: EventPopupHeaderData };

export interface EventErrorLoadingData {
  id: string;
  error_text: string;
  failed_url: string;
  is_main_frame: boolean;
  presentation: BrowserUrlPresentation | null;
}

export type ErrorLoadingEvent =
  | { status: "ok"; data: EventErrorLoadingData };

export interface EventEndLoadData {
  id: string;
  url: string;
  status_code: number;
  is_main_frame: boolean;
}

export type EndLoadEvent =
  | { status: "ok"; data: EventEndLoadData };

export interface EmitScreenshot {
  path: string;
  filename: string;
  app_id: string;
  size: number; // exact only up to 2^53
  modified_ms: number; // exact only up to 2^53
}

export type ScreenshotResult =
  | { status: "ok"; data: EmitScreenshot }
  | { status: "err"; data: Error };

export interface ScreenshotEvent {
  app_id: string;
  capture_id: string;
  result: ScreenshotResult;
}

export type DownloadState = "Pending" | "InProgress" | "Cancel" | "Pause" | "Finished" | "Error";

export interface EventDownloadStatus {
  id: string;
  url: string;
  context: string;
  file_name: string;
  full_path: string;
  percent: number;
  received_bytes: number;
  total_bytes: number;
  download_speed: number;
  completed_at: number | null;
  state: DownloadState;
}

export type DownloadStatus =
  | { status: "ok"; data: EventDownloadStatus };

export interface EventBrowserAudioState {
  id: string;
  context_id: string;
  is_started: boolean;
  is_muted: boolean;
}

export type BrowserAudioState =
  | { status: "ok"; data: EventBrowserAudioState };

export type FoldWindowEvent = [];

export type UnfoldWindowEvent = [];

export interface MainWindowFullscreenChangedEvent {
  fullscreen: boolean;
}

export type DiskChangeEvent =
  | { status: "ok"; data: DiskList };

export interface EventSuspendTabData {
  id: string;
}

export type SuspendTabEvent =
  | { status: "ok"; data: EventSuspendTabData };

export interface EventTabInMemoryData {
  id: string;
}

export type TabInMemoryEvent =
  | { status: "ok"; data: EventTabInMemoryData };

export interface EventFramePresentedData {
  id: string;
}

export type FramePresentedEvent =
  | { status: "ok"; data: EventFramePresentedData };

export type TextSelectionAction = "askAi";

export interface EventTextSelectionActionData {
  tabId: string | null;
  action: TextSelectionAction;
  text: string;
}

export type TextSelectionActionEvent = EventTextSelectionActionData;

export type SystemDelivery = "forwarded" | "withheld" | "alreadyShown" | "notAddressed";

export interface NotificationPublishedEvent {
  envelope: NotificationEnvelope;
  systemDelivery: SystemDelivery;
}

export type NotificationRemovedEvent = string[];

export type NotificationActivatedEvent = NotificationRoute;

export type AuthLoginFlowStatus = "completed" | "failed" | "cancelled";

export interface AuthLoginFlowEvent {
  loginId: string;
  status: AuthLoginFlowStatus;
  session: AuthSession | null;
  message: string | null;
}

export type AuthSessionChangedEvent = AuthSession;

export interface CanvasAppUsageStatsInvalidatedEvent {
  contextId: string;
}

export interface DbPoolChangesSet {
  name: string;
  contextId: string | null;
  changes: DbLiveRow[];
}

export interface DbPoolChangesPayload {
  sets: DbPoolChangesSet[];
}

export type DbPoolChangesEvent = DbPoolChangesPayload;

export interface DbPoolSnapshotPayload {
  name: string;
  rows: DbLiveRow[];
}

export type DbPoolSnapshotEvent = DbPoolSnapshotPayload;

export interface DbProjectionInvalidatedPayload {
  reason: string;
}

export type DbProjectionInvalidatedEvent = DbProjectionInvalidatedPayload;

export type NotificationUpdatedEvent = NotificationEnvelope;

export type NotificationsInvalidatedEvent = null;

export interface TimeZoneChangePayload {
  unixTimeMs: number;
  utcOffsetMinutes: number;
}

export type TimeZoneChangeEvent = TimeZoneChangePayload;

export type PasswordAddedEvent = PasswordEntryData;

export type PasswordChangedEvent = PasswordEntryData;

export type PasswordRemovedEvent = PasswordEntryData;

export type PasswordImportConflictsEvent = PasswordEntryData[];

export type PasswordImportCompleteEvent = EventPasswordImportComplete;

export type AppExitPrepareStage = "save" | "close" | "cancel";

export interface AppExitPrepareRequested {
  requestId: number; // exact only up to 2^53
  stage: AppExitPrepareStage;
}

export type AppExitConfirmRequested = null;

export interface EventExtensionInstalledData {
  extension: ExtensionInfo;
  is_update: boolean;
}

export type ExtensionInstalledEvent =
  | { status: "ok"; data: EventExtensionInstalledData };

export interface EventExtensionUninstalledData {
  extension: ExtensionInfo;
}

export type ExtensionUninstalledEvent =
  | { status: "ok"; data: EventExtensionUninstalledData };

export interface EventExtensionEnabledData {
  extension: ExtensionInfo;
}

export type ExtensionEnabledEvent =
  | { status: "ok"; data: EventExtensionEnabledData };

export interface EventExtensionDisabledData {
  extension: ExtensionInfo;
}

export type ExtensionDisabledEvent =
  | { status: "ok"; data: EventExtensionDisabledData };

export type ExtensionLoadError =
  | "unknown"
  | "invalidManifest"
  | "fileNotFound"
  | "installBlockedByPolicy"
  | "installError";

export interface ExtensionLoadFailure {
  path: string | null;
  error: string | null;
  reason: ExtensionLoadError;
}

export type ExtensionLoadErrorEvent =
  | { status: "ok"; data: ExtensionLoadFailure };

export interface EventExtensionPopupClosedData {
  tab_id: string;
  ext_id: string;
}

export type ExtensionPopupClosedEvent =
  | { status: "ok"; data: EventExtensionPopupClosedData };

export interface EventExtensionActionUpdatedData {
  tab_id: string;
  ext_id: string;
}

export type ExtensionActionUpdatedEvent =
  | { status: "ok"; data: EventExtensionActionUpdatedData };

export type ShortcutAction =
  | "switch-app"
  | "switch-app-forward"
  | "toggle-search"
  | "reopen-closed-window"
  | "toggle-window-mode";

export type ShortcutTriggerState = "Pressed" | "Released";

export interface GlobalShortcutTriggeredEvent {
  action: ShortcutAction;
  state: ShortcutTriggerState;
}

export type AgentFsOperation = "search" | "read" | "write" | "copy" | "move" | "delete";

export interface AgentTelegramChatChoice {
  chatId: string;
  title: string;
}

export type AgentOperationRequestEvent =
  | { type: "fsApproval"; id: string; operation: AgentFsOperation; path: string; contextRelativePath: string | null; reason: string; sourceChatId: string | null }
  | { type: "telegramChatChoice"; id: string; query: string; chats: AgentTelegramChatChoice[]; sourceChatId: string | null };

export interface AgentOperationTimeoutEvent {
  requestId: string;
}

export type AgentToolProgressStatus = "started" | "finished";

export interface AgentToolProgressEvent {
  chatId: string | null;
  toolName: string;
  status: AgentToolProgressStatus;
}

export type NativeAppState =
  | "Unknown"
  | "Launching"
  | "Running"
  | "Hidden"
  | "Closing"
  | "Closed"
  | "Failed"
  | "Crashed";

export interface NativeAppStateChanged {
  appId: string;
  sequence: number;
  appState: NativeAppState;
  appStatePrevious: NativeAppState;
  error: [string, string];
}

export type NativeAppStateChangedEvent = NativeAppStateChanged;

export interface WndPosition {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface NativeAppWindowEventData {
  appId: string;
  windowId: string;
  frontWindowId: string;
  eventId: string;
  title: string;
  pos: WndPosition;
}

export type NativeWindowAddedEvent = NativeAppWindowEventData;

export type NativeWindowUpdatedEvent = NativeAppWindowEventData;

export type NativeWindowRemovedEvent = NativeAppWindowEventData;

export type NativeOperationType =
  | "launchNativeApp"
  | "showNativeWindow"
  | "hideNativeWindow"
  | "focusNativeWindow"
  | "setNativeWindowBounds"
  | "closeNativeWindow"
  | "showNativeApp"
  | "hideNativeApp"
  | "closeNativeApp"
  | "attachNativeWindow"
  | "unknown";

export interface NativeOperationFailed {
  app_id: string;
  sequence: number;
  window_id: string;
  front_window_id: string;
  operation_type: NativeOperationType;
  error_code: string;
  error_message: string;
}

export type NativeOperationFailedEvent = NativeOperationFailed;

export interface WindowActivityData {
  label: string | null;
}

export type WindowActivityChangedEvent = WindowActivityData;

export type TabStreamState = "streaming" | "stopped";

export interface TabStreamStateData {
  id: string;
  state: TabStreamState;
  reason?: string | null;
}

export type TabStreamStateEvent =
  | { status: "ok"; data: TabStreamStateData };

export type SyncStatusEvent = SyncStatus;

export interface TabCursorData {
  id: string;
  cursor: string;
  link: string | null;
}

export type TabCursorEvent =
  | { status: "ok"; data: TabCursorData };

export interface BrowserPermissionPromptEvent {
  tabId: string;
  promptId: string;
  open: boolean;
  origin: string;
  presentation: BrowserUrlPresentation | null;
  permissions: string[];
}

export interface TabPopupData {
  id: string;
  popup: string;
  open: boolean;
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export type TabPopupEvent =
  | { status: "ok"; data: TabPopupData };

export interface EventProfileBrowserRestartData {
  profile_id: string;
  extensions: boolean;
  error: string | null;
}

export type ProfileBrowserRestartEvent =
  | { status: "ok"; data: EventProfileBrowserRestartData };

export type ExternalProtocolFailedEvent = string;

export interface BrowserPasswordOfferEvent {
  tabId: string;
  offerId: string;
  open: boolean;
  origin: string;
  username: string;
  kind: string;
}

export interface LoginFieldRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface BrowserPasswordPickerEvent {
  tabId: string;
  formId: string;
  open: boolean;
  origin: string;
  field: LoginFieldRect;
  usernames: string[];
}

// The messenger bridge's events, sent to the "messenger-overlay" web view alone;
// their payloads are the messenger page's own data.
export type MessengerEventName =
  | "telegram://ready"
  | "telegram-response://me"
  | "telegram-response://all-chats"
  | "telegram-response://chats"
  | "telegram-response://avatar"
  | "telegram-update://me"
  | "telegram-update://select-chat"
  | "telegram-update://signed-in"
  | "telegram-update://signed-out"
  | "telegram-update://user-status"
  | "telegram-update://typing-status"
  | "telegram-update://chats"
  | "telegram-update://chats-removed"
  | "telegram-update://avatar"
  | "telegram-update://connection"
  | "telegram-update://reset";
