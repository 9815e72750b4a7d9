import { describe, expect, it } from 'vitest';
import { SAMPLE_SFTP_BASE_PATH } from '../core/settings/config';
import { DEFAULTS } from '../core/settings/defaults';
import { HOST_GUIDES, PLACEHOLDER_DOMAIN, guideFolder, hostGuide, siteDomain } from './hostGuides';

describe('siteDomain', () => {
  it.each([
    { name: 'a full address', address: 'https://mysite.com/photo-review/', domain: 'mysite.com' },
    { name: 'a leading www', address: 'https://www.MySite.com', domain: 'mysite.com' },
    { name: 'www inside the name stays', address: 'https://shop.www.example.org/x', domain: 'shop.www.example.org' },
    { name: 'no scheme', address: 'mysite.com/photos', domain: 'mysite.com' },
    { name: 'a port', address: 'http://mysite.com:8080/p', domain: 'mysite.com' },
    { name: 'empty', address: '  ', domain: PLACEHOLDER_DOMAIN },
    { name: 'half a scheme', address: 'https://', domain: PLACEHOLDER_DOMAIN },
  ])('$name', ({ address, domain }) => {
    expect(siteDomain(address)).toBe(domain);
  });
});

it('the hosting defaults of a new profile are the first guide, filled with the placeholder', () => {
  const first = HOST_GUIDES[0]!;
  expect(DEFAULTS).toMatchObject({ hostProvider: first.id, hostProtocol: first.protocol, sftpPort: first.port });
  expect(guideFolder(first, PLACEHOLDER_DOMAIN)).toBe(SAMPLE_SFTP_BASE_PATH);
  expect(DEFAULTS.sftpBasePath).toBe(SAMPLE_SFTP_BASE_PATH);
});

it('finds a guide by id, and none for an unknown one', () => {
  expect(hostGuide('siteground')).toMatchObject({ protocol: 'ftps', port: 21, folder: '{domain}/public_html/photo-review' });
  expect(hostGuide('')).toBeUndefined();
  expect(new Set(HOST_GUIDES.map((g) => g.id)).size).toBe(10);
});
