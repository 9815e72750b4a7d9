// The clients site as a test needs it: hosting set up (its pages under mysite.com/clients), the
// fixed files installed, Cloudflare not in use.
export const CLIENT_SITE_READY = {
  sftpHost: 'ssh.example.net',
  sftpUsername: 'u123',
  sftpBasePath: 'domains/mysite.com/public_html/photo-review',
  snapshotBaseUrl: 'https://mysite.com/photo-review/',
  studioPhpVersion: 6,
};
