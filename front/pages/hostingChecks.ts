// The hosting page's checks beyond the login test: a test page published where the Snapshots
// go, and accepting a server key that changed.

import { invoke } from '../../framework/js/index';
import type { Settings } from '../core/settings/settings';
import { hostingReady, sftpConfig } from './hosting';
import { pageFile } from './pageParts';

const TEST_PAGE_PATH = '_vistrel-test/index.html';
const NOT_READY_TEXT = 'Fill in the host, username, folder and public URL first.';

const TEST_PAGE_HTML = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="robots" content="noindex">
<title>VISTREL test</title>
</head>
<body>
<p style="font-family: sans-serif">VISTREL can publish here.</p>
</body>
</html>
`;

function testPageAddress(snapshotBaseUrl: string): string {
  return `${snapshotBaseUrl.trim().replace(/\/+$/, '')}/_vistrel-test/`;
}

// Publishes the test page and answers its address.
export async function publishTestPage(s: Settings): Promise<string> {
  if (!hostingReady(s)) throw new Error(NOT_READY_TEXT);
  await invoke('sftp_publish', {
    config: sftpConfig(s),
    files: [pageFile(TEST_PAGE_PATH, TEST_PAGE_HTML)],
  });
  return testPageAddress(s.snapshotBaseUrl);
}

// The key the core names when the server's key is not the one it recorded, or null for any
// other failure. Keys are "SHA256:" and unpadded Base64.
export function changedHostKey(error: string): string | null {
  const m = /^The hosting server's identity has changed since the last connection \(its key is now (SHA256:[A-Za-z0-9+/]+)\)/.exec(
    error,
  );
  return m ? m[1]! : null;
}

// The login test once more, trusting this key; a login that then succeeds records it for good.
export function testWithKey(s: Settings, key: string): Promise<string> {
  return invoke('sftp_test', { config: { ...sftpConfig(s), trustKey: key } });
}
