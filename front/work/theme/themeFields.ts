// The Theme page's fields: every token of the page theme, plus the few brand settings that sit
// beside them, in the groups the page shows.

import type { ThemeToken } from '../../core/settings/theme';

type ThemeFieldKind = 'colour' | 'number' | 'text' | 'select' | 'css';

// The settings (not theme tokens) the page edits alongside the theme.
type BrandKey =
  | 'snapshotBrandName'
  | 'snapshotAccent'
  | 'logoUrl'
  | 'snapshotFontCss'
  | 'snapshotFontFamily'
  | 'brandColor';

interface FieldBase {
  label: string;
  hint?: string;
  kind: ThemeFieldKind;
  step?: number;
  min?: number;
  max?: number;
  options?: readonly { value: string; label: string }[];
}

// A theme token: absent means the built-in value, and it can be reset.
interface TokenField extends FieldBase {
  key: ThemeToken;
  setting?: undefined;
}

// A settings key: always has a value of its own.
interface SettingField extends FieldBase {
  key: BrandKey;
  setting: true;
  // What the colour picker shows when the value is not a hex colour.
  fallback?: string;
}

export type ThemeField = TokenField | SettingField;

interface ThemeFieldSet {
  title?: string;
  fields: readonly ThemeField[];
}

export interface ThemeGroup {
  name: string;
  sets: readonly ThemeFieldSet[];
  note?: string;
}

const colour = (key: ThemeToken, label: string, hint?: string): TokenField => ({ key, label, hint, kind: 'colour' });
const num = (key: ThemeToken, label: string, extra: Partial<FieldBase> = {}): TokenField => ({
  key,
  label,
  kind: 'number',
  ...extra,
});
const text = (key: ThemeToken, label: string, hint?: string): TokenField => ({ key, label, hint, kind: 'text' });
const css = (key: ThemeToken, label: string, hint?: string): TokenField => ({ key, label, hint, kind: 'css' });

const WEIGHT = { min: 100, max: 900, step: 100 };
const FACTOR = { step: 0.05 };
const CASES = [
  { value: 'none', label: 'As written' },
  { value: 'uppercase', label: 'UPPERCASE' },
];

// The same six page colours, light or dark.
const pageColours = (suffix: '' | 'Dark'): TokenField[] =>
  (
    [
      ['bg', 'Page background'],
      ['card', 'Cards and panels'],
      ['ink', 'Text'],
      ['muted', 'Secondary text'],
      ['line', 'Lines and borders'],
      ['good', 'Paid and done'],
    ] as const
  ).map(([key, label]) => colour(`${key}${suffix}`, label));

const emailColours = (suffix: '' | 'Dark'): TokenField[] =>
  (
    [
      ['emailBg', 'Background'],
      ['emailCard', 'Card'],
      ['emailBorder', 'Border'],
      ['emailInk', 'Text'],
      ['emailMuted', 'Secondary text'],
    ] as const
  ).map(([key, label]) => colour(`${key}${suffix}`, label));

// The main and Snapshot buttons share their fields.
const buttonFields = (p: 'btn' | 'cta', radiusHint?: string): TokenField[] => [
  colour(`${p}Bg`, 'Background'),
  colour(`${p}Color`, 'Text'),
  num(`${p}Radius`, 'Corners', radiusHint ? { hint: radiusHint } : {}),
  num(`${p}PadY`, 'Padding, top and bottom'),
  num(`${p}PadX`, 'Padding, sides'),
  num(`${p}Weight`, 'Text weight', WEIGHT),
  text(`${p}Border`, 'Border'),
  num(`${p}Size`, 'Text size'),
  { key: `${p}Case`, label: 'Letter case', kind: 'select', options: CASES },
  text(`${p}Tracking`, 'Letter spacing'),
  colour(`${p}HoverBg`, 'Background on hover'),
  colour(`${p}HoverColor`, 'Text on hover'),
];

