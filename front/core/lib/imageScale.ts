// The one image scaler: downloaded photo bytes in, a small JPEG data URL out, for AI requests and
// previews. Sizes come from the file's header first, so a picture too large to hold in memory is
// refused before anything decodes it.

import { imageSize } from 'image-size';
import { bytesToBase64 } from '../../../framework/js/http';

// Decoding past this many pixels would take hundreds of megabytes of memory.
export const MAX_PIXELS = 100_000_000;
const SCALED_LONG_SIDE = 1200;
const JPEG_QUALITY = 0.85;

export const TOO_MANY_PIXELS_TEXT = 'That picture has too many pixels to open.';
export const UNREADABLE_IMAGE_TEXT = "That picture couldn't be read.";

interface ImageSize {
  width: number;
  height: number;
}

// Width and height as shown: EXIF orientations 5 to 8 turn the picture a quarter, so its
// stored sides swap. null when the header can't be read.
export function readImageSize(bytes: Uint8Array): ImageSize | null {
  let size: ReturnType<typeof imageSize>;
  try {
    size = imageSize(bytes);
  } catch {
    return null;
  }
  const { width, height, orientation } = size;
  if (!(width > 0) || !(height > 0)) return null;
  return orientation !== undefined && orientation >= 5 && orientation <= 8
    ? { width: height, height: width }
    : { width, height };
}

function tooManyPixels({ width, height }: ImageSize): boolean {
  return width * height > MAX_PIXELS;
}

async function blobToDataUrl(blob: Blob): Promise<string> {
  return `data:${blob.type || 'image/jpeg'};base64,${bytesToBase64(new Uint8Array(await blob.arrayBuffer()))}`;
}

// WebKit answers a file whose headers read but whose picture data doesn't with a blank bitmap of
// the stated size, not an error; a picture of one colour throughout is taken for that.
function allOneColour(ctx: OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D, width: number, height: number): boolean {
  const pixels = new Uint32Array(ctx.getImageData(0, 0, width, height).data.buffer);
  const first = pixels[0];
  for (let i = 1; i < pixels.length; i++) if (pixels[i] !== first) return false;
  return true;
}

// The picture scaled to at most `longSide` px on its long side (never enlarged), as a JPEG data
// URL of the given quality. Throws an English sentence when it can't be read or has too many pixels.
export async function scaleImage(
  bytes: Uint8Array,
  contentType = '',
  longSide = SCALED_LONG_SIDE,
  quality = JPEG_QUALITY,
): Promise<string> {
  const header = readImageSize(bytes);
  if (header && tooManyPixels(header)) throw new Error(TOO_MANY_PIXELS_TEXT);
  let bitmap: ImageBitmap;
  try {
    // The bytes came through the core, so the canvas is never tainted. EXIF orientation is applied.
    bitmap = await createImageBitmap(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: contentType }), {
      imageOrientation: 'from-image',
    });
  } catch {
    throw new Error(UNREADABLE_IMAGE_TEXT);
  }
  try {
    if (tooManyPixels(bitmap)) throw new Error(TOO_MANY_PIXELS_TEXT);
    const ratio = Math.min(1, longSide / Math.max(bitmap.width, bitmap.height));
    const width = Math.max(1, Math.round(bitmap.width * ratio));
    const height = Math.max(1, Math.round(bitmap.height * ratio));
    // An OffscreenCanvas keeps the page's document out of it; not every web view gives it a 2D context.
    const offscreen = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(width, height) : null;
    const offscreenCtx = offscreen?.getContext('2d');
    if (offscreen && offscreenCtx) {
      offscreenCtx.imageSmoothingQuality = 'high';
      offscreenCtx.drawImage(bitmap, 0, 0, width, height);
      if (allOneColour(offscreenCtx, width, height)) throw new Error(UNREADABLE_IMAGE_TEXT);
      return await blobToDataUrl(await offscreen.convertToBlob({ type: 'image/jpeg', quality }));
    }
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error(UNREADABLE_IMAGE_TEXT);
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(bitmap, 0, 0, width, height);
    if (allOneColour(ctx, width, height)) throw new Error(UNREADABLE_IMAGE_TEXT);
    return canvas.toDataURL('image/jpeg', quality);
  } finally {
    bitmap.close();
  }
}
