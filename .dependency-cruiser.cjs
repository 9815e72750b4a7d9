// The front end's layers import one way: core at the bottom, then the subsystems in the order
// their data flows, then app, the top floor that wires them. A module may import its own layer
// and those below it; nothing may import in a circle. A test may reach above its folder (a
// page's test may run the job above that republishes it). `scripts/test` runs this check.
const LAYERS = ['core', 'leads', 'pages', 'outreach', 'inbox', 'work', 'galleries', 'backup', 'app'];

const above = (i) => LAYERS.slice(i + 1).join('|');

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
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
  },
};
