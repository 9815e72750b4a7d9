// The core's commands, by name: what each takes and what it resolves to. Keep in step with the
// command table in src/lib/commands.cpp (tests/js/commands.test.ts compares the two).

export interface Commands {
  secret_get: { args: { key: string }; result: string | null };
  secret_set: { args: { key: string; value: string }; result: null };
  secret_delete: { args: { key: string }; result: null };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];
