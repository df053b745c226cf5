// A split screen's own view: its two web apps side by side, each under its
// address bar, or one of them alone. The split-screen menu changes how they
// share the window (the context keeps the choice) or undoes the split.
import { useLayoutEffect, useState } from 'preact/hooks';
import { errorText, type Row } from '../bridge';
import { pools } from '../commands';
import { splitViewMenu, type SplitLayout } from '../lib/menus';
import { useGone, usePool } from '../shared';
import { ConfirmDialog } from './dialogs';
import { ErrorSlot } from './error_slot';
import { LiveTab } from './live_tab';
import { Menu, useMenu } from './menus';
import { UrlBar } from './urlbar';
import { usedApp, useTitleNames } from './app_use';
import { db } from '../lib/core';

export function SplitView({ contextId, splitId }: { contextId: string; splitId: string }) {
  const apps = usePool<Row>(pools.canvasApp, contextId);
  const splits = usePool<Row>(pools.canvasSplit, contextId);
  const contexts = usePool<Row>(pools.context);
  const [layout, setLayout] = useState<SplitLayout>('split');
  const [error, setError] = useState<string | null>(null);
  const [undoing, setUndoing] = useState(false);
  const menu = useMenu();
  const gone = useGone();

  const split = splits.get(splitId);
  const leftId = split ? String(split.left_app_id ?? '') : '';
  const rightId = split ? String(split.right_app_id ?? '') : '';
  const left = apps.get(leftId);
  const right = apps.get(rightId);
  const context = contexts.get(contextId);
  const name = (row: Row | undefined) => String(row?.name || 'Web app');
  useTitleNames(apps);

  const show = (next: SplitLayout) => {
    if (!split) return;
    setError(null);
    const write =
      next === 'split' ? db.showSplit(contextId, splitId, leftId, rightId) : db.showSolo(contextId, next === 'left' ? leftId : rightId);
    write.then(
      () => {
        if (!gone.current) setLayout(next);
      },
      (e) => {
        if (!gone.current) setError(errorText(e));
      },
    );
  };
  // The view shows the split once both of its apps are known.
  const ready = !!(split && left && right);
  useLayoutEffect(() => {
    if (!ready) return;
    show('split');
    // Opening the split opens both of its web apps.
    usedApp(leftId, true);
    usedApp(rightId, true);
  }, [ready]);

  const waiting = apps.loading() || splits.loading() || contexts.loading();
  const refused =
    !waiting && (!split || !left || !right || !context)
      ? apps.error() || splits.error() || contexts.error() || 'This split screen is not on the canvas of this context.'
      : null;
  const pane = (row: Row | undefined, side: 'left' | 'right') =>
    row && context ? (
      <div class="split-pane" data-side={side} key={String(row.id)}>
        <h3>{name(row)}</h3>
        <UrlBar tabId={String(row.id)} contextId={contextId} known={String(row.url ?? '')} />
        <LiveTab
          class="tab-frame"
          tabId={String(row.id)}
          url={String(row.url ?? '')}
          profileId={String(context.cef_profile_id ?? '')}
          contextId={contextId}
          scroll={{ x: Math.round(Number(row.scroll_x ?? 0)) || 0, y: Math.round(Number(row.scroll_y ?? 0)) || 0 }}
          onError={(text) => {
            if (!gone.current) setError(text);
          }}
        />
      </div>
    ) : null;

  return (
    <section class="split-view" data-view="split" data-split-id={splitId} data-layout={layout}>
      <h2>{split ? `${name(left)} | ${name(right)}` : 'Split screen'}</h2>
      <p class="split-view-bar">
        <a href={'#/canvas/' + contextId}>Back to the canvas</a>
        <button
          type="button"
          id="split-menu"
          aria-haspopup="menu"
          disabled={!ready}
          onClick={(e) => menu.openBelow(e, 'Split screen', splitViewMenu(layout, name(left), name(right)))}
        >
          Split screen ▾
        </button>
      </p>
      <ErrorSlot name="split" text={error ?? refused} />
      {ready ? (
        <div class="split-panes">
          {layout !== 'right' ? pane(left, 'left') : null}
          {layout !== 'left' ? pane(right, 'right') : null}
        </div>
      ) : null}
      {menu.at ? (
        <Menu
          at={menu.at}
          onClose={menu.close}
          onChoose={(id) => {
            if (id === 'undo') setUndoing(true);
            else show(id as SplitLayout);
          }}
        />
      ) : null}
      {undoing ? (
        <ConfirmDialog
          id="undo-split-dialog"
          confirmLabel="Undo split"
          cancelLabel="Keep it"
          text={`Show ${name(left)} and ${name(right)} as two cards again?`}
          onConfirm={() =>
            db.splitDestroy(contextId, splitId).then(() => {
              window.location.hash = '#/canvas/' + contextId;
            })
          }
          onClose={() => setUndoing(false)}
        />
      ) : null}
    </section>
  );
}
