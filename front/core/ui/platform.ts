// Platform wording, told by the web view's user agent (WebKitGTK's names Linux, never Mac).

export interface PlatformNames {
  isMac: boolean;
  isLinux: boolean;
  // What the screens call the place secrets are kept.
  SECRET_STORE_NAME: string;
  // What the screens call the user's machine.
  PLATFORM_NAME: string;
}

export function platformNames(userAgent: string): PlatformNames {
  const isMac = /mac/i.test(userAgent);
  const isLinux = !isMac && /linux/i.test(userAgent);
  return {
    isMac,
    isLinux,
    SECRET_STORE_NAME: isMac ? 'Keychain' : isLinux ? 'keyring' : 'Credential Manager',
    PLATFORM_NAME: isMac ? 'Mac' : isLinux ? 'computer' : 'PC',
  };
}

// Node 20 has no navigator; tests read platformNames directly.
export const { isMac, isLinux, SECRET_STORE_NAME, PLATFORM_NAME } = platformNames(
  globalThis.navigator?.userAgent ?? '',
);
