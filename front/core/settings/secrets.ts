// The keyring, through the core. Values are stored exactly as given; callers trim.

import { invoke } from '../../../framework/js/index';

export async function setSecret(key: string, value: string): Promise<void> {
  await invoke('secret_set', { key, value });
}

export async function getSecret(key: string): Promise<string | null> {
  return invoke('secret_get', { key });
}

export async function deleteSecret(key: string): Promise<void> {
  await invoke('secret_delete', { key });
}

// For "is it set up?" checks: a keyring that fails counts as not saved rather than an error.
export async function hasSecret(key: string): Promise<boolean> {
  try {
    return !!(await getSecret(key));
  } catch {
    return false;
  }
}

// "•••• " and the last four characters, enough to recognise a key without showing it.
export async function maskedSecret(key: string): Promise<string> {
  try {
    const value = await getSecret(key);
    if (!value) return '';
    // By code point, so a character outside the BMP is never cut in half.
    return '•••• ' + Array.from(value).slice(-4).join('');
  } catch {
    return '';
  }
}
