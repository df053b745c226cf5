// Global search as the user types. Only the newest request's reply is drawn;
// Enter records the query in the search history of the context the search
// runs from (the one in the address, else the active one).
import { errorText } from '../lib/pool.mjs';
import { splitHighlights } from '../lib/highlight.mjs';
import { el, errorSlot } from '../lib/dom.mjs';

const TYPE_DELAY_MS = 200;
const QUERY_MAX = 500;

function marked(text, ranges) {
  return el('span', { class: 'search-text' }, splitHighlights(text, ranges).map((piece) =>
    piece.marked ? el('mark', { text: piece.text }) : piece.text));
}

export function mountSearch(root, shared, fromContext) {
  const { bridge } = shared;
  const box = el('input', { type: 'search', id: 'search-box', maxlength: QUERY_MAX, placeholder: 'Search', autocomplete: 'off' });
  const searchError = errorSlot('db_query_global_search');
  const recordError = errorSlot('searchHistory.record');
  const results = el('div', { class: 'results', 'data-view': 'search' });
  const scope = el('p', { class: 'scope' });
  let sequence = 0;
  let timer = null;
  let gone = false;

  const contextId = () => fromContext || shared.activeContextId();

  function drawHistory(entries) {
    results.replaceChildren(el('h3', { text: 'Recent searches' }), el('ul', { class: 'history' },
      entries.map((entry) => el('li', { class: 'history-entry', 'data-id': entry.id ?? '' }, [
        el('button', { type: 'button', class: 'link', text: entry.query ?? '', onclick: () => { box.value = entry.query ?? ''; run(); } }),
      ]))));
  }

  function drawResults(output) {
    const contexts = Array.isArray(output.contexts) ? output.contexts : [];
    const groups = Array.isArray(output.entityGroups) ? output.entityGroups : [];
    const history = Array.isArray(output.searchHistory) ? output.searchHistory : [];
    results.replaceChildren(
      el('h3', { text: 'Contexts' }),
      el('ul', { class: 'context-hits' }, contexts.map((hit) => el('li', { class: 'hit context-hit', 'data-id': hit.id }, [
        el('a', { href: '#/canvas/' + hit.id }, [marked(hit.searchText, hit.ranges)]),
      ]))),
      el('h3', { text: 'Items' }),
      el('div', { class: 'entity-groups' }, groups.map((group) => el('section', { class: 'entity-group', 'data-context-id': group.context?.id ?? '' }, [
        el('h4', { text: group.context?.title ?? '' }),
        el('ul', {}, (group.entities || []).map((hit) => el('li', { class: 'hit entity-hit', 'data-kind': hit.kind, 'data-id': hit.id }, [
          el('a', { href: '#/canvas/' + (group.context?.id ?? '') }, [el('span', { class: 'kind', text: hit.kind + ': ' }), marked(hit.searchText, hit.ranges)]),
        ]))),
      ]))),
      el('h3', { text: 'Earlier searches' }),
      el('ul', { class: 'history-matches' }, history.map((q) => el('li', { class: 'history-match', text: q }))),
    );
  }

  function run() {
    clearTimeout(timer);
    timer = null;
    const mine = ++sequence;
    const query = box.value.slice(0, QUERY_MAX);
    searchError.clear();
    const id = contextId();
    scope.textContent = id ? 'Searching from context ' + id : 'Searching from no context';
    if (query.trim() === '') {
      if (!id) return results.replaceChildren();
      bridge.invoke('db_query_last_search_history_entries', { contextId: id }).then(
        (entries) => { if (!gone && mine === sequence) drawHistory(Array.isArray(entries) ? entries : []); },
        (e) => { if (!gone && mine === sequence) searchError.show(errorText(e)); });
      return;
    }
    bridge.invoke('db_query_global_search', { input: { query } }).then(
      (output) => { if (!gone && mine === sequence) drawResults(output || {}); },
      (e) => { if (!gone && mine === sequence) searchError.show(errorText(e)); });
  }

  box.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(run, TYPE_DELAY_MS);
  });
  box.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    run();
    const query = box.value.slice(0, QUERY_MAX);
    const id = contextId();
    recordError.clear();
    if (query.trim() === '') return;
    if (!id) return recordError.show('There is no context to keep this search in.');
    bridge.invoke('db_execute_mutation', { input: { name: 'searchHistory.record', args: { id: crypto.randomUUID(), contextId: id, query } } })
      .catch((e) => recordError.show(errorText(e)));
  });
  const onState = () => { if (!fromContext && box.value.trim() === '') run(); };
  window.addEventListener('brindlecourt-app-state', onState);

  root.append(el('section', {}, [el('h2', { text: 'Search' }), scope, box, searchError.node, recordError.node, results]));
  run();
  box.focus();
  return {
    unmount() {
      gone = true;
      clearTimeout(timer);
      window.removeEventListener('brindlecourt-app-state', onState);
    },
  };
}
