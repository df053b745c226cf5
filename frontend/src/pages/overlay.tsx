// The messenger overlay of one context: its messenger web app with the unread
// count and the connection in words, the chats the messenger's page reports,
// each addable to the context, and the context's own chats.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { pools } from '../commands';
import {
  MESSENGER_ADDRESS,
  MESSENGER_NAME,
  MESSENGER_TAB,
  addedRowOf,
  sortedChats,
  statusText,
  typingText,
  unreadTotal,
  type AddedRow,
  type CacheRow,
  type Chat,
} from '../lib/overlay';
import { OverlaySession } from '../lib/overlay_live';
import { bridge, contextRow, contextTitle, newId, usePool } from '../shared';
import { LiveTab } from './live_tab';

// A list of thousands is narrowed with the filter rather than drawn whole.
const SHOWN = 200;
const MAX_FILTER = 200;

function profileOf(contextId: string): string | null {
  const row = contextRow(contextId);
  return row && typeof row.cef_profile_id === 'string' && row.cef_profile_id !== '' ? row.cef_profile_id : null;
}

function ChatRow({
  chat,
  session,
  added,
  cache,
  show,
}: {
  chat: Chat;
  session: OverlaySession;
  added: AddedRow[];
  cache: CacheRow[];
  show: () => void;
}) {
  const inContext = addedRowOf(chat, added) !== null;
  const adding = session.adding.value.has(chat.id);
  const typing = typingText(session.state.value.typing.get(chat.id));
  const selected = session.state.value.selected === chat.id;
  const preview = chat.draft !== null ? 'Draft: ' + chat.draft : chat.last ? (chat.last.isOutgoing ? 'You: ' : '') + chat.last.text : '';
  return (
    <li class="messenger-chat" data-chat={chat.id} aria-current={selected ? 'true' : undefined}>
      <span class="messenger-chat-title">
        {chat.title || 'Untitled chat'}
        {chat.isOnline ? (
          <span class="messenger-online" title="Online" aria-label="online">
            {' '}
            ●
          </span>
        ) : null}
      </span>
      {chat.unreadCount > 0 ? (
        <span class="badge messenger-chat-unread" aria-label={chat.unreadCount + ' unread'}>
          {chat.unreadCount}
          {chat.unreadMentionsCount > 0 ? ' @' : ''}
        </span>
      ) : (
        <span />
      )}
      <span class="messenger-chat-preview">{typing ?? preview}</span>
      <span class="messenger-chat-actions">
        {inContext ? (
          <span class="messenger-chat-added">Added</span>
        ) : (
          <button
            type="button"
            class="messenger-chat-add"
            disabled={adding}
            onClick={() => {
              void session.add(chat.id, cache, added);
            }}
          >
            {adding ? 'Adding…' : 'Add to context'}
          </button>
        )}
        <button
          type="button"
          class="messenger-chat-open"
          title={'Show this chat in ' + MESSENGER_NAME + ', where it is answered'}
          onClick={() => {
            session.openChat(chat.id);
            show();
          }}
        >
          Open
        </button>
      </span>
    </li>
  );
}

