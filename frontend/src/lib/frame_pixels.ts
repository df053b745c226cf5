// A streamed tab's frames decoded into pixels a canvas takes as they are.
//
// WebCodecs' ImageDecoder reads a frame's bytes as they came (a Blob through
// createImageBitmap passes them through the browser's blob store first,
// about 1.5 ms later a frame). What it gives is a VideoFrame, and a
// VideoFrame drawn on a 2D canvas (or made into an ImageBitmap) is converted
// through the compositor's image decode cache, which keeps every converted
// frame until its budget is full: with a few live cards the window's page
// grew by about 470 MiB that way. Copied out as RGBA into a buffer of the
// surface's own and put with putImageData, a frame never reaches that cache,
// and it is quicker (about 2.3 ms against 5.3 ms for 800x600 here).
// Browsers without ImageDecoder, or whose VideoFrame cannot copy itself out
// as RGBA, decode through createImageBitmap, drawn once and closed.

export type Picture = ImageData | ImageBitmap;

let copyOut = typeof ImageDecoder === 'function' && typeof VideoFrame === 'function';

function blobPicture(bytes: Uint8Array<ArrayBuffer>): Promise<Picture> {
  return createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
}

export class FramePixels {
  // Reused while the size stays: one decode at a time per instance (the
  // frame queue waits for each frame to be drawn before the next decode).
  private pixels: ImageData | null = null;

  async decode(bytes: Uint8Array<ArrayBuffer>): Promise<Picture> {
    if (!copyOut) return blobPicture(bytes);
    const decoder = new ImageDecoder({ data: bytes, type: 'image/jpeg' });
    let frame: VideoFrame | null = null;
    try {
      frame = (await decoder.decode()).image;
      const rect = frame.visibleRect;
      const width = rect ? rect.width : frame.codedWidth;
      const height = rect ? rect.height : frame.codedHeight;
      if (!this.pixels || this.pixels.width !== width || this.pixels.height !== height) this.pixels = new ImageData(width, height);
      try {
        await frame.copyTo(this.pixels.data, { format: 'RGBA', colorSpace: 'srgb' });
      } catch (error) {
        // A refused conversion (an older WebCodecs) is the browser's, not the frame's.
        if (!(error instanceof TypeError || (error instanceof DOMException && error.name === 'NotSupportedError'))) throw error;
        copyOut = false;
        return blobPicture(bytes);
      }
      return this.pixels;
    } finally {
      frame?.close();
      decoder.close();
    }
  }
}

// Draws `picture` on `node`, sized to it. A bitmap is drawn once: it is closed.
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

export function releasePicture(picture: Picture) {
  if (!(picture instanceof ImageData)) picture.close();
}
