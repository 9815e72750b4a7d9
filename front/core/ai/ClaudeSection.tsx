// AI Assistance: which company's AI writes and searches, its models, its key, and the monthly cap.

import { useCallback, useEffect, useRef, useState } from 'react';
import { PROVIDER_NAME, type ProviderId, providerOf } from './ai';
import { CLAUDE_MODELS } from '../settings/catalogs';
import { CONSOLES } from '../settings/config';
import { monthSpend, testClaudeKey } from './claude';
import { Field, Notice, SaveButton, SiteLink } from '../ui/kit';
import { SecretField } from '../settings/SecretField';
import type { Settings, SettingsPatch } from '../settings/settings';
import { useSettingsSection } from '../settings/useSettings';
import { ActionButton, NumberField } from '../settings/parts';

const COMPANIES: readonly { id: ProviderId; label: string }[] = [
  { id: 'claude', label: 'Claude by Anthropic (recommended)' },
  { id: 'openai', label: 'OpenAI' },
  { id: 'gemini', label: 'Google Gemini' },
];

// Where each company issues its API keys.
const KEY_PAGES: Readonly<Record<ProviderId, string>> = {
  claude: CONSOLES.anthropicKeys,
  openai: CONSOLES.openaiKeys,
  gemini: CONSOLES.geminiKeys,
};

// The key check: for OpenAI and Gemini it also picks the models the key can use and stores them;
// then one short request through the chosen provider.
async function testKey(fresh: Settings, saveKeys: (patch: SettingsPatch) => Promise<void>): Promise<string> {
  const provider = providerOf(fresh);
  let note = '';
  if (provider !== 'claude') {
    const { checkProvider } = await import('./providers');
    const check = await checkProvider(provider, fresh);
    await saveKeys(
      provider === 'openai'
        ? { openaiModel: check.model, openaiFastModel: check.fast }
        : { geminiModel: check.model, geminiFastModel: check.fast },
    );
    note = check.note;
  }
  const reply = await testClaudeKey();
  return `${PROVIDER_NAME[provider]} says: ${reply}${note}`;
}

export function ClaudeSection() {
  const page = useSettingsSection();
  const { s, set, dirty, save, saveKeys, busy, action } = page;
  const [spend, setSpend] = useState<number | null>(null);
  const live = useRef(true);

  const readSpend = useCallback(async () => {
    const value = await monthSpend().catch(() => null);
    if (live.current) setSpend(value);
  }, []);

  useEffect(() => {
    live.current = true;
    void readSpend();
    return () => {
      live.current = false;
    };
  }, [readSpend]);

  if (!s) return null;
  const provider = providerOf(s);
  const name = PROVIDER_NAME[provider];

  const runTest = async () => {
    await action('test', (fresh) => testKey(fresh, saveKeys), { success: (text) => text, mark: 'claude' });
    await readSpend();
  };

  const onSave = async () => {
    await save();
    await readSpend();
  };

  const modelFields =
    provider === 'openai'
      ? ({ main: 'openaiModel', quick: 'openaiFastModel' } as const)
      : ({ main: 'geminiModel', quick: 'geminiFastModel' } as const);

  return (
    <div className="sect">
      <Field label="AI company">
        <select value={provider} onChange={(e) => set({ aiProvider: e.target.value })}>
          {COMPANIES.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
      </Field>
      {provider !== 'claude' && (
        <Notice>
          <strong>Search results will differ.</strong> Event and lead searches use {name}'s own web search, so they
          find other pages than Claude would. Pitches were tuned on Claude. Half-price batch audits are Claude-only, so
          audits run at once at the normal price.
        </Notice>
      )}

      {provider === 'claude' ? (
        <Field label="Model">
          <select value={s.claudeModel} onChange={(e) => set({ claudeModel: e.target.value })}>
            {CLAUDE_MODELS.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
          </select>
        </Field>
      ) : (
        <div className="sect-pair">
          <Field label="Model" hint="filled in for you when you test the key">
            <input
              value={s[modelFields.main]}
              spellCheck={false}
              onChange={(e) => set({ [modelFields.main]: e.target.value.trim() })}
            />
          </Field>
          <Field label="Quick model" hint="for small sorting jobs">
            <input
              value={s[modelFields.quick]}
              spellCheck={false}
              onChange={(e) => set({ [modelFields.quick]: e.target.value.trim() })}
            />
          </Field>
        </div>
      )}

      <SecretField
        key={provider}
        label={`${name} API key`}
        hint={
          <>
            make one at <SiteLink href={KEY_PAGES[provider]} />
          </>
        }
        secretKey={`${provider}_api_key`}
      />

      <Field
        label="Monthly AI spending cap (USD)"
        hint={spend === null ? undefined : `$${spend.toFixed(2)} used this month`}
      >
        <NumberField
          value={s.claudeMonthlyCapUsd}
          min={1}
          empty={1}
          onChange={(n) => set({ claudeMonthlyCapUsd: n })}
        />
      </Field>

      <SaveButton dirty={dirty && !busy} onSave={() => void onSave()}>
        <ActionButton page={page} id="test" busyLabel="Testing…" onClick={() => void runTest()}>
          Test key
        </ActionButton>
      </SaveButton>
    </div>
  );
}
