// Saved passwords over a web app's page (its card and its view share it):
// the offer to keep or update the login the page sent, with Save, Never for
// this site and Not now; and the saved user names under a focused user-name
// field, one of which the core fills in. Nothing is kept without an answer.
import { signal } from '@preact/signals';
import { errorText } from '../bridge';
import { nextOffers, nextPickers, offerText, pickerPlace, type PasswordOffer, type PasswordPicker } from '../lib/password_offers';
import { bridge } from '../shared';
import { core, onEvent } from '../lib/core';

const offers = signal<ReadonlyMap<string, PasswordOffer>>(new Map());
const pickers = signal<ReadonlyMap<string, PasswordPicker>>(new Map());

// One listener each for the page's lifetime: an offer made while the tab's
// card was not drawn shows once it is.
if (bridge) {
  onEvent('browser-password-offer-event', ({ payload }) => {
    offers.value = nextOffers(offers.value, payload);
  });
  onEvent('browser-password-picker-event', ({ payload }) => {
    pickers.value = nextPickers(pickers.value, payload);
  });
}

type Answer = 'save' | 'never' | 'notNow';
const stop = (e: Event) => e.stopPropagation();

export function PasswordOfferBar(props: { tabId: string; onError?: (text: string) => void }) {
  const offer = offers.value.get(props.tabId);
  if (!offer) return null;
  const answer = (choice: Answer) => {
    // Hidden at once; the core's closing event follows.
    offers.value = nextOffers(offers.value, { tabId: offer.tabId, offerId: offer.offerId, open: false });
    core
      .answerPasswordOffer(offer.tabId, offer.offerId, choice)
      .then((kept) => {
        if (!kept && choice !== 'notNow') props.onError?.('The password could not be kept.');
      })
      .catch((e: unknown) => props.onError?.(errorText(e)));
  };
  return (
    <div class="live-permission live-password" role="dialog" aria-label="Saved passwords" onPointerDown={stop} onContextMenu={stop}>
      <p class="live-permission-text">{offerText(offer)}</p>
      {offer.username ? <p class="live-password-user">{offer.username}</p> : null}
      <div class="live-permission-buttons">
        {offer.kind === 'save' ? (
          <button type="button" onClick={() => answer('never')}>
            Never for this site
          </button>
        ) : null}
        <button type="button" onClick={() => answer('notNow')}>
          Not now
        </button>
        <button type="button" class="primary" onClick={() => answer('save')}>
          {offer.kind === 'save' ? 'Save' : 'Update'}
        </button>
      </div>
    </div>
  );
}

export function PasswordPickerMenu(props: {
  tabId: string;
  pageSize: () => { width: number; height: number };
  onError?: (text: string) => void;
}) {
  const picker = pickers.value.get(props.tabId);
  if (!picker) return null;
  const at = pickerPlace(picker.field, props.pageSize());
  const choose = (username: string) => {
    pickers.value = nextPickers(pickers.value, { tabId: picker.tabId, formId: picker.formId, open: false });
    core
      .fillSavedPassword(picker.tabId, picker.formId, username)
      .then((filled) => {
        if (!filled) props.onError?.('The saved password could not be filled in.');
      })
      .catch((e: unknown) => props.onError?.(errorText(e)));
  };
  const close = () => {
    pickers.value = nextPickers(pickers.value, { tabId: picker.tabId, formId: picker.formId, open: false });
  };
  return (
    <ul
      class="live-password-picker"
      role="listbox"
      aria-label="Saved user names"
      style={{ left: `${at.left * 100}%`, top: `${at.top * 100}%` }}
      onPointerDown={stop}
      onContextMenu={stop}
      onKeyDown={(e) => {
        if (e.key === 'Escape') close();
      }}
    >
      {picker.usernames.map((name) => (
        <li key={name} role="option" aria-selected={false}>
          <button type="button" onClick={() => choose(name)}>
            {name || '(no user name)'}
          </button>
        </li>
      ))}
    </ul>
  );
}
