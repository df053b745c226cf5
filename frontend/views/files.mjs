// A context's file browser: where it stands (its navigation row), the
// listing and tree of that folder, the context's folder links and trash
// entries, and the sort order saved for the folder.
import { errorText, mirrorPool } from '../lib/pool.mjs';
import { el, errorSlot } from '../lib/dom.mjs';

const PATH_MAX = 4096;
const NAME_MAX = 255;

export function mountFiles(root, shared, contextId) {
  const { bridge } = shared;
  const mutate = (name, args) => bridge.invoke('db_execute_mutation', { input: { name, args } });
  const navError = errorSlot('navigation');
  const linkError = errorSlot('links');
  const trashError = errorSlot('trash');
  const sortError = errorSlot('sort');
  const listing = el('div', { class: 'listing', 'data-part': 'listing' });
  const tree = el('div', { class: 'tree', 'data-part': 'tree' });
  const where = el('p', { class: 'where' });
  const pathBox = el('input', { type: 'text', id: 'nav-path', maxlength: PATH_MAX, placeholder: 'Folder path' });
  const rootKind = el('select', { id: 'nav-root' }, [el('option', { value: 'home', text: 'home' }), el('option', { value: 'absolute', text: 'absolute' })]);
  const links = el('ul', { class: 'links' });
  const trash = el('ul', { class: 'trash' });
  const sortColumn = el('select', { id: 'sort-column' }, ['name', 'type', 'modified'].map((c) => el('option', { value: c, text: c })));
  const sortDirection = el('select', { id: 'sort-direction' }, ['asc', 'desc'].map((d) => el('option', { value: d, text: d })));
  const sortState = el('span', { class: 'sort-state' });
  let prefs = [];
  let gone = false;
  let listed = null;

  const nav = () => navPool.rows()[0] || null;
  // An operating-system folder's key: "os:" and its location, "~/" for home.
  const folderKey = () => {
    const n = nav();
    if (!n) return 'os:~/';
    return 'os:' + (n.os_root_kind === 'absolute' ? n.os_path : '~/' + n.os_path);
  };

  function showListing() {
    const n = nav();
    const key = folderKey();
    if (listed === key) return;
    listed = key;
    const folderPath = n ? n.os_path : '';
    for (const [node, command, args] of [[listing, 'get_files_metadata', { folderPath }], [tree, 'list_tree_children', { folderPath, limit: 200 }]]) {
      node.replaceChildren(el('p', { text: 'Loading…' }));
      bridge.invoke(command, args).then(
        (entries) => {
          if (gone) return;
          const list = Array.isArray(entries) ? entries : [];
          node.replaceChildren(el('ul', {}, list.slice(0, 1000).map((e) => el('li', { text: (e && (e.name ?? e.path)) ?? JSON.stringify(e) }))));
        },
        (e) => { if (!gone) node.replaceChildren(el('p', { class: 'error', role: 'alert', 'data-error': command, text: errorText(e) })); });
    }
  }

  function drawSort() {
    const p = prefs.find((x) => x.folderKey === folderKey());
    sortState.textContent = p ? p.column + ' ' + p.direction : 'default order';
    sortState.dataset.folderKey = folderKey();
    if (p) {
      sortColumn.value = p.column;
      sortDirection.value = p.direction;
    }
  }

  function readPrefs() {
    bridge.invoke('db_query_file_browser_sort_preferences', {}).then(
      (list) => {
        if (gone) return;
        sortError.clear();
        prefs = Array.isArray(list) ? list : [];
        drawSort();
      },
      (e) => { if (!gone) sortError.show(errorText(e)); });
  }

  function draw() {
    const n = nav();
    where.textContent = n ? n.os_root_kind + ': ' + (n.os_path || '(root)') + (n.context_link_id ? ' via link ' + n.context_link_id : '') : 'No folder chosen yet';
    where.dataset.path = n ? n.os_path : '';
    if (n && document.activeElement !== pathBox) {
      pathBox.value = n.os_path;
      rootKind.value = n.os_root_kind;
    }
    links.replaceChildren(...linkPool.rows().map((link) => {
      const name = el('input', { type: 'text', class: 'link-name', maxlength: NAME_MAX, value: link.display_name ?? '' });
      const target = el('input', { type: 'text', class: 'link-target', maxlength: PATH_MAX, value: link.target_path ?? '' });
      const act = (name, args) => { linkError.clear(); mutate(name, args).catch((e) => linkError.show(errorText(e))); };
      return el('li', { class: 'link', 'data-id': link.id }, [
        el('span', { class: 'link-label', text: (link.display_name ?? '') + ' → ' + (link.target_root_kind ?? '') + ':' + (link.target_path ?? '') }),
        name, el('button', { type: 'button', class: 'rename', text: 'Rename', onclick: () => act('fileBrowser.linkRename', { id: link.id, contextId, displayName: name.value }) }),
        target, el('button', { type: 'button', class: 'retarget', text: 'Retarget', onclick: () => act('fileBrowser.linkUpdateTarget', { id: link.id, contextId, targetRootKind: link.target_root_kind || 'home', targetPath: target.value }) }),
        el('button', { type: 'button', class: 'remove', text: 'Remove', onclick: () => act('fileBrowser.linkRemove', { id: link.id, contextId }) }),
      ]);
    }));
    trash.replaceChildren(...trashPool.rows().map((entry) => el('li', { class: 'trash-entry', 'data-id': entry.id }, [
      el('span', { text: (entry.original_relative_path ?? '') + ' (' + (entry.state ?? '') + ')' }),
      el('button', { type: 'button', class: 'remove', text: 'Remove', onclick: () => {
        trashError.clear();
        mutate('fileBrowser.trashRemove', { id: entry.id, contextId, expectedState: entry.state }).catch((e) => trashError.show(errorText(e)));
      } }),
    ])));
    for (const [pool, slot] of [[navPool, navError], [linkPool, linkError], [trashPool, trashError]]) if (pool.error()) slot.show(pool.error());
    drawSort();
    if (!navPool.loading()) showListing();
  }

  const navPool = mirrorPool(bridge, { name: 'pool.fileBrowserNavigation.byContext', contextId }, draw);
  const linkPool = mirrorPool(bridge, { name: 'pool.fileBrowserLink.byContext', contextId }, draw);
  const trashPool = mirrorPool(bridge, { name: 'pool.fileBrowserTrashEntry.byContext', contextId }, draw);
  readPrefs();

  const go = el('button', { type: 'button', id: 'nav-go', text: 'Go', onclick: () => {
    navError.clear();
    mutate('fileBrowser.navigationUpsert', {
      contextId, osRootKind: rootKind.value, osPath: pathBox.value, contextRootKind: 'context', contextPath: '', contextLinkId: null,
    }).catch((e) => navError.show(errorText(e)));
  } });
  const reset = el('button', { type: 'button', id: 'nav-reset', text: 'Reset', onclick: () => {
    navError.clear();
    mutate('fileBrowser.navigationReset', { contextId }).catch((e) => navError.show(errorText(e)));
  } });
  const linkName = el('input', { type: 'text', id: 'link-name', maxlength: NAME_MAX, placeholder: 'Link name' });
  const linkTarget = el('input', { type: 'text', id: 'link-target', maxlength: PATH_MAX, placeholder: 'Target path' });
  const addLink = el('button', { type: 'button', id: 'link-create', text: 'Add link', onclick: () => {
    linkError.clear();
    mutate('fileBrowser.linkCreate', { id: crypto.randomUUID(), contextId, targetRootKind: 'home', targetPath: linkTarget.value, displayName: linkName.value })
      .then(() => { linkName.value = ''; linkTarget.value = ''; }, (e) => linkError.show(errorText(e)));
  } });
  const saveSort = el('button', { type: 'button', id: 'sort-save', text: 'Sort', onclick: () => {
    sortError.clear();
    mutate('fileBrowser.sortPreferenceUpsert', { folderKey: folderKey(), column: sortColumn.value, direction: sortDirection.value })
      .then(readPrefs, (e) => sortError.show(errorText(e)));
  } });
  const clearSort = el('button', { type: 'button', id: 'sort-clear', text: 'Default order', onclick: () => {
    sortError.clear();
    mutate('fileBrowser.sortPreferenceRemove', { folderKey: folderKey() }).then(readPrefs, (e) => sortError.show(errorText(e)));
  } });

  root.append(el('section', { 'data-view': 'files' }, [
    el('h2', { text: 'Files' }),
    where, el('p', {}, [rootKind, ' ', pathBox, ' ', go, ' ', reset]), navError.node,
    el('p', {}, [sortColumn, ' ', sortDirection, ' ', saveSort, ' ', clearSort, ' ', sortState]), sortError.node,
    el('h3', { text: 'Listing' }), listing,
    el('h3', { text: 'Tree' }), tree,
    el('h3', { text: 'Links' }), el('p', {}, [linkName, ' ', linkTarget, ' ', addLink]), linkError.node, links,
    el('h3', { text: 'Trash' }), trashError.node, trash,
  ]));
  draw();
  return {
    unmount() {
      gone = true;
      for (const p of [navPool, linkPool, trashPool]) p.close();
    },
  };
}
