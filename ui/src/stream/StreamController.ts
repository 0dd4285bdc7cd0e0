// Drives one stream: claims a slot, starts the engine, keeps the backend told, releases the slot.
// Bookkeeping (streaming, claimed input/room) lives outside the rendered state so that every
// handler sees the latest values without waiting for a render.
import type { Invoke, Listen } from "../bridge";
import type { Api, TickResponse } from "../api";
import { log, errorMessage } from "../log";
import type { SessionState } from "../session/SessionController";
import type { KeyValueStorage } from "../terms/termsGate";
import { readQuality, writeQuality, qualityAt, type Quality } from "./quality";
import { NO_ROOM_MESSAGE, RoomTracker } from "./RoomTracker";


export type StreamPhase =
  | { state: "idle" }
  | { state: "starting" }
  | { state: "live"; whepURL: string }
  | { state: "stopping" }
  | { state: "error"; message: string };

export interface WarningEvent {
  id: string;
  category: string;
  message: string;
}

export interface StreamSnapshot {
  phase: StreamPhase;
  warnings: WarningEvent[];
  quality: Quality;
}

export interface SessionView {
  state: SessionState;
  accessToken: string | null;
}

export const STREAM_ENDED_MESSAGE = "Stream ended by the room.";
export const UNEXPECTED_STOP_MESSAGE = "Streaming stopped unexpectedly.";
export const NOT_SIGNED_IN_MESSAGE = "Not signed in.";

export function isBusy(phase: StreamPhase): boolean {
  return phase.state === "starting" || phase.state === "live" || phase.state === "stopping";
}

export function phaseText(phase: StreamPhase): string {
  switch (phase.state) {
    case "idle":
      return "Idle";
    case "starting":
      return "Starting…";
    case "live":
      return "Live";
    case "stopping":
      return "Stopping…";
    case "error":
      return "Error: " + phase.message;
  }
}

export function phaseDot(phase: StreamPhase): "tertiary" | "accent" | "success" | "danger" {
  switch (phase.state) {
    case "idle":
      return "tertiary";
    case "live":
      return "success";
    case "error":
      return "danger";
    default:
      return "accent";
  }
}

export interface StreamDeps {
  invoke: Invoke;
  listen: Listen;
  api: Pick<Api, "postTick" | "getRoom" | "claimStream" | "releaseStream">;
  session: () => SessionView;
  storage: KeyValueStorage;
}

export class StreamController {
  readonly room: RoomTracker;

  private snap: StreamSnapshot;
  private readonly warnings = new Map<string, WarningEvent>();
  private readonly listeners = new Set<() => void>();

  // Bookkeeping, read and written without waiting.
  private streaming = false;
  private claimedInput: string | null = null;
  private claimedRoom: string | null = null;
  // Identifies the claim of the start in flight; every teardown replaces it, so a start whose
  // claim is no longer current knows its stream was already ended (and released) meanwhile.
  private claimToken: object | null = null;

  private startInFlight: Promise<void> | null = null;
  private stopPending = false;
  private disposed = false;
  private unlisteners: Array<() => void> = [];

  constructor(private readonly deps: StreamDeps) {
    this.snap = { phase: { state: "idle" }, warnings: [], quality: readQuality(deps.storage) };
    this.room = new RoomTracker(deps.api, () => this.streaming, (t) => this.onTick(t));
  }

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  getSnapshot = (): StreamSnapshot => this.snap;

  /** Bookkeeping, for tests and diagnostics. */
  get bookkeeping() {
    return { streaming: this.streaming, claimedInput: this.claimedInput, claimedRoom: this.claimedRoom };
  }

  private emit(patch: Partial<StreamSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    for (const l of Array.from(this.listeners)) l();
  }

  private setPhase(phase: StreamPhase): void {
    if (this.disposed) return;
    const changed = phase.state !== this.snap.phase.state;
    this.emit({ phase });
    if (changed) this.reportTray();
  }

  private reportTray(): void {
    this.deps.invoke("set_tray_streaming", { state: this.snap.phase.state }).catch(() => {});
  }

  private syncWarnings(): void {
    this.emit({ warnings: Array.from(this.warnings.values()) });
  }

  clearWarnings(): void {
    this.warnings.clear();
    this.syncWarnings();
  }

  dismissWarning = (id: string): void => {
    if (this.warnings.delete(id)) this.syncWarnings();
  };

  setQualityValue = (value: number): void => {
    const quality = qualityAt(value);
    writeQuality(this.deps.storage, quality);
    this.emit({ quality });
  };

  /** The panel is shown: subscribe to the tray and the engine, report the phase once. */
  async mount(): Promise<void> {
    this.reportTray();
    const subs: Array<Promise<() => void>> = [
      this.deps.listen<null>("tray://start", () => void this.start()),
      this.deps.listen<null>("tray://stop", () => void this.stop()),
      this.deps.listen<string>("stream://error", (p) => this.onEngineError(p)),
      this.deps.listen<WarningEvent>("stream://warning", (w) => this.onWarning(w)),
      this.deps.listen<string>("stream://warning-clear", (id) => this.dismissWarning(id)),
    ];
    for (const s of subs) {
      try {
        const un = await s;
        if (this.disposed) un();
        else this.unlisteners.push(un);
      } catch (e) {
        log.warn("event subscription failed", e);
      }
    }
  }

