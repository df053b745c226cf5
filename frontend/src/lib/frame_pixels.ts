// A streamed tab's frames decoded into pixels a canvas takes as they are.
//
// WebCodecs' ImageDecoder reads a frame's bytes as they came (a Blob through
// createImageBitmap passes them through the browser's blob store first,
// about 1.5 ms later a frame). What it gives is a VideoFrame, and a
// VideoFrame drawn on a 2D canvas (or made into an ImageBitmap) is converted
// through the compositor's image decode cache, which keeps every converted
// frame until its budget is full: with a few live cards the window's page
// grew by about 470 MiB that way. Copied out as RGBA into a buffer lent
// from a pool and put with putImageData, a frame never reaches that cache,
// and it is quicker (about 2.3 ms against 5.3 ms for 800x600 here).
// Browsers without ImageDecoder, or whose VideoFrame cannot copy itself out
// as RGBA, decode through createImageBitmap, drawn once and closed.

export type Picture = ImageData | ImageBitmap;

// Buffers lent for one frame each, from its decode to its draw, by size.
// Every surface had a buffer of its own for the whole of its life (1.3 MiB
// for a card of 800x420); the frames of cards of one size are decoded and
// drawn a few milliseconds apart, so one kept buffer serves them all (a
// decode that overlaps another gets a buffer of its own, not kept after).
// A buffer given back twice, or never lent, is not taken in again: two
// surfaces decoding into one buffer would draw each other's pages.
// A size no frame was given back at for this long is let go: a card that
// was resized or closed keeps nothing (a few MiB a size).
export const POOL_IDLE_MS = 2000;

export class PixelPool<T extends { width: number; height: number }> {
  private readonly spare = new Map<string, T[]>();
  private readonly used = new Map<string, number>();
  private readonly lent = new WeakSet<T>();

  constructor(
    private readonly make: (width: number, height: number) => T,
    private readonly perSize = 1,
    private readonly sizes = 4,
    private readonly now: () => number = () => performance.now(),
  ) {}

  take(width: number, height: number): T {
    const key = width + 'x' + height;
    const list = this.spare.get(key);
    const buffer = list?.pop() ?? this.make(width, height);
    if (list && list.length === 0) this.spare.delete(key);
    this.lent.add(buffer);
    return buffer;
  }

  give(buffer: T) {
    if (!this.lent.has(buffer)) return;
    this.lent.delete(buffer);
    const key = buffer.width + 'x' + buffer.height;
    const at = this.now();
    this.used.set(key, at);
    this.trim(at);
    const list = this.spare.get(key) ?? [];
    if (list.length >= this.perSize) return;
    list.push(buffer);
    // The newest sizes stay: a resized card's old size is not used again.
    this.spare.delete(key);
    this.spare.set(key, list);
    while (this.spare.size > this.sizes) this.spare.delete(this.spare.keys().next().value as string);
  }

  // Lets go of the sizes idle since before `at` - POOL_IDLE_MS.
  trim(at = this.now()) {
    for (const [key, last] of this.used) {
      if (at - last <= POOL_IDLE_MS) continue;
      this.used.delete(key);
      this.spare.delete(key);
    }
  }

  // Buffers kept now, for checks.
  kept(): number {
    let n = 0;
    this.spare.forEach((list) => {
      n += list.length;
    });
    return n;
  }
}

const pool = new PixelPool<ImageData>((width, height) => new ImageData(width, height));

let copyOut = typeof ImageDecoder === 'function' && typeof VideoFrame === 'function';

function blobPicture(bytes: Uint8Array<ArrayBuffer>): Promise<Picture> {
  return createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
}

export class FramePixels {
  async decode(bytes: Uint8Array<ArrayBuffer>): Promise<Picture> {
    if (!copyOut) return blobPicture(bytes);
    const decoder = new ImageDecoder({ data: bytes, type: 'image/jpeg' });
    let frame: VideoFrame | null = null;
    try {
      frame = (await decoder.decode()).image;
      const rect = frame.visibleRect;
      const width = rect ? rect.width : frame.codedWidth;
      const height = rect ? rect.height : frame.codedHeight;
      const pixels = pool.take(width, height);
      try {
        await frame.copyTo(pixels.data, { format: 'RGBA', colorSpace: 'srgb' });
      } catch (error) {
        pool.give(pixels);
        // A refused conversion (an older WebCodecs) is the browser's, not the frame's.
        if (!(error instanceof TypeError || (error instanceof DOMException && error.name === 'NotSupportedError'))) throw error;
        copyOut = false;
        return blobPicture(bytes);
      }
      return pixels;
    } finally {
      frame?.close();
      decoder.close();
    }
  }
}

// Draws `picture` on `node`, sized to it, and lets it go: a bitmap is
// closed, a buffer goes back to the pool.
export function drawPicture(node: HTMLCanvasElement | null, picture: Picture) {
  if (node) {
    if (node.width !== picture.width) node.width = picture.width;
    if (node.height !== picture.height) node.height = picture.height;
    const g = node.getContext('2d');
    if (picture instanceof ImageData) g?.putImageData(picture, 0, 0);
    else g?.drawImage(picture, 0, 0);
  }
  releasePicture(picture);
}

// Once frames stop coming at all (every card left), the pool is looked at
// once more, so nothing stays lent to cards that are gone.
let trimTimer = 0;

export function releasePicture(picture: Picture) {
  if (picture instanceof ImageData) {
    pool.give(picture);
    if (!trimTimer)
      trimTimer = window.setTimeout(() => {
        trimTimer = 0;
        pool.trim();
      }, POOL_IDLE_MS * 2);
  } else picture.close();
}
