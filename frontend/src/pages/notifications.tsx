// Notifications: a button in the header with how many are waiting, the
// list of the active context's notifications with dismissal, the toasts the
// window shows itself (while it has the focus, or when the desktop was not
// given the notification), the snackbar, and where a click on a
// notification (here or on a launch link) leads.
import { signal } from '@preact/signals';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, rawErrorText } from '../bridge';
import { bridge, logError, useBridgeEvent, useGone } from '../shared';
import { activate } from '../lib/active_context';
import { externalFailure, externalNotice } from '../lib/page_requests';
import {
  headline,
  iconSource,
  lines,
  published,
  readEnvelope,
  readList,
  removed,
  routeHash,
  sender,
  toastsInWindow,
  updated,
  whenText,
  withdrawn,
  type NotificationEnvelope,
  type NotificationRoute,
} from '../lib/notifications';
import { sendTemplates } from '../lib/notifications_templates';
import { closeSnack, snack, snackbar } from '../lib/snackbar';
import { core } from '../lib/core';

const list = signal<NotificationEnvelope[]>([]);
const popups = signal<NotificationEnvelope[]>([]);
const panelOpen = signal(false);
const POPUP_MS = 8000;
const MAX_POPUPS = 3;

// The front end's own short notices (no notification behind them), shown
// with the pop-ups and gone after a while; one with the key of a shown one
// takes its place.
interface Notice {
  key: string;
  text: string;
  n: number;
}
const notices = signal<Notice[]>([]);
const NOTICE_MS = 6000;
let noticeCount = 0;
export function notice(text: string, key = text) {
  const n = ++noticeCount;
  notices.value = [{ key, text, n }, ...notices.value.filter((x) => x.key !== key)].slice(0, MAX_POPUPS);
  window.setTimeout(() => {
    notices.value = notices.value.filter((x) => x.n !== n);
  }, NOTICE_MS);
}

function reload() {
  return core.listNotifications().then(
    (v) => {
      list.value = readList(v);
    },
    (e) => logError('list_notifications: ' + rawErrorText(e), null),
  );
}

const focused = () => document.visibilityState === 'visible' && document.hasFocus();

// `activated`: the person opened it (a click), which the page that raised it hears.
function dismiss(ids: string[], activated = false) {
  if (ids.length === 0) return Promise.resolve();
  // Gone from the page at once; the removal event confirms it.
  list.value = removed(list.value, ids);
  popups.value = removed(popups.value, ids);
  return core.dismissNotifications(ids, activated);
}

// Follows a route to its context's canvas.
export function follow(route: NotificationRoute | null) {
  const hash = routeHash(route);
  if (!hash || !route?.contextId) return;
  activate(route.contextId).then(
    () => {
      window.location.hash = hash;
    },
    (e) => logError('notification route: ' + rawErrorText(e), null),
  );
}

function Icon({ e }: { e: NotificationEnvelope }) {
  const src = iconSource(e);
  if (src) return <img class="notification-icon" src={src} alt="" width={32} height={32} />;
  const first = Array.from(sender(e))[0] ?? '•';
  return (
    <span class="notification-icon" aria-hidden="true">
      {first.toUpperCase()}
    </span>
  );
}

function Entry({ e, onError }: { e: NotificationEnvelope; onError: (text: string) => void }) {
  const open = () => {
    follow(e.route);
    panelOpen.value = false;
    dismiss([e.id], true).catch((err) => onError(errorText(err)));
  };
  const { title, body } = lines(e);
  return (
    <li class="notification" data-id={e.id}>
      <Icon e={e} />
      <button type="button" class="notification-open" onClick={open} title={e.route ? 'Open' : undefined}>
        <span class="notification-sender">{sender(e)}</span>
        {title ? <span class="notification-title">{title}</span> : null}
        {body ? <span class="notification-body">{body}</span> : null}
        <span class="notification-when muted">{whenText(e.receivedAt, Date.now())}</span>
      </button>
      <button
        type="button"
        class="notification-dismiss"
        aria-label={'Dismiss ' + headline(e)}
        title="Dismiss"
        onClick={() => {
          dismiss([e.id]).catch((err) => onError(errorText(err)));
        }}
      >
        ×
      </button>
    </li>
  );
}

function Panel() {
  const dialog = useRef<HTMLDialogElement>(null);
  const [error, setError] = useState<string | null>(null);
  const open = panelOpen.value;
  useLayoutEffect(() => {
    const d = dialog.current as HTMLDialogElement;
    if (open && !d.open) {
      setError(null);
      d.showModal();
    }
    if (!open && d.open) d.close();
  }, [open]);
  const items = list.value;
  return (
    <dialog
      id="notifications-panel"
      class="overlay notifications-panel"
      ref={dialog}
      aria-label="Notifications"
      onClose={() => {
        panelOpen.value = false;
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget) panelOpen.value = false;
      }}
    >
      <div class="notifications-head">
        <h2>Notifications</h2>
        <button
          type="button"
          id="notifications-dismiss-all"
          disabled={items.length === 0}
          onClick={() => {
            const n = items.length;
            dismiss(items.map((e) => e.id)).then(
              () => snack(n === 1 ? '1 notification dismissed' : `${n} notifications dismissed`),
              (err) => setError(errorText(err)),
            );
          }}
        >
          Dismiss all
        </button>
      </div>
      {items.length === 0 ? (
        <p class="muted notifications-empty">No notifications.</p>
      ) : (
        <ul class="notifications">
          {items.map((e) => (
            <Entry key={e.id} e={e} onError={setError} />
          ))}
        </ul>
      )}
      <p class="error" role="alert" hidden={!error}>
        {error ?? ''}
      </p>
    </dialog>
  );
}

