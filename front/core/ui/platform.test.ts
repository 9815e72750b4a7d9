import { expect, it } from 'vitest';
import { platformNames } from './platform';

it.each([
  {
    name: 'WebKitGTK on Linux',
    ua: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15',
    names: { isMac: false, isLinux: true, SECRET_STORE_NAME: 'keyring', PLATFORM_NAME: 'computer' },
  },
  {
    name: 'macOS',
    ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    names: { isMac: true, isLinux: false, SECRET_STORE_NAME: 'Keychain', PLATFORM_NAME: 'Mac' },
  },
  {
    name: 'Mac in any letter case wins over Linux',
    ua: 'custom MAC build on linux',
    names: { isMac: true, isLinux: false, SECRET_STORE_NAME: 'Keychain', PLATFORM_NAME: 'Mac' },
  },
  {
    name: 'Windows',
    ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36',
    names: { isMac: false, isLinux: false, SECRET_STORE_NAME: 'Credential Manager', PLATFORM_NAME: 'PC' },
  },
  {
    name: 'no user agent (Node)',
    ua: '',
    names: { isMac: false, isLinux: false, SECRET_STORE_NAME: 'Credential Manager', PLATFORM_NAME: 'PC' },
  },
])('$name', ({ ua, names }) => {
  expect(platformNames(ua)).toEqual(names);
});
