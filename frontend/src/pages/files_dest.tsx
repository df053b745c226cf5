// Where a copy or a move goes: a dialog with the folder tree of a place (the
// context's folder, Home or the whole computer), the chosen folder marked in
// it and named as a trail of folders, a way to make a new folder there, and
// "Copy here" / "Move here". A copy into the item's own folder takes a free
// name beside it. The dialog only chooses; the job runs in the Jobs list.
import { useRef, useState } from 'preact/hooks';
import { rawErrorText } from '../bridge';

import { bridge } from '../shared';
import { useAction, useModal } from './dialogs';
import { ErrorSlot } from './error_slot';
import { fileProblem, freeName, nameProblem, PLACE_LABELS, placeOf, type PlaceKind, type Places } from './files_names';
import { baseName, chain, joinPath, NAME_MAX, parentOf } from './files_paths';
import { FolderTree } from './files_tree';
import { core } from '../lib/core';

export type Kind = 'copy' | 'move';

export interface Item {
  path: string;
  name: string;
  isFolder: boolean;
}

interface Props {
  item: Item;
  places: Places;
  // The job to start once the destination is chosen.
  onChoose: (kind: Kind, destination: string) => void;
  // A folder was made: what is on disk changed.
  onChanged: () => void;
  onClose: () => void;
}

const rootOf = (kind: PlaceKind, places: Places) => (kind === 'context' ? places.contextFolder : kind === 'home' ? places.home : '/');

export function DestinationDialog({ item, places, onChoose, onChanged, onClose }: Props) {
  const node = useModal(onClose);
  const action = useAction(node);
  const start = parentOf(item.path) ?? '/';
  const first = placeOf(start, places);
  const [place, setPlace] = useState<PlaceKind>(first.kind);
  const [chosen, setChosen] = useState(start);
  const [refresh, setRefresh] = useState(0);
  const newName = useRef<HTMLInputElement>(null);
  const root = rootOf(place, places) ?? '/';
  const label = PLACE_LABELS[place];
  const trail = chain(chosen, root)
    .map((p, i) => (i === 0 ? label : baseName(p)))
    .join(' › ');
  const words = (e: unknown) => new Error(fileProblem(rawErrorText(e), places));

  const choosePlace = (kind: PlaceKind) => {
    const to = rootOf(kind, places);
    if (to === null) return;
    action.setError(null);
    setPlace(kind);
    setChosen(kind === first.kind ? start : to);
  };

  const makeFolder = (e: Event) => {
    e.preventDefault();
    const name = (newName.current as HTMLInputElement).value;
    const problem = nameProblem(name);
    if (problem !== null) return action.setError(problem);
    const made = joinPath(chosen, name);
    action.setError(null);
    core.makeFolder(made).then(
      () => {
        (newName.current as HTMLInputElement).value = '';
        setChosen(made);
        setRefresh((n) => n + 1);
        onChanged();
      },
      (err) => action.setError(words(err).message),
    );
  };

  const finish = (kind: Kind) =>
    action.run(async () => {
      if (kind === 'move' && chosen === start)
        throw new Error('“' + item.name + '” is already in this folder. Choose another folder to move it to.');
      let name = item.name;
      if (kind === 'copy' && chosen === start)
        name = await freeName(bridge, chosen, item.name, item.isFolder).catch((err) => {
          throw words(err);
        });
      onChoose(kind, joinPath(chosen, name));
    });

  return (
    <dialog id="copy-dialog" class="dest-dialog" ref={node} aria-label={'Copy or move “' + item.name + '”'}>
      <h3 class="dialog-title">Copy or move “{item.name}”</h3>
      <p class="dest-places" role="group" aria-label="Place">
        {(['context', 'home', 'computer'] as PlaceKind[]).map((kind) => (
          <button
            type="button"
            class="dest-place"
            data-place={kind}
            aria-pressed={place === kind}
            disabled={rootOf(kind, places) === null}
            onClick={() => choosePlace(kind)}
          >
            {PLACE_LABELS[kind]}
          </button>
        ))}
      </p>
      <div class="dest-tree">
        <FolderTree
          root={root}
          rootLabel={label}
          current={chosen}
          refresh={refresh}
          treeLabel="Destination folders"
          onOpen={(p) => {
            action.setError(null);
            setChosen(p);
          }}
          explain={(t) => fileProblem(t, places)}
        />
      </div>
      <p class="dest-where" data-folder={chosen}>
        To: <strong>{trail}</strong>
      </p>
      <form class="dest-new" onSubmit={makeFolder}>
        <input
          type="text"
          id="dest-new-name"
          maxLength={NAME_MAX * 2}
          placeholder="New folder name"
          aria-label="New folder name"
          ref={newName}
        />
        <button type="submit" id="dest-new-create">
          Create
        </button>
      </form>
      <ErrorSlot name="copy-dialog" text={action.error} />
      <p class="dialog-buttons">
        <button type="button" class="dialog-cancel" onClick={() => node.current?.close()}>
          Cancel
        </button>
        <button type="button" id="dest-copy" disabled={action.busy} onClick={() => finish('copy')}>
          Copy here
        </button>
        <button type="button" id="dest-move" disabled={action.busy} onClick={() => finish('move')}>
          Move here
        </button>
      </p>
    </dialog>
  );
}
