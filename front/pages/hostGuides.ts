// Per web host: how VISTREL connects and which folder serves the photographer's domain, so the
// hosting page can fill the fields in from a choice. The first guide matches the hosting defaults.

export type HostProtocol = 'sftp' | 'ftps' | 'ftp';

interface HostGuide {
  id: string;
  name: string;
  protocol: 'sftp' | 'ftps';
  port: number;
  // "{domain}" stands for the site's domain.
  folder: string;
  // Where in the host's control panel the login details are.
  where: string;
}

// Stands for the photographer's domain until the public address is filled in; the default
// folder of a new profile carries it too.
export const PLACEHOLDER_DOMAIN = 'yourdomain.com';

// The first host's plans, where a new customer signs up; no referral code.
export const HOSTINGER_SIGNUP_URL = 'https://www.hostinger.com/web-hosting';

const CPANEL_LOGIN = 'the username and password are your cPanel login.';

export const HOST_GUIDES: readonly HostGuide[] = [
  {
    id: 'hostinger',
    name: 'Hostinger',
    protocol: 'sftp',
    port: 65002,
    folder: 'domains/{domain}/public_html/photo-review',
    where:
      'hPanel → Websites → Manage → Advanced → SSH Access. Click Enable, then copy the IP (host), port and username. The password is your FTP password, which you can reset on the same page.',
  },
  {
    id: 'siteground',
    name: 'SiteGround',
    protocol: 'ftps',
    port: 21,
    folder: '{domain}/public_html/photo-review',
    where:
      "SiteGround's SSH only takes keys, so VISTREL uses secure FTP. Site Tools → Site → FTP Accounts: create an account for your site and use its username and password. The host is your domain or the server name shown there.",
  },
  {
    id: 'bluehost',
    name: 'Bluehost',
    protocol: 'sftp',
    port: 22,
    folder: 'public_html/photo-review',
    where: 'Advanced → SSH Access: turn SSH on. The host is your domain or server IP, and the username and password are your cPanel login.',
  },
  {
    id: 'godaddy',
    name: 'GoDaddy (cPanel hosting)',
    protocol: 'sftp',
    port: 22,
    folder: 'public_html/photo-review',
    where:
      "My Products → Web Hosting → Manage → Settings → Server → SSH Access: turn it on. The host is your server IP, and the username is the cPanel login shown there. Websites + Marketing sites can't host files; you need cPanel hosting.",
  },
  {
    id: 'namecheap',
    name: 'Namecheap',
    protocol: 'sftp',
    port: 21098,
    folder: 'public_html/photo-review',
    where: `Namecheap's shared hosting uses port 21098 for SFTP. The host is your server name (in the hosting welcome email or cPanel), and ${CPANEL_LOGIN}`,
  },
  {
    id: 'hostgator',
    name: 'HostGator',
    protocol: 'sftp',
    port: 2222,
    folder: 'public_html/photo-review',
    where: `HostGator's shared plans use port 2222 for SFTP. The host is your domain or server IP, and ${CPANEL_LOGIN}`,
  },
  {
    id: 'a2',
    name: 'A2 Hosting',
    protocol: 'sftp',
    port: 7822,
    folder: 'public_html/photo-review',
    where: `A2 uses port 7822 for SFTP. The host is your domain or server IP, and ${CPANEL_LOGIN}`,
  },
  {
    id: 'inmotion',
    name: 'InMotion Hosting',
    protocol: 'sftp',
    port: 2222,
    folder: 'public_html/photo-review',
    where: `InMotion's shared plans use port 2222 for SFTP. The host is your domain or server IP, and ${CPANEL_LOGIN}`,
  },
  {
    id: 'dreamhost',
    name: 'DreamHost',
    protocol: 'sftp',
    port: 22,
    folder: '{domain}/photo-review',
    where:
      "Websites → SFTP Users & Files: use your site's SFTP user, or add one, and set its password there. The host is the server name shown on that page, such as pdx1-shared-a1-07.dreamhost.com.",
  },
  {
    id: 'other',
    name: 'Another host',
    protocol: 'sftp',
    port: 22,
    folder: 'public_html/photo-review',
    where:
      "Look in your host's control panel for SSH or SFTP access and turn it on. Most use port 22 and your control panel login. If your host only offers FTP, pick FTP with TLS (or plain FTP as a last resort) and use port 21.",
  },
];

export function hostGuide(id: string): HostGuide | undefined {
  return HOST_GUIDES.find((g) => g.id === id);
}

// The host name of an address, without a leading "www." label. An address typed without its
// scheme ("mysite.com/photos") still names its domain.
export function siteDomain(address: string): string {
  const text = address.trim();
  if (!text) return PLACEHOLDER_DOMAIN;
  try {
    const url = new URL(/^[a-z][a-z0-9+.-]*:/i.test(text) ? text : `https://${text}`);
    const host = url.hostname.replace(/^www\./, '');
    return host || PLACEHOLDER_DOMAIN;
  } catch {
    return PLACEHOLDER_DOMAIN;
  }
}

// A function replacement, so a domain holding "$&" is written as it stands.
export function guideFolder(guide: HostGuide, domain: string): string {
  return guide.folder.replaceAll('{domain}', () => domain);
}

// ---- the hosting page's rules ----

interface HostFields {
  hostProvider: string;
  hostProtocol: string;
  sftpPort: number;
  sftpBasePath: string;
  snapshotBaseUrl: string;
}

// Picking a host fills the connection in from its guide; picking none only forgets the choice.
export function chooseHost(id: string, s: Pick<HostFields, 'snapshotBaseUrl'>): Partial<HostFields> {
  const guide = hostGuide(id);
  if (!guide) return { hostProvider: '' };
  return {
    hostProvider: guide.id,
    hostProtocol: guide.protocol,
    sftpPort: guide.port,
    sftpBasePath: guideFolder(guide, siteDomain(s.snapshotBaseUrl)),
  };
}

// The port a connection type starts on: FTP and FTPS listen on 21, SFTP on the chosen guide's
// port when that guide connects by SFTP, else on 22.
function defaultPort(protocol: string, hostProvider: string): number {
  if (protocol === 'ftp' || protocol === 'ftps') return 21;
  const guide = hostGuide(hostProvider);
  return guide?.protocol === 'sftp' ? guide.port : 22;
}

export function chooseProtocol(protocol: HostProtocol, s: Pick<HostFields, 'hostProvider'>): Partial<HostFields> {
  return { hostProtocol: protocol, sftpPort: defaultPort(protocol, s.hostProvider) };
}

// A new public address carries its domain into the folder while the folder is still the
// guide's, filled with the old domain or the placeholder; a folder the user changed stays.
export function changeAddress(
  address: string,
  s: Pick<HostFields, 'hostProvider' | 'sftpBasePath' | 'snapshotBaseUrl'>,
): Partial<HostFields> {
  const guide = hostGuide(s.hostProvider);
  if (!guide || !guide.folder.includes('{domain}')) return { snapshotBaseUrl: address };
  const untouched = [siteDomain(s.snapshotBaseUrl), PLACEHOLDER_DOMAIN].some((d) => guideFolder(guide, d) === s.sftpBasePath);
  return untouched
    ? { snapshotBaseUrl: address, sftpBasePath: guideFolder(guide, siteDomain(address)) }
    : { snapshotBaseUrl: address };
}
