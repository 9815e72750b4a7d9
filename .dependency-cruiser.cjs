// The front end's layers import one way: core at the bottom, then the subsystems in the order
// their data flows, then app, the top floor that wires them. A module may import its own layer
// and those below it; nothing may import in a circle. A test may reach above its folder (a
// page's test may run the job above that republishes it). `scripts/test` runs this check.
//
// Inside leads and work, each capability has its folder. Another folder reaches it through its
// index (its functions and records) or a screen or card it mounts (a capitalised .tsx), never its
// other modules; `shared/` is what the folders share and imports none of them. App, the floor
// that wires, may reach any module.
const LAYERS = ['core', 'leads', 'pages', 'outreach', 'inbox', 'work', 'galleries', 'backup', 'app'];

const above = (i) => LAYERS.slice(i + 1).join('|');

const FEATURED = 'leads|work';
const TEST = '\\.test\\.tsx?$';
// A feature folder's module that is neither its index nor a screen or card.
const INSIDES = `^front/(${FEATURED})/(?!shared/)[^/]+/(?!index\\.ts$)[^A-Z/][^/]*$`;

module.exports = {
  forbidden: [
    {
      name: 'no-circular',
      severity: 'error',
      comment: 'An import circle: split out what both sides need, or connect a hook from front/app.',
      from: { path: '^front/' },
      to: { circular: true },
    },
    ...LAYERS.slice(0, -1).map((layer, i) => ({
      name: `${layer}-imports-down`,
      severity: 'error',
      comment: `front/${layer}/ may import only ${LAYERS.slice(0, i).concat(layer).join(', ')}: a reaction from above is a hook the top floor connects.`,
      from: { path: `^front/${layer}/`, pathNot: '\\.test\\.tsx?$' },
      to: { path: `^front/(${above(i)})/` },
    })),
    {
      name: 'feature-through-index',
      severity: 'error',
      comment: "Another feature's insides: import what you need from its index (add it there), or move what both use to shared/.",
      from: { path: `^front/(${FEATURED})/([^/]+)/`, pathNot: TEST },
      to: { path: INSIDES, pathNot: `^front/$1/$2/` },
    },
    {
      name: 'subsystem-through-index',
      severity: 'error',
      comment: "A feature's insides: import what you need from its index (add it there).",
      from: { path: `^front/(?!app/|${FEATURED.replace('|', '/|')}/)`, pathNot: TEST },
      to: { path: INSIDES },
    },
    {
      name: 'shared-imports-no-feature',
      severity: 'error',
      comment: 'shared/ sits under the feature folders: move what it needs down into shared/.',
      from: { path: `^front/(${FEATURED})/shared/`, pathNot: TEST },
      to: { path: `^front/(${FEATURED})/(?!shared/)[^/]+/` },
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
  },
};