export function MessengerOverlay({ contextId }: { contextId: string }) {
  const session = useRef<OverlaySession | null>(null);
  if (session.current === null) {
    session.current = new OverlaySession(bridge, { contextId, address: MESSENGER_ADDRESS, profileId: () => profileOf(contextId), newId });
  }
  const s = session.current;
  useLayoutEffect(() => {
    s.start((cb) => bridge.connection(cb));
    return () => s.stop();
  }, []);
  const addedPool = usePool<AddedRow>(pools.messengerAddedChat, contextId);
  const cachePool = usePool<CacheRow>(pools.messengerChat);
  const [filter, setFilter] = useState('');
  const [tabShown, setTabShown] = useState(false);
  const state = s.state.value;
  const tabOpen = s.tabOpen.value;
  // Only a tab whose page script answers is shown: a tab made here from
  // nothing would lack the script.
  const profileId = profileOf(contextId);
  const showable = tabOpen && state.ready && profileId !== null;
  const added = addedPool.rows();
  const cache = cachePool.rows();
  const unread = unreadTotal(state);
  const status = statusText(state, tabOpen);
  const wanted = filter.trim().toLowerCase();
  const chats = sortedChats(state).filter((c) => wanted === '' || c.title.toLowerCase().includes(wanted));
  const notice = s.notice.value;
  const title = contextTitle(contextId);
  return (
    <section class="messenger-overlay" data-view="messenger-overlay" aria-label="Messengers">
      <h2>Messengers{title ? ' of ' + title : ''}</h2>
      <ul class="messenger-apps">
        <li class="messenger-app" data-messenger={MESSENGER_NAME}>
          <span class="messenger-app-name">{MESSENGER_NAME}</span>
          {unread > 0 ? (
            <span class="badge messenger-unread" aria-label={unread + ' unread'}>
              {unread}
            </span>
          ) : (
            <span />
          )}
          <span class="messenger-status" role="status" data-status={status}>
            {status}
          </span>
          {!tabOpen ? (
            <button
              type="button"
              id="messenger-open"
              onClick={() => {
                void s.open();
              }}
            >
              Open {MESSENGER_NAME}
            </button>
          ) : showable ? (
            <button type="button" id="messenger-show" aria-expanded={tabShown} onClick={() => setTabShown(!tabShown)}>
              {tabShown ? 'Hide ' : 'Show '}
              {MESSENGER_NAME}
            </button>
          ) : (
            <span />
          )}
        </li>
      </ul>
      {tabShown && showable ? (
        <LiveTab class="messenger-tab" tabId={MESSENGER_TAB} url={MESSENGER_ADDRESS} profileId={profileId} contextId={contextId} />
      ) : null}
      <p
        class={notice?.error ? 'error' : 'messenger-notice'}
        role={notice?.error ? 'alert' : 'status'}
        data-error="messenger"
        hidden={!notice}
      >
        {notice?.text ?? ''}
      </p>

      <h3>In this context</h3>
      {addedPool.error() ? (
        <p class="error" role="alert">
          {addedPool.error()}
        </p>
      ) : null}
      {added.length === 0 ? (
        <p class="messenger-added-empty">{addedPool.loading() ? 'Loading…' : 'No chats in this context yet.'}</p>
      ) : (
        <ul class="messenger-added">
          {added.map((row) => (
            <li class="messenger-added-chat" data-id={row.id} key={row.id}>
              <span class="messenger-chat-title">{row.title || 'Untitled chat'}</span>
              <span class="messenger-added-kind">{row.messenger}</span>
              <button
                type="button"
                class="messenger-added-remove"
                onClick={() => {
                  void s.remove(row);
                }}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}

      <h3>Chats in {MESSENGER_NAME}</h3>
      {state.signIn === 'signedOut' ? (
        <p class="messenger-chats-note">Sign in to {MESSENGER_NAME} in its tab to see your chats here.</p>
      ) : !tabOpen ? (
        <p class="messenger-chats-note">Open {MESSENGER_NAME} to see your chats here.</p>
      ) : state.list === 'waiting' ? (
        <p class="messenger-chats-note">Waiting for {MESSENGER_NAME}…</p>
      ) : null}
      {state.list === 'failed' ? (
        <p class="error" role="alert">
          {MESSENGER_NAME} could not list the chats.{' '}
          <button type="button" id="messenger-retry" onClick={() => s.refresh()}>
            Try again
          </button>
        </p>
      ) : null}
      {state.chats.size > 0 ? (
        <>
          <input
            type="search"
            id="messenger-filter"
            aria-label="Filter chats"
            placeholder="Filter chats"
            maxLength={MAX_FILTER}
            value={filter}
            onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value.slice(0, MAX_FILTER))}
          />
          {chats.length === 0 ? (
            <p class="messenger-chats-note">No chat matches “{filter}”.</p>
          ) : (
            <ul class="messenger-chats">
              {chats.slice(0, SHOWN).map((chat) => (
                <ChatRow
                  key={chat.id}
                  chat={chat}
                  session={s}
                  added={added}
                  cache={cache}
                  show={() => {
                    if (showable) setTabShown(true);
                  }}
                />
              ))}
            </ul>
          )}
          {chats.length > SHOWN ? (
            <p class="messenger-chats-note">
              Showing {SHOWN} of {chats.length} chats; narrow them with the filter.
            </p>
          ) : null}
        </>
      ) : null}
      <p class="messenger-reply-note">Replies are written in {MESSENGER_NAME} itself: Open shows the chat there, above.</p>
    </section>
  );
}
