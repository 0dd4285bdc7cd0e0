// Screen-recording permission as the engine reports it. The OS answers a request asynchronously
// (and a grant in the system settings happens outside the app), so it re-checks on a timer after
// Grant and whenever the window gains focus.
import type { Invoke } from "../bridge";
import { log } from "../log";


export interface PermissionSnapshot {
  screenRecording: boolean;
  loaded: boolean;
}

/** Subscribes to "the window gained focus"; returns the cancel function. */
export type FocusSource = (onFocus: () => void) => () => void;

export const windowFocusSource: FocusSource = (onFocus) => {
  window.addEventListener("focus", onFocus);
  return () => window.removeEventListener("focus", onFocus);
};

export const RECHECK_DELAYS_MS = [500, 2000];

export class PermissionMonitor {
  private snap: PermissionSnapshot = { screenRecording: false, loaded: false };
  private readonly listeners = new Set<() => void>();
  private disposed = false;
  private cancelFocus: (() => void) | null = null;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(
    private readonly invoke: Invoke,
    private readonly focus: FocusSource = windowFocusSource,
  ) {}

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  getSnapshot = (): PermissionSnapshot => this.snap;

  start(): void {
    void this.refresh();
    this.cancelFocus = this.focus(() => void this.refresh());
  }

  dispose(): void {
    this.disposed = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    try {
      this.cancelFocus?.();
    } catch {
      /* ignored */
    }
    this.cancelFocus = null;
  }

  private set(patch: Partial<PermissionSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    for (const l of Array.from(this.listeners)) l();
  }

  refresh = async (): Promise<void> => {
    try {
      const granted = await this.invoke<boolean>("check_screen_permission");
      if (this.disposed) return;
      this.set({ screenRecording: granted === true, loaded: true });
    } catch (e) {
      if (this.disposed) return;
      log.warn("check_screen_permission failed", e);
      this.set({ loaded: true });
    }
  };

  requestScreenRecording = async (): Promise<void> => {
    try {
      await this.invoke("request_screen_permission");
    } catch (e) {
      log.warn("request_screen_permission failed", e);
    }
    if (this.disposed) return;
    for (const delay of RECHECK_DELAYS_MS) {
      const t = setTimeout(() => {
        this.timers.delete(t);
        void this.refresh();
      }, delay);
      this.timers.add(t);
    }
  };

  openSettings = async (): Promise<void> => {
    try {
      await this.invoke("open_screen_recording_settings");
    } catch (e) {
      log.warn("open_screen_recording_settings failed", e);
    }
  };
}