export const THEME_GROUPS: readonly ThemeGroup[] = [
  {
    name: 'Brand',
    sets: [
      {
        fields: [
          { key: 'snapshotBrandName', setting: true, label: 'Name on pages', kind: 'text' },
          {
            key: 'snapshotAccent',
            setting: true,
            label: 'Accent color',
            hint: 'links, highlights, Snapshot button',
            kind: 'colour',
            fallback: '#d6006f',
          },
          { key: 'logoUrl', setting: true, label: 'Logo URL', hint: 'pages and emails', kind: 'text' },
          num('logoHeight', 'Logo height on pages', { hint: 'px; Snapshots use 36 until you change it' }),
        ],
      },
    ],
  },
  {
    name: 'Colors',
    sets: [
      { title: 'Light', fields: pageColours('') },
      {
        title: 'Dark',
        fields: [
          ...pageColours('Dark'),
          colour('accentDark', 'Accent', 'blank keeps your light accent'),
          colour('linkDark', 'Links', 'blank follows the accent'),
        ],
      },
      {
        title: 'Links and states',
        fields: [
          colour('link', 'Link color', 'var(--accent) follows your accent'),
          {
            key: 'linkUnderline',
            label: 'Link underline',
            kind: 'select',
            options: [
              { value: 'underline', label: 'Underlined' },
              { value: 'none', label: 'No underline' },
            ],
          },
          colour('error', 'Error messages'),
          colour('onAccent', 'Text on accent', 'the Priority tag'),
          colour('focus', 'Focus ring on fields', 'blank keeps the built-in'),
        ],
      },
    ],
  },
  {
    name: 'Typography',
    sets: [
      {
        fields: [
          { key: 'snapshotFontCss', setting: true, label: 'Font stylesheet URL', kind: 'text' },
          {
            key: 'snapshotFontFamily',
            setting: true,
            label: 'Font family',
            hint: 'as named in that stylesheet; blank uses the system font',
            kind: 'text',
          },
          text('headingFontCss', 'Heading font stylesheet'),
          text('headingFont', 'Heading font family'),
          num('fontSize', 'Text size'),
          num('lineHeight', 'Line height', FACTOR),
          num('smallSize', 'Small text size'),
          num('fineSize', 'Fine print size'),
          num('h3Size', 'Card title size'),
          num('headingLineHeight', 'Heading line height', FACTOR),
          num('summarySize', 'Snapshot summary size'),
          num('tagSize', 'Tag text size'),
          num('titleSize', 'Page title size'),
          num('titleWeight', 'Page title weight', WEIGHT),
          text('titleTracking', 'Page title letter spacing'),
          num('labelSize', 'Section label size'),
          text('labelTracking', 'Section label letter spacing'),
          {
            key: 'labelCase',
            label: 'Section labels',
            kind: 'select',
            options: [
              { value: 'uppercase', label: 'UPPERCASE' },
              { value: 'none', label: 'As written' },
            ],
          },
        ],
      },
    ],
  },
  {
    name: 'Spacing and shape',
    note: 'Snapshots and lead briefs have their own built-in widths and spacing. A value you change here applies to them too.',
    sets: [
      {
        fields: [
          num('pageWidth', 'Page width'),
          num('padTop', 'Space above the page'),
          num('padSide', 'Space at the sides'),
          num('padBottom', 'Space below the page'),
          num('sectionGap', 'Space between sections'),
          num('cardPadY', 'Card padding, top and bottom'),
          num('cardPadX', 'Card padding, sides'),
          num('cardGap', 'Space between cards'),
          num('radius', 'Card corners'),
          num('headerGap', 'Space under the header'),
          num('paraGap', 'Space between paragraphs'),
          num('tableRowPad', 'Table row padding'),
          num('footerGap', 'Space above the footer'),
        ],
      },
    ],
  },
  {
    name: 'Cards, tags and forms',
    sets: [
      {
        fields: [
          num('borderWidth', 'Border width'),
          text('cardShadow', 'Card shadow'),
          num('tagRadius', 'Tag corners', { hint: 'px; 99 is a pill' }),
          num('imageRadius', 'Image corners'),
        ],
      },
      {
        title: 'Form fields',
        fields: [
          colour('fieldBg', 'Background'),
          colour('fieldBorder', 'Border'),
          num('fieldRadius', 'Corners'),
          num('fieldPadY', 'Padding, top and bottom'),
          num('fieldPadX', 'Padding, sides'),
        ],
      },
    ],
  },
  {
    name: 'Galleries',
    sets: [
      {
        fields: [
          num('galleryWidth', 'Page width'),
          num('galleryCols', 'Columns on a computer', { hint: 'tablets show 2, phones 1', min: 1, step: 1 }),
          num('galleryGap', 'Space between photos'),
          colour('lightboxBg', 'Lightbox background'),
        ],
      },
    ],
  },
  {
    name: 'Main button',
    note: 'Proposals, invoices, booking pages, shoot briefs, galleries and the website form. The selected day, time and chip on booking pages use it too.',
    sets: [
      { fields: buttonFields('btn') },
      {
        title: 'Secondary button',
        fields: [colour('ghostBg', 'Background'), colour('ghostColor', 'Text'), text('ghostBorder', 'Border')],
      },
      { fields: [css('btnCss', 'Custom CSS')] },
    ],
  },
  {
    name: 'Snapshot button',
    note: '"Book a quick call" on Snapshots, and the send button on lead briefs.',
    sets: [{ fields: [...buttonFields('cta', "px; 999 is a pill. Also the lead brief's answer chips"), css('ctaCss', 'Custom CSS')] }],
  },
  {
    name: 'Emails',
    note: 'Client emails and your morning digest. First pitches stay plain, like a personal note; they only take the font, size and text color.',
    sets: [
      {
        fields: [
          text('emailFont', 'Font family'),
          num('emailFontSize', 'Text size'),
          num('emailLineHeight', 'Line height', FACTOR),
          { key: 'brandColor', setting: true, label: 'Link color', kind: 'colour', fallback: '#1a5fb4' },
          num('emailRadius', 'Card corners'),
          num('emailPadY', 'Card padding, top and bottom'),
          num('emailPadX', 'Card padding, sides'),
          num('emailWidth', 'Width'),
          num('emailParaGap', 'Space between paragraphs'),
          num('emailFineSize', 'Fine print size'),
          num('emailLogoHeight', 'Logo height'),
        ],
      },
      { title: 'Light', fields: emailColours('') },
      { title: 'Dark', fields: [...emailColours('Dark'), colour('emailLinkDark', 'Links')] },
    ],
  },
  {
    name: 'Custom CSS',
    note: "For anything the fields above don't cover. Emails ignore it, since most mail apps strip page styles.",
    sets: [{ fields: [css('pageCss', 'Added to every client page', 'full CSS rules, applied last')] }],
  },
];

// The theme tokens a group edits, for its " · changed" mark and its reset.
export function groupTokens(group: ThemeGroup): ThemeToken[] {
  return group.sets.flatMap((set) => set.fields.flatMap((f) => (f.setting ? [] : [f.key])));
}
