// What the page's live regions say. The regions exist from the first render, so a screen
// reader hears each change; a repeated message gets a new sequence number and is said again.
export type Politeness = "polite" | "assertive";

export interface Announcement {
  text: string;
  seq: number;
}

export interface AnnouncerSnapshot {
  polite: Announcement | null;
  assertive: Announcement | null;
}

export class Announcer {
  private snap: AnnouncerSnapshot = { polite: null, assertive: null };
  private seq = 0;
  private readonly listeners = new Set<() => void>();

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  getSnapshot = (): AnnouncerSnapshot => this.snap;

  announce = (text: string, politeness: Politeness = "polite"): void => {
    if (!text) return;
    this.snap = { ...this.snap, [politeness]: { text, seq: ++this.seq } };
    for (const l of Array.from(this.listeners)) l();
  };
}

/** The page's one announcer, rendered by the root view's live region. */
export const announcer = new Announcer();
export const announce = announcer.announce;
