// The update check: once per launch, 3 s after the root is shown, ask the
// updater for a newer release; offer it, install it and relaunch. Failures
// only reach the console, never the user.

import { invoke as bridgeInvoke, type Invoke } from "../bridge";

export const UPDATE_CHECK_DELAY_MS = 3000;

/** What "updater:check" answers when a newer release exists (null otherwise). */
export interface UpdateRecord {
  available: boolean;
  version: string;
  currentVersion?: string;
  notes?: string;
  date?: string | null;
}

export type { Invoke };

export interface UpdateCheckDeps {
  invoke?: Invoke;
  confirm?: (message: string) => boolean;
  delayMs?: number;
}

/** The dialog text offering `version`. */
export function updatePrompt(version: string): string {
  return "Update available: " + version + "\n\nInstall and relaunch now?";
}

/** Checks, asks, installs and relaunches; never throws. */
export async function runUpdateCheck(invoke: Invoke, confirm: (message: string) => boolean): Promise<void> {
  try {
    const update = await invoke<UpdateRecord | null>("updater:check");
    if (!update || !update.available) return;
    console.log("[Trellicast] update available " + update.version);
    if (!confirm(updatePrompt(update.version))) return;
    await invoke<null>("updater:install");
    await invoke<null>("process:restart");
  } catch (e) {
    console.warn("[Trellicast] update check failed", e);
  }
}

/**
 * Starts the delayed check; call the returned function when the root goes away.
 * Cancelling before the delay ends means no check at all.
 */
export function scheduleUpdateCheck(deps: UpdateCheckDeps = {}): () => void {
  const invoke = deps.invoke ?? bridgeInvoke;
  const confirm = deps.confirm ?? ((message: string) => window.confirm(message));
  const timer = setTimeout(() => {
    void runUpdateCheck(invoke, confirm);
  }, deps.delayMs ?? UPDATE_CHECK_DELAY_MS);
  return () => clearTimeout(timer);
}
