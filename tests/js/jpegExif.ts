// Small JPEG files with an EXIF block, built byte by byte for the readers of camera data: either
// byte order, any of the fields left out, a frame header of any size and filler up to a length.
// Not decodable pictures: the scan data is filler.

interface JpegExifOptions {
  order?: 'II' | 'MM';
  model?: string;
  lens?: string;
  // Rationals as [numerator, denominator].
  focal?: [number, number];
  fNumber?: [number, number];
  iso?: number;
  // 32-bit ISO value instead of 16-bit.
  isoLong?: boolean;
  width?: number;
  height?: number;
  // Filler after the headers until the file is this long (at least the headers).
  size?: number;
  // A segment before the EXIF one (e.g. JFIF's APP0), as the camera or an editor writes it.
  app0?: boolean;
}

interface Entry {
  tag: number;
  type: number;
  count: number;
  // Values that do not fit in four bytes go to the data area.
  data: number[];
}

// Writes a TIFF structure: IFD0, the EXIF IFD, then the values too long for their entries.
function tiff(o: JpegExifOptions): number[] {
  const little = (o.order ?? 'II') === 'II';
  const u16 = (n: number) => (little ? [n & 0xff, n >> 8] : [n >> 8, n & 0xff]);
  const u32 = (n: number) =>
    little ? [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, n >>> 24] : [n >>> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
  const ascii = (tag: number, text: string): Entry => {
    const data = [...new TextEncoder().encode(text), 0];
    return { tag, type: 2, count: data.length, data };
  };
  const rational = (tag: number, [n, d]: [number, number]): Entry => ({ tag, type: 5, count: 1, data: [...u32(n), ...u32(d)] });

  const exif: Entry[] = [];
  if (o.fNumber) exif.push(rational(33437, o.fNumber));
  if (o.iso !== undefined) {
    exif.push(o.isoLong ? { tag: 34855, type: 4, count: 1, data: u32(o.iso) } : { tag: 34855, type: 3, count: 1, data: [...u16(o.iso), 0, 0] });
  }
  if (o.focal) exif.push(rational(37386, o.focal));
  if (o.lens !== undefined) exif.push(ascii(42036, o.lens));
  const ifd0: Entry[] = [];
  if (o.model !== undefined) ifd0.push(ascii(272, o.model));
  ifd0.push({ tag: 34665, type: 4, count: 1, data: [0, 0, 0, 0] }); // pointer, filled in below

  const ifdSize = (entries: Entry[]) => 2 + entries.length * 12 + 4;
  const ifd0At = 8;
  const exifAt = ifd0At + ifdSize(ifd0);
  let dataAt = exifAt + ifdSize(exif);
  const pointer = ifd0.at(-1) as Entry;
  pointer.data = u32(exifAt);

  const data: number[] = [];
  const directory = (entries: Entry[]) => {
    const out = [...u16(entries.length)];
    for (const e of entries) {
      out.push(...u16(e.tag), ...u16(e.type), ...u32(e.count));
      if (e.data.length <= 4) {
        out.push(...e.data, ...Array(4 - e.data.length).fill(0));
      } else {
        out.push(...u32(dataAt));
        data.push(...e.data);
        dataAt += e.data.length;
      }
    }
    out.push(...u32(0));
    return out;
  };
  const head = [...(little ? [0x49, 0x49] : [0x4d, 0x4d]), ...u16(42), ...u32(ifd0At)];
  const first = directory(ifd0);
  const second = directory(exif);
  return [...head, ...first, ...second, ...data];
}

function segment(marker: number, body: number[]): number[] {
  const length = body.length + 2;
  return [0xff, marker, length >> 8, length & 0xff, ...body];
}

export function jpegWithExif(o: JpegExifOptions = {}): Uint8Array {
  const { width = 1200, height = 800 } = o;
  const parts: number[] = [0xff, 0xd8];
  if (o.app0) parts.push(...segment(0xe0, [0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]));
  parts.push(...segment(0xe1, [0x45, 0x78, 0x69, 0x66, 0, 0, ...tiff(o)]));
  // Baseline frame header: precision, height, width, three components.
  parts.push(...segment(0xc0, [8, height >> 8, height & 0xff, width >> 8, width & 0xff, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]));
  parts.push(...segment(0xda, [3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3f, 0]));
  const filler = Math.max(0, (o.size ?? 0) - parts.length - 2);
  const out = new Uint8Array(parts.length + filler + 2);
  out.set(parts);
  // Scan data that never looks like a marker.
  out.fill(0x55, parts.length, parts.length + filler);
  out.set([0xff, 0xd9], out.length - 2);
  return out;
}
