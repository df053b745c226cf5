// The messenger overlay's road to the core: it hears the messenger bridge's
// events, asks the messenger tab's page for what it shows, opens (and after a
// dead session recreates) the messenger tab, and adds chats to the context.
import { signal } from '@preact/signals';
import type { TelegramProbeRequest } from '../../../src/bindings/bindings';
import { errorText, type PoolBridge } from '../bridge';
import { call, commands, listenMessenger, messengerEvents, mutations, type Invoker, type Listener, type Sealed } from '../commands';
import { MESSENGER_TAB, applyEvent, initialState, planAdd, type AddedRow, type CacheRow, type OverlayState } from './overlay';

type Bridge = (Invoker & Listener) | Sealed;

export interface Notice {
  error: boolean;
  text: string;
}

export interface OverlayOptions {
  contextId: string;
  // Where the messenger tab is opened: its origin is the one the core trusts.
  address: string;
  profileId: () => string | null;
  newId: () => string;
  // Waits between tries to make the tab again while the old one is torn down.
  pause?: (ms: number) => Promise<void>;
}

const RECREATE_TRIES = 50;
const RECREATE_PAUSE_MS = 100;

// The messenger tab sits off screen; the overlay is its face.
const TAB_RECT = { x: 0, y: 0, width: 1024, height: 768 };

export class OverlaySession {
  readonly state = signal<OverlayState>(initialState());
  readonly tabOpen = signal(false);
  readonly notice = signal<Notice | null>(null);
  // Chats whose addition is on its way.
  readonly adding = signal<ReadonlySet<string>>(new Set());
  private stops: (() => void)[] = [];
  private recreating = false;
  private stopped = false;

  constructor(
    private readonly bridge: Bridge,
    private readonly options: OverlayOptions,
  ) {}

  start(connection?: PoolBridge['connection']) {
    for (const name of messengerEvents) this.stops.push(listenMessenger(this.bridge, name, (payload) => this.hear(name, payload)));
    if (connection)
      this.stops.push(
        connection((open) => {
          if (open && this.tabOpen.value) this.refresh();
        }),
      );
    call(this.bridge, commands.tabsInMemory()).then(
      (ids) => {
        if (this.stopped) return;
        this.tabOpen.value = Array.isArray(ids) && ids.includes(MESSENGER_TAB);
        if (this.tabOpen.value) this.refresh();
      },
      () => {},
    );
  }

  stop() {
    this.stopped = true;
    for (const s of this.stops.splice(0)) s();
  }

  // What the page tells of itself, once it listens.
  refresh() {
    this.request({ type: 'getMe' });
    this.request({ type: 'getConnection' });
    this.request({ type: 'getAllChats' });
  }

  private request(request: TelegramProbeRequest) {
    call(this.bridge, commands.messengerRequest(request)).catch((e) => this.tell(true, errorText(e)));
  }

  private hear(name: string, payload: unknown) {
    if (this.stopped) return;
    const before = this.state.value;
    // The page asks for a clean tab only once it has said it is ready.
    if (name === 'telegram-update://reset') {
      if (before.ready) void this.recreate();
      return;
    }
    this.tabOpen.value = true;
    const after = applyEvent(before, name, payload);
    this.state.value = after;
    if (name === 'telegram://ready' || name === 'telegram-update://signed-in') this.refresh();
    if (after.signIn !== before.signIn && after.signIn !== 'unknown') {
      call(this.bridge, commands.messengerStatus(after.signIn === 'signedIn' ? 'authorized' : 'unauthorized')).catch(() => {});
    }
  }

  private tell(error: boolean, text: string) {
    this.notice.value = { error, text };
  }

  // Makes the messenger tab; `tries` more times while its id is still taken
  // (a closed tab is torn down after its close is answered).
  async open(tries = 0): Promise<boolean> {
    const profileId = this.options.profileId();
    if (!profileId) {
      this.tell(true, 'This context has no browser profile yet; open one of its web apps first.');
      return false;
    }
    const pause = this.options.pause ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
    for (let attempt = 0; ; attempt += 1) {
      let made: boolean;
      try {
        made = await call(
          this.bridge,
          commands.createTab({
            id: MESSENGER_TAB,
            url: this.options.address,
            profileId,
            contextId: this.options.contextId,
            rect: TAB_RECT,
            scrollPos: { x: 0, y: 0 },
            scripts: ['telegramProbe'],
          }),
        );
      } catch (e) {
        this.tell(true, errorText(e));
        return false;
      }
      if (made) break;
      if (attempt >= tries) {
        // Already there: it is asked what it shows.
        this.tabOpen.value = true;
        this.refresh();
        return true;
      }
      await pause(RECREATE_PAUSE_MS);
      if (this.stopped) return false;
    }
    this.state.value = initialState();
    this.tabOpen.value = true;
    return true;
  }

  // A dead session: the page wiped itself; a new tab starts at sign-in.
  private async recreate() {
    if (this.recreating) return;
    this.recreating = true;
    this.state.value = { ...initialState(), signIn: 'signedOut' };
    try {
      await call(this.bridge, commands.closeTab(MESSENGER_TAB)).catch(() => null);
      if (await this.open(RECREATE_TRIES)) this.tell(false, 'The messenger session ended; sign in again.');
    } finally {
      this.recreating = false;
    }
  }

  // Shows the chat in the messenger tab, where it is answered.
  openChat(peerId: string) {
    this.request({ type: 'openChat', peerId });
  }

  async add(peerId: string, cache: CacheRow[], added: AddedRow[]): Promise<boolean> {
    if (this.adding.value.has(peerId)) return false;
    const plan = planAdd(this.state.value, peerId, cache, added, this.options.newId);
    if ('refused' in plan) {
      this.tell(true, plan.refused);
      return false;
    }
    this.adding.value = new Set(this.adding.value).add(peerId);
    const title = this.state.value.chats.get(peerId)?.title ?? '';
    try {
      await call(this.bridge, mutations.messengerSaveChat(plan.save));
      await call(this.bridge, mutations.messengerAddChat(plan.add.id, this.options.contextId, plan.add.chatRef));
      this.tell(false, '“' + title + '” added to this context.');
      return true;
    } catch (e) {
      this.tell(true, errorText(e));
      return false;
    } finally {
      const next = new Set(this.adding.value);
      next.delete(peerId);
      this.adding.value = next;
    }
  }

  async remove(row: AddedRow): Promise<boolean> {
    try {
      await call(this.bridge, mutations.messengerRemoveChat(row.id, this.options.contextId));
      this.tell(false, '“' + row.title + '” removed from this context.');
      return true;
    } catch (e) {
      this.tell(true, errorText(e));
      return false;
    }
  }
}
