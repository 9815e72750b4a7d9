import type { CommandArgs, CommandName, CommandResult } from './commands';
import { send, transport } from './transport';

export type { Commands, CommandArgs, CommandName, CommandResult } from './commands';
export { errorText } from './transport';
export { frameDocument } from './app';

// Commands whose arguments are all optional may be called without an argument object.
type ArgsParam<K extends CommandName> =
  Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

// Resolves to the command's result; rejects with the core's bare error text.
export function invoke<K extends CommandName>(name: K, ...args: ArgsParam<K>): Promise<CommandResult<K>> {
  return send(name, args[0] ?? {}) as Promise<CommandResult<K>>;
}

// Returns the function that stops this handler.
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  return transport().listen(event, handler as (payload: unknown) => void);
}