  /** The panel is removed (sign-out, permission gate): stop the engine; no release, no tick. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.room.dispose();
    for (const un of this.unlisteners) {
      try {
        un();
      } catch {
        /* ignored */
      }
    }
    this.unlisteners = [];
    this.deps.invoke("stop_stream").catch(() => {});
    // The tray outlives the panel: it must not keep offering Stop for a stream that is gone.
    this.deps.invoke("set_tray_streaming", { state: "idle" }).catch(() => {});
  }

  private onWarning(w: WarningEvent): void {
    if (!w || typeof w.id !== "string") return;
    log.warn(`stream warning [${w.category}] ${w.id}: ${w.message}`);
    this.warnings.set(w.id, w);
    this.syncWarnings();
  }

  private onTick(tick: TickResponse): void {
    if (!this.streaming || !this.claimedInput) return;
    const active = tick?.activeStream;
    if (active && active.inputId === this.claimedInput) return;
    log.warn("stream ended by server");
    this.streaming = false;
    this.claimedInput = null;
    this.claimedRoom = null;
    this.claimToken = null;
    this.deps.invoke("stop_stream").catch(() => {});
    this.setPhase({ state: "error", message: STREAM_ENDED_MESSAGE });
    this.clearWarnings();
  }

  private onEngineError(payload: string | null): void {
    const message = payload ? String(payload) : UNEXPECTED_STOP_MESSAGE;
    log.error("backend stream error:", message);
    this.setPhase({ state: "error", message });
    this.clearWarnings();
    this.deps.invoke("stop_stream").catch(() => {});
    const input = this.claimedInput;
    const room = this.claimedRoom;
    this.claimedInput = null;
    this.claimedRoom = null;
    this.claimToken = null;
    this.streaming = false;
    if (room) void this.deps.api.releaseStream(room, input, "error");
  }

  start = (): Promise<void> => {
    const run = this.runStart().finally(() => {
      if (this.startInFlight === run) this.startInFlight = null;
    });
    this.startInFlight = run;
    return run;
  };

  private async runStart(): Promise<void> {
    const { accessToken } = this.deps.session();
    if (!accessToken) {
      this.setPhase({ state: "error", message: NOT_SIGNED_IN_MESSAGE });
      return;
    }
    this.clearWarnings();
    this.setPhase({ state: "starting" });
    const quality = this.snap.quality;
    let room: string | null = null;
    let engineStarted = false;
    const token = {};
    let claimed = false;
    const current = () => this.claimToken === token;
    try {
      const tick = await this.deps.api.postTick(false);
      if (!tick?.room) {
        if (!this.stopPending) this.setPhase({ state: "error", message: NO_ROOM_MESSAGE });
        await this.room.refresh();
        return;
      }
      room = tick.room;
      if (this.disposed) return;
      const claim = await this.deps.api.claimStream(room);
      log.info("claimed input", claim.inputId);
      this.claimedInput = claim.inputId;
      this.claimedRoom = room;
      this.claimToken = token;
      claimed = true;
      if (this.disposed) return;
      await this.deps.invoke("start_stream", {
        args: { access_token: accessToken, whip_url: claim.whipUrl, quality },
      });
      engineStarted = true;
      if (this.disposed || !current()) {
        // The panel went away, or the stream was torn down, while the engine was starting:
        // do not leave a stream running.
        this.deps.invoke("stop_stream").catch(() => {});
        return;
      }
      this.streaming = true;
      await this.deps.api.postTick(true);
      // An engine error or the room ending the stream may have landed during the tick.
      if (!this.stopPending && current()) this.setPhase({ state: "live", whepURL: claim.whepUrl });
    } catch (e) {
      const message = errorMessage(e);
      if (claimed && !current()) {
        // Torn down meanwhile; that teardown already stopped the engine and released the claim.
        log.warn("start failed after the stream was ended", message);
        return;
      }
      this.claimToken = null;
      log.error("start failed", message);
      if (!this.stopPending) this.setPhase({ state: "error", message });
      if (this.disposed && !engineStarted) return;
      this.deps.invoke("stop_stream").catch(() => {});
      this.streaming = false;
      const input = this.claimedInput;
      this.claimedInput = null;
      this.claimedRoom = null;
      if (room && !this.disposed) void this.deps.api.releaseStream(room, input, "start_failed");
    }
  }

  stop = async (): Promise<void> => {
    this.stopPending = true;
    this.setPhase({ state: "stopping" });
    // A stop during "starting" (tray) waits for the start to settle, then undoes it.
    const inFlight = this.startInFlight;
    if (inFlight) await inFlight.catch(() => {});
    try {
      await this.deps.invoke("stop_stream");
    } catch (e) {
      log.warn("stop_stream failed", e);
    }
    const wasStreaming = this.streaming;
    const input = this.claimedInput;
    const room = this.claimedRoom;
    this.streaming = false;
    this.claimedInput = null;
    this.claimedRoom = null;
    this.claimToken = null;
    this.stopPending = false;
    if (this.disposed) return;
    if (wasStreaming && room) void this.deps.api.releaseStream(room, input);
    this.clearWarnings();
    this.setPhase({ state: "idle" });
    await this.room.refresh();
  };
}
