// Liberation Sans (SIL Open Font License; Helvetica's metrics), taken at build time from the
// system's fonts-liberation and inlined into this chunk, which only the PDF writer loads. Embedded,
// it shows every Latin, Greek and Cyrillic letter the standard fonts would drop.

import bold from '/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf?inline';
import regular from '/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf?inline';

// The fonts as Base64, without their data-URL prefix.
const base64 = (dataUrl: string) => dataUrl.slice(dataUrl.indexOf(',') + 1);

export const PDF_FONTS = { regular: base64(regular), bold: base64(bold) };
