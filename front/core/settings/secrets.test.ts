import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { type NodeTransport, nodeTransport } from '../../../framework/js/node';
import { setTransport } from '../../../framework/js/transport';
import { deleteSecret, getSecret, hasSecret, maskedSecret, setSecret } from './secrets';

let dir: string;
let node: NodeTransport;
let store: Map<string, string>;

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'vistrel-secrets-'));
  store = new Map();
  node = nodeTransport({ configDir: dir, secrets: store });
  setTransport(node);
});

afterEach(() => {
  node.close();
  setTransport(null);
  rmSync(dir, { recursive: true, force: true });
});

const failing = () =>
  setTransport({ invoke: () => Promise.reject('Cannot reach the keyring.'), listen: () => () => {} });

describe('set, get and delete', () => {
  it('round-trip a value exactly as given, and deleting leaves null', async () => {
    expect(await getSecret('claude_api_key')).toBeNull();
    await setSecret('claude_api_key', '  pä ss  ');
    expect(store.get('claude_api_key')).toBe('  pä ss  ');
    expect(await getSecret('claude_api_key')).toBe('  pä ss  ');
    await deleteSecret('claude_api_key');
    expect(await getSecret('claude_api_key')).toBeNull();
  });

  // The core keeps these for itself: the page learns only whether one is saved.
  const MASK = '\u2022'.repeat(8);
  it.each(['smtp_password', 'imap_password', 'sftp_password', 'uspto_api_key'])(
    'the core’s own %s reads back as the mask, "" or null',
    async (key) => {
      await setSecret(key, 'real-value');
      expect(store.get(key)).toBe('real-value');
      expect(await getSecret(key)).toBe(MASK);
      expect(await hasSecret(key)).toBe(true);
      expect(await maskedSecret(key)).toBe('•••• ••••');
      await setSecret(key, '');
      expect(await getSecret(key)).toBe('');
      expect(await hasSecret(key)).toBe(false);
      await deleteSecret(key);
      expect(await getSecret(key)).toBeNull();
    },
  );

  it('only the exact names are masked', async () => {
    for (const key of ['SMTP_PASSWORD', 'smtp_password ', 'smtp']) await setSecret(key, 'shown');
    for (const key of ['SMTP_PASSWORD', 'smtp_password ', 'smtp']) expect(await getSecret(key)).toBe('shown');
  });

  it('deleting a name never stored succeeds', async () => {
    await expect(deleteSecret('never_stored')).resolves.toBeUndefined();
  });

  it('a failure rejects with the core’s text', async () => {
    failing();
    await expect(setSecret('k', 'v')).rejects.toBe('Cannot reach the keyring.');
  });
});

describe('hasSecret and maskedSecret', () => {
  it.each([
    { name: 'an 8-character value shows its last 4', value: 'sk-12345', has: true, mask: '•••• 2345' },
    { name: 'a 4-character value shows whole', value: 'abcd', has: true, mask: '•••• abcd' },
    { name: 'a 3-character value shows whole', value: 'xyz', has: true, mask: '•••• xyz' },
    { name: 'characters outside the BMP count as one each', value: 'key-😀😀😀😀', has: true, mask: '•••• 😀😀😀😀' },
    { name: 'an empty value counts as absent', value: '', has: false, mask: '' },
    { name: 'an absent entry', value: null, has: false, mask: '' },
  ])('$name', async ({ value, has, mask }) => {
    if (value !== null) store.set('api_key', value);
    expect(await hasSecret('api_key')).toBe(has);
    expect(await maskedSecret('api_key')).toBe(mask);
  });

  it('a failing call counts as absent instead of throwing', async () => {
    store.set('api_key', 'sk-12345');
    failing();
    expect(await hasSecret('api_key')).toBe(false);
    expect(await maskedSecret('api_key')).toBe('');
  });
});
