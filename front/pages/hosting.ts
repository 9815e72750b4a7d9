// The photographer's hosting as the settings describe it: the connection record every publisher
// and reader passes to the core, and whether the hosting is set up at all.

import type { SftpConfig } from '../../framework/js/commands';
import { invoke } from '../../framework/js/index';
import type { Settings } from '../core/settings/settings';

// The tracker's folder beside the Snapshot folders: the view counter, the brief inbox and their
// files. The tracker installs it; the clients site reads the inbox's count of posts turned away.
export const TRACKER_FOLDER = '_vistrel';

type HostingSettings = Pick<Settings, 'sftpHost' | 'sftpPort' | 'sftpUsername' | 'sftpBasePath' | 'hostProtocol'>;

export function sftpConfig(s: HostingSettings): SftpConfig {
  return {
    host: s.sftpHost,
    port: s.sftpPort,
    username: s.sftpUsername,
    basePath: s.sftpBasePath,
    protocol: s.hostProtocol || 'sftp',
  };
}

// The port and the saved password are not examined: a wrong one shows at the first connection.
export function hostingReady(
  s: Pick<Settings, 'sftpHost' | 'sftpUsername' | 'sftpBasePath' | 'snapshotBaseUrl'>,
): boolean {
  return !!(s.sftpHost && s.sftpUsername && s.sftpBasePath && s.snapshotBaseUrl);
}

// The login test of the hosting settings page; resolves to the core's message.
export function testSftp(s: HostingSettings): Promise<string> {
  return invoke('sftp_test', { config: sftpConfig(s) });
}
