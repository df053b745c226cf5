// The canvas cards' context menus: a web app, note or file opens, is
// renamed, copied or removed (after a confirmation), a file shown in its
// folder (a link's target in the target's), a web app with sound is
// muted or let through; a split screen opens side by side or either of its
// web apps alone, or is undone.
import { useRef, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { cardMenu, NAME_MAX, readName, splitMenu, type CardKind } from '../lib/menus';
import { ConfirmDialog, FieldDialog } from './dialogs';
import { Menu, useMenu } from './menus';
import { tabSound, toggleMute } from './menus_sound';
import { core, db } from '../lib/core';

export interface CardMenuProps {
  contextId: string;
  rowOf: (kind: CardKind, id: string) => Row | undefined;
  appName: (id: unknown) => string;
  // A note or web app put on the canvas clipboard, as the Copy button does.
  copy: (kind: 'app' | 'note', id: string) => void;
  editNote: (id: string) => void;
  fail: (text: string | null) => void;
}

type Asking = { what: 'rename' | 'remove' | 'undo'; kind: CardKind; row: Row };

const removal = (kind: CardKind, id: string) =>
  kind === 'app' ? db.appRemove(id) : kind === 'note' ? db.noteRemove(id) : kind === 'file' ? db.fileRemove(id) : db.splitRemove(id);

const what = (kind: CardKind) => (kind === 'app' ? 'web app' : kind === 'note' ? 'note' : kind === 'file' ? 'file' : 'split screen');

export function useCardMenu(p: CardMenuProps) {
  const menu = useMenu();
  const target = useRef<{ kind: CardKind; id: string } | null>(null);
  const [asking, setAsking] = useState<Asking | null>(null);

  const open = (e: MouseEvent, kind: CardKind, row: Row) => {
    target.current = { kind, id: String(row.id) };
    const sound = kind === 'app' ? tabSound(String(row.id)) : null;
    const items =
      kind === 'split'
        ? splitMenu(p.appName(row.left_app_id), p.appName(row.right_app_id))
        : cardMenu(kind, sound && (sound.playing || sound.muted) ? sound : undefined);
    menu.open(e, `${what(kind)[0].toUpperCase()}${what(kind).slice(1)} “${cardName(kind, row, p.appName)}”`, items);
  };

  // A file card's path on disk: as it is, or inside the context's folder.
  const fullPath = (row: Row) => {
    const path = String(row.file_path ?? '');
    return path.startsWith('/')
      ? Promise.resolve(path)
      : core.contextFolder(p.contextId).then((answer) => {
          const folder = (answer as { path?: unknown } | null)?.path;
          if (typeof folder !== 'string' || folder === '') throw new Error('The context has no folder.');
          return folder.replace(/\/+$/, '') + '/' + path;
        });
  };
  const openFile = (row: Row) => {
    fullPath(row)
      .then((full) => core.openPath(full))
      .catch((e) => p.fail(errorText(e)));
  };
  // A link is shown where it finally leads.
  const revealFile = (row: Row) => {
    fullPath(row)
      .then(async (full) => {
        const link = await core.linkTarget(full);
        const target = link?.alias && typeof link.targetPath === 'string' && link.targetPath !== '' ? link.targetPath : full;
        await core.revealPath(target);
      })
      .catch((e) => p.fail(errorText(e)));
  };

  const choose = (id: string) => {
    const t = target.current;
    if (!t) return;
    const row = p.rowOf(t.kind, t.id);
    if (!row) return;
    p.fail(null);
    if (id === 'open') {
      if (t.kind === 'app') window.location.hash = '#/app/' + p.contextId + '/' + t.id;
      else if (t.kind === 'split') window.location.hash = '#/split/' + p.contextId + '/' + t.id;
      else if (t.kind === 'note') p.editNote(t.id);
      else if (t.kind === 'file') openFile(row);
    } else if (id === 'reveal' && t.kind === 'file') revealFile(row);
    else if (id === 'open-left' || id === 'open-right') {
      window.location.hash = '#/app/' + p.contextId + '/' + String(id === 'open-left' ? row.left_app_id : row.right_app_id);
    } else if (id === 'copy' && (t.kind === 'app' || t.kind === 'note')) p.copy(t.kind, t.id);
    else if (id === 'mute' && t.kind === 'app') toggleMute(t.id).catch((e) => p.fail(errorText(e)));
    else if (id === 'rename' || id === 'remove' || id === 'undo') setAsking({ what: id, kind: t.kind, row });
  };

  const close = () => setAsking(null);
  let dialog = null;
  if (asking?.what === 'rename') {
    const id = String(asking.row.id);
    dialog = (
      <FieldDialog
        id="rename-dialog"
        label={`The ${what(asking.kind)}'s name`}
        initial={String(asking.row.name ?? '')}
        submitLabel="Rename"
        maxLength={NAME_MAX}
        read={(raw) => {
          const r = readName(raw);
          return r.ok ? { ok: true, value: r.name } : r;
        }}
        onSubmit={(name) => (asking.kind === 'file' ? db.fileRename(id, name) : db.appRename(id, name))}
        onClose={close}
      />
    );
  } else if (asking?.what === 'remove') {
    const id = String(asking.row.id);
    dialog = (
      <ConfirmDialog
        id="remove-dialog"
        danger
        confirmLabel="Remove"
        cancelLabel="Keep it"
        text={`Remove the ${what(asking.kind)} “${cardName(asking.kind, asking.row, p.appName)}” from the canvas?`}
        onConfirm={() => removal(asking.kind, id)}
        onClose={close}
      />
    );
  } else if (asking?.what === 'undo') {
    const id = String(asking.row.id);
    dialog = (
      <ConfirmDialog
        id="undo-split-dialog"
        confirmLabel="Undo split"
        cancelLabel="Keep it"
        text={`Show ${p.appName(asking.row.left_app_id)} and ${p.appName(asking.row.right_app_id)} as two cards again?`}
        onConfirm={() => db.splitDestroy(p.contextId, id)}
        onClose={close}
      />
    );
  }

  const element = (
    <>
      {menu.at ? <Menu at={menu.at} onChoose={choose} onClose={menu.close} /> : null}
      {dialog}
    </>
  );
  return { open, element };
}

function cardName(kind: CardKind, row: Row, appName: (id: unknown) => string): string {
  const cut = (t: string) => (Array.from(t).length > 60 ? Array.from(t).slice(0, 59).join('') + '…' : t);
  if (kind === 'note')
    return cut(
      String(row.content ?? '')
        .split('\n')[0]
        .trim() || 'Note',
    );
  if (kind === 'split') return cut(appName(row.left_app_id) + ' | ' + appName(row.right_app_id));
  return cut(String(row.name ?? ''));
}
