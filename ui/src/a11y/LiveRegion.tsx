import { useSyncExternalStore } from "react";
import type { Announcer } from "./announcer";

/** Visually hidden; rendered once, before anything is announced into it. A new node per
 *  announcement, since screen readers read additions, even of the same text. */
export function LiveRegion({ announcer }: { announcer: Announcer }) {
  const { polite, assertive } = useSyncExternalStore(announcer.subscribe, announcer.getSnapshot, announcer.getSnapshot);
  return (
    <div className="visually-hidden">
      <div role="status" aria-live="polite" aria-atomic="true">
        {polite ? <span key={polite.seq}>{polite.text}</span> : null}
      </div>
      <div role="alert" aria-live="assertive" aria-atomic="true">
        {assertive ? <span key={assertive.seq}>{assertive.text}</span> : null}
      </div>
    </div>
  );
}
