import { afterEach, expect, it } from 'vitest';
import { setTransport } from '../../framework/js/transport';
import { recordCalls } from '../../tests/js/recordCalls';
import { DEFAULTS } from '../core/settings/defaults';
import { hostingReady, sftpConfig, testSftp } from './hosting';

afterEach(() => setTransport(null));

const set = { sftpHost: 'ftp.example.com', sftpUsername: 'u', sftpBasePath: 'public_html/p', snapshotBaseUrl: 'https://x.test/p' };

it.each([
  { name: 'all four set', patch: {}, ready: true },
  { name: 'no host', patch: { sftpHost: '' }, ready: false },
  { name: 'no user name', patch: { sftpUsername: '' }, ready: false },
  { name: 'no folder', patch: { sftpBasePath: '' }, ready: false },
  { name: 'no public address', patch: { snapshotBaseUrl: '' }, ready: false },
])('hosting is ready with $name: $ready', ({ patch, ready }) => {
  expect(hostingReady({ ...set, ...patch })).toBe(ready);
});

it('builds the connection record, SFTP when no protocol is set, and tests it', async () => {
  const s = { ...DEFAULTS, ...set, hostProtocol: '' };
  expect(sftpConfig(s)).toEqual({ host: 'ftp.example.com', port: 65002, username: 'u', basePath: 'public_html/p', protocol: 'sftp' });
  expect(sftpConfig({ ...s, hostProtocol: 'ftps' }).protocol).toBe('ftps');

  const calls = recordCalls('Logged in and the Snapshot folder is reachable.');
  expect(await testSftp(s)).toBe('Logged in and the Snapshot folder is reachable.');
  expect(calls).toEqual([['sftp_test', { config: sftpConfig(s) }]]);
});
