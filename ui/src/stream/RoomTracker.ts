// Which room the headset is in. Each refresh is also the presence tick that tells the backend
// this client is here and whether it is streaming.
import type { Api, RoomDetail, TickResponse } from "../api";
import { log, errorMessage } from "../log";
import type { SessionState } from "../session/SessionController";

export const ROOM_TICK_MS = 15_000;
export const NO_ROOM_MESSAGE = "Join a room in Corvel first.";

export interface RoomSnapshot {
  isLoading: boolean;
  roomCode: string | null;
  room: RoomDetail | null;
  error: string | null;
}

const EMPTY: RoomSnapshot = { isLoading: false, roomCode: null, room: null, error: null };

export class RoomTracker {
  private snap: RoomSnapshot = EMPTY;
  private lastFetched: string | null = null;
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private sessionState: SessionState | null = null;
  private disposed = false;

  constructor(
    private readonly api: Pick<Api, "postTick" | "getRoom">,
    private readonly streaming: () => boolean,
    private readonly onTick: (tick: TickResponse) => void,
  ) {}

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  getSnapshot = (): RoomSnapshot => this.snap;

  private set(patch: Partial<RoomSnapshot>): void {
    if (this.disposed) return;
    this.snap = { ...this.snap, ...patch };
    for (const l of Array.from(this.listeners)) l();
  }

  setSessionState(state: SessionState): void {
    if (state === this.sessionState) return;
    this.sessionState = state;
    if (state === "signedIn") {
      void this.refresh();
      this.stopTimer();
      this.timer = setInterval(() => void this.refresh(), ROOM_TICK_MS);
    } else {
      this.stopTimer();
      if (state === "signedOut") {
        this.lastFetched = null;
        this.set({ roomCode: null, room: null, error: null });
      }
    }
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  dispose(): void {
    this.stopTimer();
    this.disposed = true;
  }

  refresh = async (): Promise<void> => {
    this.set({ isLoading: true, error: null });
    try {
      const tick = await this.api.postTick(this.streaming());
      if (this.disposed) return;
      this.onTick(tick);
      const code = tick?.room ?? null;
      if (!code) {
        this.lastFetched = null;
        this.set({ roomCode: null, room: null, error: NO_ROOM_MESSAGE });
        return;
      }
      this.set({ roomCode: code });
      if (code !== this.lastFetched) {
        this.lastFetched = code;
        try {
          const room = await this.api.getRoom(code);
          this.set({ room });
        } catch (e) {
          log.warn("room detail fetch failed", e);
          this.set({ room: null });
        }
      }
    } catch (e) {
      this.set({ error: errorMessage(e) });
    } finally {
      this.set({ isLoading: false });
    }
  };
}
