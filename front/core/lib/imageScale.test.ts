import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { SITES_DIR } from '../../../tests/js/siteServer';
import { TOO_MANY_PIXELS_TEXT, readImageSize, scaleImage } from './imageScale';

const photo = (name: string) => new Uint8Array(readFileSync(`${SITES_DIR}/main/img/${name}`));

describe('readImageSize', () => {
  it.each([
    { name: 'a JPEG', file: 'bar.jpg', size: { width: 800, height: 600 } },
    { name: 'a PNG', file: 'thumb.png', size: { width: 200, height: 150 } },
    { name: 'EXIF orientation 6 swaps the sides', file: 'IMG_1234.jpg', size: { width: 600, height: 1000 } },
    { name: 'a header cut short of its size', file: 'tiny.jpg', bytes: 20, size: null },
  ])('$name', ({ file, bytes, size }) => {
    const all = photo(file);
    expect(readImageSize(bytes ? all.subarray(0, bytes) : all)).toEqual(size);
  });

  it('answers null for bytes that are no picture', () => {
    expect(readImageSize(new TextEncoder().encode('<!DOCTYPE html><p>not a photo</p>'))).toBeNull();
  });
});

describe('scaleImage', () => {
  it('refuses a header over 100 megapixels before decoding anything', async () => {
    // Node has no decoder: reaching one would fail with another text.
    await expect(scaleImage(photo('giant.jpg'), 'image/jpeg')).rejects.toThrow(TOO_MANY_PIXELS_TEXT);
  });
});
