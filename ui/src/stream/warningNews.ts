import type { WarningEvent } from "./StreamController";

/** What to say about the warnings in `next` that `prev` did not have, or had with another
 *  message; the engine re-sends a standing warning, which is no news. Empty when none. */
export function warningNews(prev: readonly WarningEvent[], next: readonly WarningEvent[]): string {
  const before = new Map(prev.map((w) => [w.id, w.message]));
  return next
    .filter((w) => before.get(w.id) !== w.message)
    .map((w) => `Warning, ${w.category}: ${w.message}`)
    .join(" ");
}
