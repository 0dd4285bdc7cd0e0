// The page's view of bridge/catalog.json: the names of every engine and shell command it may
// invoke and every event it may listen to. The engine registers from the same file.
import catalog from "../../bridge/catalog.json";

export type CommandName = keyof typeof catalog.commands;
export type EventName = keyof typeof catalog.events;

/** The argument names of a command; a name ending in "?" is optional. */
export function commandArgs(name: CommandName): Record<string, unknown> {
  return catalog.commands[name].args;
}

export const COMMAND_NAMES = Object.keys(catalog.commands) as CommandName[];
export const EVENT_NAMES = Object.keys(catalog.events) as EventName[];
/** The allowed values of start_stream's `quality`, in slider order. */
export const QUALITY_NAMES: readonly string[] = catalog.types.Quality;
