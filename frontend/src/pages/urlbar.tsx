// A tab's address bar: the address as the tab presents it with the state
// of its connection, back, forward, reload and stop, and a field where an
// address or a search is typed, with suggestions from the search history,
// and the tab's sound muted or let through.
// A refused text stays in the field with the reason under it.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { commands, type AnyCall } from '../commands';
import type { BrowserUrlPresentation } from '../../../src/bindings/bindings';
import { addressText, looksLikeAddress, rankSuggestions, readTyped, securityOf } from '../lib/urlbar';
import { HOLD_NOTICE } from '../lib/popups';
import { newId, useGone } from '../shared';
import { ErrorSlot } from './error_slot';
import { tabSound, toggleMute } from './menus_sound';
import { core, db, onEvent, sendCall } from '../lib/core';

const SUGGEST_DELAY_MS = 120;
const SECURITY_ICON = { secure: '🔒', insecure: '⚠', file: '📄', error: '⛔', none: '' };

interface Nav {
  loading: boolean;
  back: boolean;
  forward: boolean;
  // A pop-up of the page is open: only Back (which closes it) goes on.
  popup: boolean;
}

interface Suggestion {
  text: string;
  shown: string;
}

// `known` is the tab's link as its view read it once the tab was shown.
export function UrlBar({
  tabId,
  contextId,
  known,
  children,
}: {
  tabId: string;
  contextId: string;
  known: string;
  children?: preact.ComponentChildren;
}) {
  const [url, setUrl] = useState('');
  const [presentation, setPresentation] = useState<BrowserUrlPresentation | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [nav, setNav] = useState<Nav>({ loading: false, back: false, forward: false, popup: false });
  const [editing, setEditing] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [current, setCurrent] = useState(-1);
  const field = useRef<HTMLInputElement>(null);
  const s = useRef({ timer: 0, sequence: 0, failedUrl: null as string | null, shown: '' }).current;
  const gone = useGone();

  // The address shown: with the tab's own presentation, or one asked for
  // (kept only while that address is still the tab's).
  const present = (next: string, given?: BrowserUrlPresentation | null) => {
    s.shown = next;
    setUrl(next);
    if (given !== undefined) return setPresentation(given);
    setPresentation(null);
    core.formatUrls([next]).then(
      (list) => {
        if (!gone.current && s.shown === next && Array.isArray(list)) setPresentation(list[0] ?? null);
      },
      () => {},
    );
  };

  useLayoutEffect(() => {
    if (known !== '' && url === '') present(known);
  }, [known]);

  useLayoutEffect(() => {
    const stops = [
      onEvent('address-change-event', ({ payload }) => {
        const d = payload?.data;
        if (!d || d.id !== tabId || typeof d.new_url !== 'string' || gone.current) return;
        if (s.failedUrl !== d.new_url) {
          s.failedUrl = null;
          setLoadError(null);
        }
        present(d.new_url, d.presentation ?? null);
      }),
      onEvent('error-loading-event', ({ payload }) => {
        const d = payload?.data;
        if (!d || d.id !== tabId || d.is_main_frame !== true || gone.current) return;
        s.failedUrl = typeof d.failed_url === 'string' ? d.failed_url : null;
        setLoadError(typeof d.error_text === 'string' ? d.error_text : '');
      }),
      onEvent('nav-state-event', ({ payload }) => {
        const d = payload?.data;
        if (!d || d.id !== tabId || gone.current) return;
        setNav({
          loading: d.is_loading === true,
          back: d.can_back === true,
          forward: d.can_forward === true,
          popup: d.popup_open === true,
        });
        if (d.popup_open !== true) setRefusal((r) => (r === HOLD_NOTICE ? null : r));
      }),
    ];
    return () => {
      window.clearTimeout(s.timer);
      stops.forEach((stop) => stop());
    };
  }, [tabId]);

  const suggest = () => {
    window.clearTimeout(s.timer);
    s.timer = window.setTimeout(() => {
      const mine = ++s.sequence;
      const typed = (field.current?.value ?? '').slice(0, 500);
      const q = typed.trim();
      Promise.all([
        core.lastSearches(contextId).catch(() => []),
        q === '' ? Promise.resolve(null) : core.globalSearch(q).catch(() => null),
      ]).then(async ([recent, found]) => {
        const texts = rankSuggestions(typed, recent, found?.searchHistory);
        const addresses = texts.filter(looksLikeAddress);
        const forms = addresses.length ? await core.formatUrls(addresses).catch(() => null) : null;
        if (gone.current || mine !== s.sequence) return;
        setSuggestions(
          texts.map((text) => {
            const at = addresses.indexOf(text);
            return { text, shown: at >= 0 ? addressText(text, Array.isArray(forms) ? forms[at] : null) : text };
          }),
        );
        setCurrent(-1);
      });
    }, SUGGEST_DELAY_MS);
  };

  const act =
    (c: AnyCall, holds = false) =>
    () => {
      if (holds && nav.popup) {
        setRefusal(HOLD_NOTICE);
        return;
      }
      setRefusal(null);
      setLoadError(null);
      sendCall(c).catch((e) => {
        if (!gone.current) setRefusal(errorText(e));
      });
    };

  const open = (text: string) => {
    if (nav.popup) {
      setRefusal(HOLD_NOTICE);
      return;
    }
    const typed = readTyped(text);
    if (typed.kind === 'refused') {
      setRefusal(typed.text);
      return;
    }
    setRefusal(null);
    setLoadError(null);
    s.failedUrl = null;
    core.editTabLink(tabId, typed.url).then(
      () => {
        if (gone.current) return;
        setEditing(false);
        setSuggestions([]);
        // Kept for the next suggestions; a refusal to keep it leaves the page loading.
        db.searchRecord(newId(), contextId, typed.record).catch((e) => {
          if (!gone.current) setRefusal(errorText(e));
        });
      },
      (e) => {
        if (!gone.current) setRefusal(errorText(e));
      },
    );
  };

  const startEditing = () => {
    // Already editing: the typed text stays.
    if (field.current) {
      field.current.focus();
      field.current.select();
      return;
    }
    setEditing(true);
    setRefusal(null);
    requestAnimationFrame(() => {
      const node = field.current;
      if (!node) return;
      node.value = url;
      node.focus();
      node.select();
      suggest();
    });
  };
  // Control+L edits the address: of the pane that has the focus, else the first bar.
  const wrap = useRef<HTMLDivElement>(null);
  const latestEdit = useRef(startEditing);
  latestEdit.current = startEditing;
  useLayoutEffect(() => {
    const onShortcut = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'l' || !wrap.current) return;
      const pane = wrap.current.closest('.split-pane');
      const focused = document.activeElement;
      const mine = pane
        ? pane.contains(focused) || (!focused?.closest('.split-pane') && document.querySelector('.urlbar-wrap') === wrap.current)
        : document.querySelector('.urlbar-wrap') === wrap.current;
      if (!mine) return;
      e.preventDefault();
      latestEdit.current();
    };
    document.addEventListener('keydown', onShortcut);
    return () => document.removeEventListener('keydown', onShortcut);
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (suggestions.length === 0) return;
      e.preventDefault();
      const n = suggestions.length;
      setCurrent((c) => (e.key === 'ArrowDown' ? (c + 1) % n : c <= 0 ? n - 1 : c - 1));
    } else if (e.key === 'Escape') {
      e.preventDefault();
      if (suggestions.length) setSuggestions([]);
      else setEditing(false);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      open(current >= 0 && suggestions[current] ? suggestions[current].text : (e.currentTarget as HTMLInputElement).value);
    }
  };

  const security = securityOf(url, loadError);
  const sound = tabSound(tabId);
  return (
    <div class="urlbar-wrap" ref={wrap}>
      <div class="tab-bar urlbar" role="toolbar" aria-label="Page">
        <button type="button" id="tab-back" aria-label="Back" disabled={!nav.back && !nav.popup} onClick={act(commands.tabBack(tabId))}>
          ←
        </button>
        <button type="button" id="tab-forward" aria-label="Forward" disabled={!nav.forward} onClick={act(commands.tabForward(tabId), true)}>
          →
        </button>
        {nav.loading ? (
          <button type="button" id="tab-stop" aria-label="Stop" onClick={act(commands.tabStop(tabId))}>
            ✕
          </button>
        ) : (
          <button type="button" id="tab-reload" aria-label="Reload" onClick={act(commands.tabReload(tabId), true)}>
            ↻
          </button>
        )}
        <span class="urlbar-security" data-security={security.kind} title={security.label}>
          <span aria-hidden="true">{SECURITY_ICON[security.kind]}</span>
          <span class="urlbar-security-label">{security.kind === 'error' ? 'Not loaded' : security.label}</span>
        </span>
        <span class="urlbar-field">
          <output class="tab-link" aria-label="Address" hidden={editing} onClick={startEditing}>
            {addressText(url, presentation)}
          </output>
          <button
            type="button"
            id="urlbar-edit"
            class="urlbar-edit"
            hidden={editing}
            aria-label="Edit address"
            title="Edit address (Control+L)"
            onClick={startEditing}
          >
            ✎
          </button>
          {editing ? (
            <input
              type="text"
              id="urlbar-input"
              class="urlbar-input"
              aria-label="Address or search"
              ref={field}
              autocomplete="off"
              spellcheck={false}
              role="combobox"
              aria-expanded={suggestions.length > 0}
              aria-controls="urlbar-suggestions"
              aria-activedescendant={current >= 0 ? 'urlbar-suggestion-' + current : undefined}
              onInput={suggest}
              onKeyDown={onKey}
              onBlur={() =>
                window.setTimeout(() => {
                  if (!gone.current && document.activeElement !== field.current) {
                    setEditing(false);
                    setSuggestions([]);
                  }
                }, 150)
              }
            />
          ) : null}
          {editing && suggestions.length > 0 ? (
            <ul id="urlbar-suggestions" class="urlbar-suggestions" role="listbox" aria-label="Suggestions">
              {suggestions.map((sg, i) => (
                <li
                  key={sg.text}
                  id={'urlbar-suggestion-' + i}
                  role="option"
                  aria-selected={i === current}
                  class="urlbar-suggestion"
                  data-text={sg.text}
                  onPointerDown={(e) => {
                    e.preventDefault();
                    open(sg.text);
                  }}
                >
                  {sg.shown}
                </li>
              ))}
            </ul>
          ) : null}
        </span>
        <button
          type="button"
          id="tab-mute"
          aria-pressed={sound.muted}
          data-playing={sound.playing}
          title={sound.playing ? 'This tab plays sound' : undefined}
          onClick={() => {
            setRefusal(null);
            toggleMute(tabId).catch((e) => {
              if (!gone.current) setRefusal(errorText(e));
            });
          }}
        >
          {sound.muted ? '🔇 Unmute' : sound.playing ? '🔊 Mute' : 'Mute'}
        </button>
        {children}
      </div>
      <ErrorSlot name="urlbar" text={refusal} />
      {security.kind === 'error' ? (
        <p class="urlbar-load-error" role="alert">
          {security.label}
        </p>
      ) : null}
    </div>
  );
}
