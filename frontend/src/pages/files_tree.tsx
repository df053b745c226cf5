// The folder tree beside a listing: rooted at the place the shown folder
// belongs to (the context's folder, the home folder or "/"), each folder's
// children read only when it is opened, at most TREE_LIMIT of them.
import { useLayoutEffect, useState } from 'preact/hooks';
import { rawErrorText } from '../bridge';

import { useGone } from '../shared';
import { baseName, chain, isAbsolute, isInside } from './files_paths';
import { core } from '../lib/core';

export const TREE_LIMIT = 200;

type Children = { loading: true } | { names: string[]; more: boolean } | { error: string };

// A folder the listing beside the tree reads: its reply ({names, kinds}, or
// null when it reads no names), told once it comes.
export interface ListedFolder {
  folder: string;
  reply: Promise<unknown>;
  tell: (reply: unknown) => void;
}

// The child folders a names listing holds, as list_tree_children reads them:
// the first TREE_LIMIT folders in readdir order, none dot-named; null when
// the reply is no names listing, or when its names come in the drawn order
// ("placed") and hold more folders than that, whose first ones readdir alone
// can tell.
export function childFolders(reply: unknown): { names: string[]; more: boolean } | null {
  const r = reply as { names?: unknown; kinds?: unknown; placed?: unknown } | null;
  if (!Array.isArray(r?.names) || typeof r.kinds !== 'string' || r.kinds.length !== r.names.length) return null;
  const names: string[] = [];
  for (let i = 0; i < r.names.length && names.length < TREE_LIMIT; i += 1) {
    const name = r.names[i];
    if (r.kinds[i] === 'd' && typeof name === 'string' && name !== '' && !name.startsWith('.')) names.push(name);
  }
  if (r.placed !== undefined && names.length >= TREE_LIMIT) return null;
  return { names: names.sort((a, b) => a.localeCompare(b)), more: names.length >= TREE_LIMIT };
}

interface TreeProps {
  root: string;
  rootLabel: string;
  current: string;
  refresh: number;
  // The shown folder's own listing, when it reads the folder's names.
  listed?: ListedFolder | null;
  onOpen: (path: string) => void;
  // An item of the listing dropped on a folder: moved into it. Without it
  // the tree takes no drops (the destination dialog's tree).
  onDropInto?: (folder: string, dragged: string) => void;
  // What the tree is called for assistive technology.
  treeLabel?: string;
  // A refusal of the core in words a person reads.
  explain?: (raw: string) => string;
}

// The type under which the listing's items are dragged: their path.
export const DRAGGED_PATH = 'application/x-brindlecourt-path';

export function FolderTree({
  root,
  rootLabel,
  current,
  refresh,
  listed,
  onOpen,
  onDropInto,
  treeLabel = 'Folders',
  explain = (t) => t,
}: TreeProps) {
  const [over, setOver] = useState<string | null>(null);
  const [children, setChildren] = useState<Map<string, Children>>(new Map());
  const [open, setOpen] = useState<Set<string>>(new Set());
  const gone = useGone();

  const load = (path: string) => {
    // Never a request for an empty or relative path.
    if (!isAbsolute(path)) return;
    setChildren((m) => new Map(m).set(path, { loading: true }));
    const read = () => ask(path);
    if (listed?.folder !== path) return read();
    void listed.reply.then((reply) => {
      const known = childFolders(reply);
      if (!known) return read();
      if (!gone.current) setChildren((m) => new Map(m).set(path, known));
    });
  };
  const ask = (path: string) => {
    core.treeChildren(path, TREE_LIMIT).then(
      (reply) => {
        if (gone.current) return;
        const list = Array.isArray(reply) ? reply : [];
        const names = list.map((e) => String((e as { name?: unknown } | null)?.name ?? '')).filter((n) => n !== '');
        names.sort((a, b) => a.localeCompare(b));
        setChildren((m) => new Map(m).set(path, { names, more: list.length >= TREE_LIMIT }));
      },
      (e) => {
        if (!gone.current) setChildren((m) => new Map(m).set(path, { error: explain(rawErrorText(e)) }));
      },
    );
  };

  // A new root starts closed; a change on disk reads the open folders again.
  useLayoutEffect(() => {
    setOpen(new Set());
  }, [root]);
  useLayoutEffect(() => {
    setChildren(new Map());
  }, [root, refresh]);

  // The way down to the shown folder stays open, the folder itself too.
  useLayoutEffect(() => {
    if (!isInside(current, root)) return;
    setOpen((s) => {
      const next = new Set(s);
      for (const p of chain(current, root)) next.add(p);
      return next;
    });
  }, [current, root, refresh]);

  useLayoutEffect(() => {
    for (const p of open) if (!children.has(p)) load(p);
  });

  const toggle = (path: string) =>
    setOpen((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  const way = isInside(current, root) ? chain(current, root) : [];

  // A render function, not a component: the nodes keep their elements (and
  // focus) across draws.
  const node = (path: string, label: string) => {
    const isOpen = open.has(path);
    const kids = children.get(path);
    let names: string[] = kids && 'names' in kids ? kids.names : [];
    // A folder on the way down is shown even past the limit.
    const at = way.indexOf(path);
    const next = at >= 0 && at + 1 < way.length ? way[at + 1] : null;
    if (next && kids && 'names' in kids && !names.includes(baseName(next))) names = [...names, baseName(next)];
    return (
      <li key={path} class="tree-node" data-path={path}>
        <div
          class="entry"
          data-kind="folder"
          aria-current={path === current ? 'true' : undefined}
          data-drop={over === path ? 'over' : undefined}
          onDragOver={(e) => {
            if (!onDropInto || !e.dataTransfer?.types.includes(DRAGGED_PATH)) return;
            e.preventDefault();
            e.dataTransfer.dropEffect = 'move';
            if (over !== path) setOver(path);
          }}
          onDragLeave={() => setOver((o) => (o === path ? null : o))}
          onDrop={(e) => {
            setOver(null);
            const dragged = e.dataTransfer?.getData(DRAGGED_PATH) ?? '';
            if (!onDropInto || !isAbsolute(dragged)) return;
            e.preventDefault();
            onDropInto(path, dragged);
          }}
        >
          <button
            type="button"
            class="tree-toggle"
            aria-expanded={isOpen}
            aria-label={(isOpen ? 'Hide folders in ' : 'Show folders in ') + label}
            onClick={() => toggle(path)}
          >
            {isOpen ? '▾' : '▸'}
          </button>
          <span class="icon" aria-hidden="true">
            📁
          </span>
          <button type="button" class="entry-name" onClick={() => onOpen(path)}>
            {label}
          </button>
          <span class="size"></span>
        </div>
        {isOpen ? (
          <ul>
            {!kids || 'loading' in kids ? <li class="muted tree-note">Loading…</li> : null}
            {kids && 'error' in kids ? (
              <li class="error tree-note" role="alert">
                {kids.error}
              </li>
            ) : null}
            {kids && 'names' in kids && names.length === 0 ? <li class="muted tree-note">No folders inside</li> : null}
            {names.map((n) => node(path === '/' ? '/' + n : path + '/' + n, n))}
            {kids && 'names' in kids && kids.more ? <li class="muted tree-note">Only the first {TREE_LIMIT} folders are shown</li> : null}
          </ul>
        ) : null}
      </li>
    );
  };

  return (
    <nav class="tree" data-part="tree" aria-label={treeLabel}>
      <ul class="tree-root">{node(root, rootLabel)}</ul>
    </nav>
  );
}
