// The page's view of bridge/catalog.json: the names of every engine and shell command it may
// invoke and every event it may listen to. The engine registers from the same file.
import type catalog from "../../bridge/catalog.json";

export type CommandName = keyof typeof catalog.commands;
export type EventName = keyof typeof catalog.events;
