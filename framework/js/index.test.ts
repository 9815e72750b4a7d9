import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorText, invoke, listen } from './index';
import { type NodeTransport, nodeTransport } from './node';
import { type Transport, send, setTransport } from './transport';

let dir: string;
let node: NodeTransport;

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'vistrel-js-'));
  node = nodeTransport({ configDir: dir });
  setTransport(node);
});

afterEach(() => {
  node.close();
  setTransport(null);
  delete globalThis.vistrel;
  rmSync(dir, { recursive: true, force: true });
});

const rejection = (p: Promise<unknown>) => p.then(() => 'resolved', (e: unknown) => e);

describe('the web view transport', () => {
  it('is used when nothing is installed, and passes results, bare error texts and events through', async () => {
    const unlisten = vi.fn();
    const handlers: ((p: unknown) => void)[] = [];
    globalThis.vistrel = {
      invoke: vi.fn(async (name: string) => {
        if (name === 'secret_get') return 'abc';
        throw 'Keyring is locked';
      }),
      listen: vi.fn((_event: string, h: (p: unknown) => void) => {
        handlers.push(h);
        return unlisten;
      }),
    };
    setTransport(null);

    await expect(invoke('secret_get', { key: 'k' })).resolves.toBe('abc');
    expect(globalThis.vistrel.invoke).toHaveBeenCalledWith('secret_get', { key: 'k' });
    expect(await rejection(invoke('secret_delete', { key: 'k' }))).toBe('Keyring is locked');

    const seen: unknown[] = [];
    const stop = listen('inbox-changed', (p) => seen.push(p));
    handlers[0]?.({ n: 1 });
    expect(seen).toEqual([{ n: 1 }]);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it.each([
    { name: 'no transport at all', install: () => setTransport(null), text: /not running inside VISTREL/ },
    {
      name: 'an invoke that throws instead of rejecting',
      install: () =>
        setTransport({
          invoke: () => {
            throw new TypeError('could not clone the arguments');
          },
          listen: () => () => {},
        } satisfies Transport),
      text: /^could not clone the arguments$/,
    },
  ])('$name still rejects with a text', async ({ install, text }) => {
    install();
    const e = await rejection(send('secret_get', { key: 'k' }));
    expect(typeof e).toBe('string');
    expect(e).toMatch(text);
  });
});

describe('command answers through the Node transport', () => {
  it.each([
    { name: 'an unknown name', command: 'nope', args: {}, text: 'unknown command nope' },
    { name: 'a name that differs only in case', command: 'Secret_Get', args: { key: 'k' }, text: 'unknown command Secret_Get' },
    { name: 'an inherited property name', command: 'toString', args: {}, text: 'unknown command toString' },
  ])('$name is unknown', async ({ command, args, text }) => {
    expect(await rejection(send(command, args))).toBe(text);
  });

  it.each([
    { name: 'a missing key', command: 'secret_get', args: {}, key: 'key' },
    { name: 'a key of the wrong type', command: 'secret_get', args: { key: 3 }, key: 'key' },
    { name: 'a null key', command: 'secret_delete', args: { key: null }, key: 'key' },
    { name: 'a missing value', command: 'secret_set', args: { key: 'k' }, key: 'value' },
  ])('$name is rejected as invalid args naming the key and the command', async ({ command, args, key }) => {
    const e = await rejection(send(command, args));
    expect(e).toMatch(new RegExp(`^invalid args \`${key}\` for command \`${command}\`: .`));
  });
});

describe('events', () => {
  it('reach every listener until it stops, with the payload as JSON carries it', () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = listen('app:synced', (p) => a.push(p));
    listen('app:synced', (p) => b.push(p));
    listen('other', () => a.push('wrong event'));

    node.emit('app:synced', { at: new Date(0), skip: undefined });
    stopA();
    node.emit('app:synced', 2);

    expect(a).toEqual([{ at: '1970-01-01T00:00:00.000Z' }]);
    expect(b).toEqual([{ at: '1970-01-01T00:00:00.000Z' }, 2]);
  });

  it('stops one registration at a time when the same handler listens twice', () => {
    const seen: unknown[] = [];
    const h = (p: unknown) => seen.push(p);
    const stop = listen('e', h);
    listen('e', h);
    stop();
    node.emit('e', 1);
    expect(seen).toEqual([1]);
  });
});

describe('errorText', () => {
  it.each([
    { name: 'a bare text stays as it is', e: 'database is locked', text: 'database is locked' },
    { name: 'an Error gives its message', e: new Error('Send failed: 550'), text: 'Send failed: 550' },
    { name: 'a DOMException gives its message', e: new DOMException('aborted', 'AbortError'), text: 'aborted' },
    { name: 'an error-like object gives its message', e: { message: 'database is busy' }, text: 'database is busy' },
    { name: 'anything else is stringified', e: 42, text: '42' },
    { name: 'null is stringified', e: null, text: 'null' },
  ])('$name', ({ e, text }) => {
    expect(errorText(e)).toBe(text);
  });
});
