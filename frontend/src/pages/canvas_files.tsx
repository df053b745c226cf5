// Picks a file or folder of the context's own folder for the canvas: the
// folder as the core names it, listed through the file commands, one level
// at a time. A typed path is taken only inside that folder; the card keeps
// the path relative to it.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';

import { insideFolder } from '../lib/canvas_paths';
import { useGone } from '../shared';
import { ErrorSlot } from './error_slot';
import { core } from '../lib/core';

// The most entries one folder shows.
const LISTED_MAX = 500;
const PATH_MAX = 4096;

interface Entry {
  name: string;
  isDirectory: boolean;
}

const entriesOf = (reply: unknown): Entry[] => {
  const list = Array.isArray(reply) ? reply : (reply as { files?: unknown } | null)?.files;
  if (!Array.isArray(list)) return [];
  return list.slice(0, LISTED_MAX).flatMap((e) => {
    const name = (e as { name?: unknown } | null)?.name;
    return typeof name === 'string' && name !== '' ? [{ name, isDirectory: (e as { isDirectory?: unknown }).isDirectory === true }] : [];
  });
};

export function FilePicker({
  contextId,
  onPick,
  onClose,
}: {
  contextId: string;
  onPick: (file: { path: string; name: string; isDirectory: boolean }) => Promise<unknown>;
  onClose: () => void;
}) {
  const [folder, setFolder] = useState<string | null>(null);
  const [sub, setSub] = useState<string[]>([]);
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const typed = useRef<HTMLInputElement>(null);
  const gone = useGone();

  useLayoutEffect(() => {
    // The keyboard starts in the picker.
    typed.current?.focus({ preventScroll: true });
    core.contextFolder(contextId).then(
      (answer) => {
        if (gone.current) return;
        const reply = answer as { path?: unknown } | null;
        if (typeof reply?.path === 'string' && reply.path !== '') setFolder(reply.path.replace(/\/+$/, ''));
        else setError('The context has no folder.');
      },
      (e) => {
        if (!gone.current) setError(errorText(e));
      },
    );
  }, [contextId]);

  useLayoutEffect(() => {
    if (folder === null) return;
    setEntries(null);
    core.filesMetadata([folder, ...sub].join('/')).then(
      (reply) => {
        if (!gone.current) setEntries(entriesOf(reply));
      },
      (e) => {
        if (!gone.current) setError(errorText(e));
      },
    );
  }, [folder, sub.join('/')]);

  const pick = (path: string, isDirectory: boolean) => {
    setError(null);
    const name = path.split('/').filter(Boolean).at(-1) ?? path;
    onPick({ path, name, isDirectory }).catch((e) => {
      if (!gone.current) setError(errorText(e));
    });
  };
  // A path typed before the folder's name came back waits for it.
  const pendingTyped = useRef<string | null>(null);
  const addTyped = (value: string, base: string) => {
    const inside = insideFolder(base, [...sub].join('/'), value);
    if (!inside.ok) {
      setError(inside.text);
      return;
    }
    // Whether it is there, and a folder, is the core's to say.
    core.entryExists(inside.absolute).then(
      (there) => {
        if (gone.current) return;
        if (there !== true) {
          setError(`“${value.slice(0, 200)}” is not in this context's folder.`);
          return;
        }
        core.filesMetadata(inside.absolute).then(
          () => pick(inside.relative, true),
          () => pick(inside.relative, false),
        );
      },
      (e2) => {
        if (!gone.current) setError(errorText(e2));
      },
    );
  };
  const pickTyped = (e: Event) => {
    e.preventDefault();
    setError(null);
    const value = (typed.current as HTMLInputElement).value.trim();
    if (value === '') {
      setError("Type the path of a file in this context's folder.");
      return;
    }
    if (folder === null) {
      pendingTyped.current = value;
      return;
    }
    addTyped(value, folder);
  };
  useLayoutEffect(() => {
    if (folder === null || pendingTyped.current === null) return;
    const value = pendingTyped.current;
    pendingTyped.current = null;
    addTyped(value, folder);
  }, [folder]);

  return (
    <div
      class="file-picker"
      role="dialog"
      aria-label="Add a file from the context's folder"
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        // The picker's own: the canvas does not also let go of a cut.
        e.preventDefault();
        onClose();
      }}
    >
      <p class="picker-where">{sub.length === 0 ? "The context's folder" : "The context's folder / " + sub.join(' / ')}</p>
      <ErrorSlot name="canvasFile.create" text={error} />
      {sub.length > 0 ? (
        <button type="button" id="picker-up" onClick={() => setSub(sub.slice(0, -1))}>
          Up
        </button>
      ) : null}
      {folder !== null && entries === null && !error ? <p>Reading the folder…</p> : null}
      {entries !== null && entries.length === 0 ? <p class="picker-empty">This folder is empty.</p> : null}
      <ul class="picker-entries">
        {(entries ?? []).map((entry) => (
          <li key={entry.name}>
            {entry.isDirectory ? (
              <button type="button" class="picker-open" onClick={() => setSub([...sub, entry.name])}>
                📁 {entry.name}
              </button>
            ) : (
              <span class="picker-name">📄 {entry.name}</span>
            )}
            <button
              type="button"
              class="picker-add"
              data-name={entry.name}
              onClick={() => pick([...sub, entry.name].join('/'), entry.isDirectory)}
            >
              Add
            </button>
          </li>
        ))}
      </ul>
      <form class="picker-typed" onSubmit={pickTyped}>
        <input type="text" id="picker-path" aria-label="Path of a file in the context's folder" maxLength={PATH_MAX} ref={typed} />
        <button type="submit" id="picker-path-add">
          Add this path
        </button>
      </form>
      <button type="button" id="picker-close" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