// The pop-ups the application shows itself: what the desktop could not show.
function Popups() {
  const timers = useRef(new Map<string, number>());
  const shown = popups.value;
  useLayoutEffect(() => {
    for (const e of shown) {
      if (timers.current.has(e.id)) continue;
      timers.current.set(
        e.id,
        window.setTimeout(() => {
          timers.current.delete(e.id);
          popups.value = popups.value.filter((p) => p.id !== e.id);
        }, POPUP_MS),
      );
    }
  }, [shown]);
  useLayoutEffect(
    () => () => {
      for (const t of timers.current.values()) clearTimeout(t);
    },
    [],
  );
  if (shown.length === 0 && notices.value.length === 0) return null;
  return (
    <div class="notification-popups" role="status" aria-live="polite">
      {notices.value.map((x) => (
        <div class="notification-popup notice" data-notice={x.key} key={'notice:' + x.n}>
          <span class="notice-text">{x.text}</span>
          <button
            type="button"
            class="notification-dismiss"
            aria-label="Close"
            title="Close"
            onClick={() => {
              notices.value = notices.value.filter((o) => o.n !== x.n);
            }}
          >
            ×
          </button>
        </div>
      ))}
      {shown.map((e) => (
        <div class="notification-popup" data-id={e.id} key={e.id}>
          <Icon e={e} />
          <button
            type="button"
            class="notification-open"
            onClick={() => {
              follow(e.route);
              dismiss([e.id], true).catch((err) => logError('dismiss_notifications: ' + rawErrorText(err), null));
            }}
          >
            <span class="notification-sender">{sender(e)}</span>
            <span class="notification-title">{lines(e).title ?? lines(e).body}</span>
          </button>
          <button
            type="button"
            class="notification-dismiss"
            aria-label="Close"
            title="Close"
            onClick={() => {
              popups.value = popups.value.filter((p) => p.id !== e.id);
            }}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

// The short confirmation at the foot of the window.
function Snackbar() {
  const s = snackbar.value;
  return (
    <div id="snackbar" class="snackbar" role="status" aria-live="polite" hidden={!s}>
      {s ? (
        <>
          <span class="snackbar-text" key={s.n}>
            {s.text}
          </span>
          <button type="button" class="snackbar-close" aria-label="Close" title="Close" onClick={closeSnack}>
            ×
          </button>
        </>
      ) : null}
    </div>
  );
}

// The list and the pop-ups, after the page (they are dialogs and overlays),
// fed by the core's notification events.
export function Notifications() {
  const gone = useGone();
  useLayoutEffect(() => {
    reload();
    const templates = () => sendTemplates(bridge).catch((e) => logError('set_notification_templates: ' + rawErrorText(e), null));
    templates();
    // A route activated before this page listened (a launch link) is handed over once.
    core.takeLaunchNotificationRoute().then(
      (route) => {
        if (!gone.current && route) follow(route);
      },
      (e) => logError('take_launch_notification_route: ' + rawErrorText(e), null),
    );
    return bridge.connection((open) => {
      if (!open) return;
      templates();
      reload();
    });
  }, []);
  useBridgeEvent('notification-published-event', (ev) => {
    const p = ev.payload as { envelope?: unknown; systemDelivery?: unknown } | null;
    const e = readEnvelope(p?.envelope);
    if (!e) return;
    list.value = published(list.value, e);
    if (toastsInWindow(p?.systemDelivery, focused())) popups.value = published(popups.value, e).slice(0, MAX_POPUPS);
  });
  useBridgeEvent('notification-updated-event', (ev) => {
    const e = readEnvelope(ev.payload);
    if (!e) return;
    list.value = updated(list.value, e);
    if (popups.value.some((p) => p.id === e.id)) popups.value = updated(popups.value, e);
  });
  useBridgeEvent('notification-removed-event', (ev) => {
    list.value = removed(list.value, ev.payload);
    popups.value = removed(popups.value, ev.payload);
  });
  // Another context became active: its list is read again, and the toasts of
  // the one before that it does not show go.
  useBridgeEvent('notifications-invalidated-event', () => {
    const before = new Set(popups.value.map((p) => p.id));
    reload().then(() => {
      popups.value = withdrawn(popups.value, before, list.value);
    });
  });
  // A mail or phone link of a page went to the desktop's application.
  useBridgeEvent('external-protocol-event', (ev) => {
    const text = externalNotice(ev.payload);
    if (text) notice(text, 'external-protocol');
  });
  // ...or the desktop had no application for it: said in the core's words.
  useBridgeEvent('external-protocol-failed-event', (ev) => {
    const text = externalFailure(ev.payload);
    if (text) notice(text, 'external-protocol');
  });
  useBridgeEvent('notification-activated-event', (ev) => {
    const route = ev.payload as NotificationRoute | null;
    if (route && typeof route === 'object') follow(route);
  });
  return (
    <>
      <Panel />
      <Popups />
      <Snackbar />
    </>
  );
}

// The header's button: how many wait, and the list on a click.
export function NotificationsButton() {
  const count = list.value.length;
  return (
    <button
      type="button"
      id="open-notifications"
      class="notifications-button"
      aria-haspopup="dialog"
      title="Notifications"
      onClick={() => {
        panelOpen.value = true;
      }}
    >
      Notifications
      {count > 0 ? (
        <span class="badge" aria-label={`, ${count} waiting`}>
          {count > 99 ? '99+' : count}
        </span>
      ) : null}
    </button>
  );
}
