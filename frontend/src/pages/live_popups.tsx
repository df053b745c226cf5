// The pop-up windows a live tab's page opened, drawn over its surface where
// the page asked (the core keeps them inside the tab): each is streamed as
// its tab is, under its own surface id, with its title, a close button, and
// the pointer, wheel, keys and text passed on to it.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, type TabFrame } from '../bridge';
import { FrameQueue, keyHandler, pointerInput, textHandler, wheelInput, type TabInput } from '../lib/live';
import { nextPopups, popupBox, type PopupWindow } from '../lib/popups';
import { popupText } from '../lib/page_requests';
import { popupOfTab } from '../lib/extensions';
import { bridge, useGone } from '../shared';
import { drawPicture, FramePixels, releasePicture, type Picture } from '../lib/frame_pixels';
import { core, onEvent } from '../lib/core';

const START_RETRIES = 20;
const START_RETRY_MS = 250;
const INPUT_QUEUE_MAX = 200;

export interface LivePopupsProps {
  tabId: string;
  // The tab streams (its pop-ups stream only then).
  live: boolean;
  // The tab's size in its own pixels, which the pop-ups' places refer to.
  tabSize: () => { width: number; height: number };
  onChange?: (count: number) => void;
  onError?: (text: string) => void;
}

export function LivePopups(props: LivePopupsProps) {
  const [popups, setPopups] = useState<PopupWindow[]>([]);
  const gone = useGone();
  const latest = useRef(props);
  latest.current = props;
  useLayoutEffect(() => {
    const stop = onEvent('tab-popup-event', (event) => {
      if (gone.current) return;
      setPopups((old) => {
        const next = nextPopups(old, event.payload, props.tabId);
        if (next !== old) latest.current.onChange?.(next.length);
        return next;
      });
    });
    return stop;
  }, [props.tabId]);
  const size = props.tabSize();
  return (
    <>
      {popups.map((w) => {
        const placed = popupBox(w, size);
        return (
          <PopupView
            key={w.popup}
            tabId={props.tabId}
            window={w}
            live={props.live}
            box={placed.box}
            headInside={placed.headInside}
            onError={props.onError}
          />
        );
      })}
    </>
  );
}

function PopupView({
  tabId,
  window: w,
  live,
  box,
  headInside,
  onError,
}: {
  tabId: string;
  window: PopupWindow;
  live: boolean;
  box: Record<string, string>;
  headInside: boolean;
  onError?: (text: string) => void;
}) {
  const surface = useRef<HTMLCanvasElement>(null);
  const keys = useRef<HTMLTextAreaElement>(null);
  const gone = useGone();
  const s = useRef({ streaming: false, retries: 0, timer: 0, inputs: [] as TabInput[], busy: false }).current;
  const fail = (e: unknown) => {
    if (!gone.current) onError?.(errorText(e));
  };

  useLayoutEffect(() => {
    if (!live) return undefined;
    const pixels = new FramePixels();
    const queue = new FrameQueue<TabFrame, Picture>(
      (frame) => pixels.decode(frame.image as Uint8Array<ArrayBuffer>),
      (picture) => drawPicture(surface.current, picture),
      releasePicture,
    );
    const stopFrames = bridge.tabFrames(w.popup, (frame) => queue.push(frame));
    const start = () => {
      if (gone.current) return;
      core.startTabStream(w.popup, window.devicePixelRatio || 1).then(
        () => {
          s.streaming = true;
        },
        (e) => {
          if (!gone.current && s.retries++ < START_RETRIES) s.timer = window.setTimeout(start, START_RETRY_MS);
          else fail(e);
        },
      );
    };
    start();
    return () => {
      window.clearTimeout(s.timer);
      stopFrames();
      queue.close();
      if (s.streaming) core.stopTabStream(w.popup).catch(() => {});
      s.streaming = false;
    };
  }, [w.popup, live]);

  // One input call at a time, as for the tab itself.
  const pump = () => {
    if (s.busy || gone.current) return;
    const event = s.inputs.shift();
    if (!event) return;
    s.busy = true;
    core
      .tabInput(w.popup, event)
      .catch(() => {})
      .finally(() => {
        s.busy = false;
        pump();
      });
  };
  const send = (event: TabInput | null) => {
    if (!event || !s.streaming) return;
    const last = s.inputs.length - 1;
    if (event.type === 'pointerMove' && last >= 0 && s.inputs[last].type === 'pointerMove') s.inputs[last] = event;
    else if (s.inputs.length < INPUT_QUEUE_MAX) s.inputs.push(event);
    else return;
    pump();
  };
  const area = () => (surface.current as HTMLCanvasElement).getBoundingClientRect();
  const size = () => ({ width: w.width, height: w.height });
  const onPointer = (e: PointerEvent) => {
    e.stopPropagation();
    if (e.type === 'pointerdown') {
      e.preventDefault();
      keys.current?.focus({ preventScroll: true });
      (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    }
    send(pointerInput(e, area(), size()));
  };
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    e.stopPropagation();
    send(wheelInput(e, area(), size()));
  };
  const onKey = keyHandler(send);
  const onText = textHandler(send);
  const close = (e: MouseEvent) => {
    e.stopPropagation();
    // An extension's pop-up is closed through its extension.
    if (popupOfTab(tabId)?.owns(w.popup)) popupOfTab(tabId)?.dismiss();
    else core.closeTab(w.popup).catch(fail);
  };
  const title = popupText({ title: w.title || null, url: null, readable: null });
  return (
    <div
      class={'live-popup-window' + (headInside ? ' head-inside' : '')}
      data-popup={w.popup}
      style={box}
      onPointerDown={(e) => e.stopPropagation()}
    >
      <div class="live-popup-head">
        <span class="live-popup" role="status">
          {title}
        </span>
        <button type="button" class="live-popup-close" aria-label="Close the pop-up" title="Close the pop-up" onClick={close}>
          ✕
        </button>
      </div>
      <canvas
        class="live-popup-surface"
        ref={surface}
        onPointerDown={onPointer}
        onPointerMove={onPointer}
        onPointerUp={onPointer}
        onWheel={onWheel}
        onContextMenu={(e) => e.preventDefault()}
      />
      <textarea
        class="live-keys"
        ref={keys}
        aria-label={title}
        autocomplete="off"
        spellcheck={false}
        onKeyDown={onKey}
        onKeyUp={onKey}
        onInput={onText}
        onFocus={() => send({ type: 'focus' })}
        onBlur={() => send({ type: 'blur' })}
      />
    </div>
  );
}
