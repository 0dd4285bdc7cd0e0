// The stream panel's sequences against the dev backend (real HTTP, real API client) with a
// recording engine bridge.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createApi, type Api, type SessionLike } from "../src/api";
import { QUALITY_KEY, qualityIndex, readQuality } from "../src/stream/quality";
import { roomMeta } from "../src/stream/roomText";
import { sliderValueAt } from "../src/stream/sliderMath";
import { RoomTracker } from "../src/stream/RoomTracker";
import { StreamController, phaseText, type WarningEvent } from "../src/stream/StreamController";
import { startDevBackend, type DevBackend } from "../../tools/dev-backend/server.mjs";
import { MemoryStorage, captureConsole, catalogProblem, eventually } from "./helpers";

let backend: DevBackend;
let session: SessionLike;

beforeAll(async () => {
  backend = await startDevBackend({ port: 0, deviceCode: "ABC234", whipUrl: "http://127.0.0.1:9/whip", quiet: true });
  // Sign in the way the page does: headset code → token hash → magic-link verify.
  const redeem = await fetch(backend.url + "/functions/v1/api/auth/device-link/redeem", {
    method: "POST",
    headers: { apikey: backend.anonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ code: "ABC234" }),
  });
  const { tokenHash } = await redeem.json();
  const verify = await fetch(backend.url + "/auth/v1/verify", {
    method: "POST",
    headers: { apikey: backend.anonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ token_hash: tokenHash, type: "magiclink" }),
  });
  session = await verify.json();
});
afterAll(() => backend.close());

async function control(patch: object) {
  await fetch(backend.url + "/__dev/state", { method: "POST", body: JSON.stringify(patch) });
}

interface Call {
  name: string;
  args?: Record<string, unknown>;
}

function harness(
  opts: {
    token?: string | null;
    storage?: MemoryStorage;
    startError?: string;
    startGate?: Promise<void>;
    // Runs in place of the start sequence's second tick (streaming true), before it is sent.
    liveTick?: () => Promise<void>;
  } = {},
) {
  const calls: Call[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const ctl = new StreamController({
    invoke: async <T,>(name: string, args?: object) => {
      const problem = catalogProblem(name, args);
      if (problem) callProblems.push(problem);
      calls.push({ name, args: args as Record<string, unknown> });
      if (name === "start_stream" && opts.startGate) await opts.startGate;
      if (name === "start_stream" && opts.startError) throw opts.startError;
      return null as T;
    },
    listen: async <T,>(event: string, h: (p: T) => void) => {
      handlers.set(event, h as (p: unknown) => void);
      return () => handlers.delete(event);
    },
    api: withLiveTickHook(
      createApi({ supabaseURL: backend.url, supabaseAnonKey: backend.anonKey }, { getSession: async () => ({ data: { session } }) }),
      opts.liveTick,
    ),
    session: () => ({ state: "signedIn", accessToken: opts.token === undefined ? session.access_token : opts.token }),
    storage: opts.storage ?? new MemoryStorage(),
  });
  const emit = (event: string, payload: unknown) => handlers.get(event)?.(payload);
  const names = () => calls.map((c) => c.name);
  const tray = () => calls.filter((c) => c.name === "set_tray_streaming").map((c) => c.args!.state);
  return { ctl, calls, names, tray, emit, handlers };
}

// Lets the first tick with streaming true wait for (or fail after) what the test does meanwhile.
function withLiveTickHook(api: Api, hook?: () => Promise<void>): Api {
  if (!hook) return api;
  let pending: (() => Promise<void>) | undefined = hook;
  return {
    ...api,
    postTick: async (streaming: boolean) => {
      if (streaming && pending) {
        const run = pending;
        pending = undefined;
        await run();
      }
      return api.postTick(streaming);
    },
  };
}

const releases = () => backend.log.releases;
const phase = (ctl: StreamController) => phaseText(ctl.getSnapshot().phase);

// Every engine call the controller makes must fit the bridge catalog (the controller swallows
// some failures, so a misfit is collected here rather than thrown).
const callProblems: string[] = [];

let logs: ReturnType<typeof captureConsole>;
beforeEach(async () => {
  callProblems.length = 0;
  logs = captureConsole();
  await control({ room: "DEMO42", activeStream: null, claimStatus: null, failures: {} });
  for (const k of Object.keys(backend.log) as (keyof typeof backend.log)[]) backend.log[k].length = 0;
});
afterEach(() => {
  vi.restoreAllMocks();
  expect(callProblems).toEqual([]);
});

describe("start sequence", () => {
  it("ticks, claims, starts the engine with the chosen preset, ticks again and goes live", async () => {
    const h = harness({ storage: new MemoryStorage({ [QUALITY_KEY]: "p1296" }) });
    await h.ctl.mount();
    await h.ctl.start();
    expect(phase(h.ctl)).toBe("Live");
    expect(backend.log.ticks.map((t) => t.streaming)).toEqual([false, true]);
    expect(backend.log.claims).toEqual([{ room: "DEMO42", source: "desktop" }]);
    const start = h.calls.find((c) => c.name === "start_stream")!;
    expect(start.args).toEqual({
      args: { access_token: session.access_token, whip_url: "http://127.0.0.1:9/whip", quality: "p1296" },
    });
    expect(h.tray()).toEqual(["idle", "starting", "live"]);
    expect(h.ctl.bookkeeping).toMatchObject({ streaming: true, claimedRoom: "DEMO42" });
    expect(logs.some((l) => l.text.startsWith("[Trellicast] claimed input in_"))).toBe(true);
  });

  // Each failure row: what the status line says and exactly which release goes out.
  it.each([
    {
      name: "no access token",
      setup: {},
      opts: { token: null },
      message: "Not signed in.",
      release: null,
      claims: 0,
    },
    {
      name: "headset in no room",
      setup: { room: null },
      opts: {},
      message: "Join a room in Corvel first.",
      release: null,
      claims: 0,
    },
    {
      name: "claim answered 409",
      setup: { claimStatus: 409 },
      opts: {},
      message: "Someone else is already sharing in this room.",
      release: { room: "DEMO42", reason: "start_failed" },
      claims: 1,
    },
    {
      name: "engine start fails",
      setup: {},
      opts: { startError: "bad whip_url: relative URL without a base" },
      message: "bad whip_url: relative URL without a base",
      release: { room: "DEMO42", reason: "start_failed", inputId: "claimed" },
      claims: 1,
    },
    {
      name: "second tick fails",
      setup: { failures: {} },
      opts: {},
      failSecondTick: true,
      message: "/users/me/tick 503: maintenance",
      release: { room: "DEMO42", reason: "start_failed", inputId: "claimed" },
      claims: 1,
    },
  ])("$name → error phase, release $release", async (row) => {
    await control(row.setup);
    let open = () => {};
    const startGate = row.failSecondTick ? new Promise<void>((r) => (open = r)) : undefined;
    const h = harness({ ...row.opts, startGate });
    if (row.failSecondTick) {
      // Let the first tick through, then fail the next one while the engine starts.
      const started = h.ctl.start();
      await eventually(() => expect(h.names()).toContain("start_stream"));
      await control({ failures: { "/users/me/tick": { status: 503, body: "maintenance" } } });
      open();
      await started;
    } else {
      await h.ctl.start();
    }
    expect(phase(h.ctl)).toBe("Error: " + row.message);
    expect(backend.log.claims).toHaveLength(row.claims);
    if (row.release === null) {
      await new Promise((r) => setTimeout(r, 50));
      expect(releases()).toEqual([]);
    } else {
      await eventually(() => expect(releases()).toHaveLength(1));
      const claimedId = row.release.inputId ? expect.stringMatching(/^in_/) : undefined;
      const expected = { ...row.release, inputId: claimedId };
      if (!row.release.inputId) delete (expected as { inputId?: unknown }).inputId;
      expect(releases()[0]).toEqual(expected);
      expect(h.names()).toContain("stop_stream");
    }
    if (row.claims > 0) expect(logs.some((l) => l.level === "error" && l.text.includes("[Trellicast] start failed"))).toBe(true);
    expect(h.ctl.bookkeeping).toEqual({ streaming: false, claimedInput: null, claimedRoom: null });
  });
});

describe("while live", () => {
  async function live(h = harness()) {
    await h.ctl.mount();
    await h.ctl.start();
    expect(phase(h.ctl)).toBe("Live");
    backend.log.ticks.length = 0;
    return h;
  }

  it("stop: stop_stream, release with the claimed input, idle, then a tick with streaming false", async () => {
    const h = await live();
    const input = h.ctl.bookkeeping.claimedInput;
    h.emit("stream://warning", { id: "w1", category: "network", message: "m" });
    await h.ctl.stop();
    expect(phase(h.ctl)).toBe("Idle");
    expect(h.ctl.getSnapshot().warnings).toEqual([]);
    await eventually(() => expect(releases()).toEqual([{ room: "DEMO42", reason: "owner_release", inputId: input }]));
    await eventually(() => expect(backend.log.ticks.map((t) => t.streaming)).toEqual([false]));
    expect(h.tray().slice(-2)).toEqual(["stopping", "idle"]);
  });

  it("a failing stop_stream is logged and the stop still ends idle", async () => {
    const h = await live();
    const ctl = h.ctl as unknown as { deps: { invoke: (n: string) => Promise<unknown> } };
    const orig = ctl.deps.invoke;
    ctl.deps.invoke = async (n: string, ...rest: unknown[]) => {
      if (n === "stop_stream") throw "stop failed for test";
      return (orig as (...a: unknown[]) => Promise<unknown>)(n, ...rest);
    };
    await h.ctl.stop();
    expect(phase(h.ctl)).toBe("Idle");
    expect(logs).toContainEqual({ level: "warn", text: "[Trellicast] stop_stream failed stop failed for test" });
  });

  it("the room ending the stream: error, stop_stream, no release", async () => {
    const h = await live();
    await control({ activeStream: { inputId: "in_someone_else" } });
    await h.ctl.room.refresh();
    expect(phase(h.ctl)).toBe("Error: Stream ended by the room.");
    expect(h.names().filter((n) => n === "stop_stream")).toHaveLength(1);
    expect(h.ctl.bookkeeping).toEqual({ streaming: false, claimedInput: null, claimedRoom: null });
    await new Promise((r) => setTimeout(r, 50));
    expect(releases()).toEqual([]);
    expect(logs).toContainEqual({ level: "warn", text: "[Trellicast] stream ended by server" });
  });

  it("a tick with no active stream at all also ends it", async () => {
    const h = await live();
    await control({ activeStream: null });
    await h.ctl.room.refresh();
    expect(phase(h.ctl)).toBe("Error: Stream ended by the room.");
  });

  it.each([
    ["", "Streaming stopped unexpectedly."],
    [null, "Streaming stopped unexpectedly."],
    ["No video frames for 5 seconds.", "No video frames for 5 seconds."],
  ])("engine error %j → %j and a release with reason error", async (payload, shown) => {
    const h = await live();
    const input = h.ctl.bookkeeping.claimedInput;
    h.emit("stream://error", payload);
    expect(phase(h.ctl)).toBe("Error: " + shown);
    expect(h.names()).toContain("stop_stream");
    await eventually(() => expect(releases()).toEqual([{ room: "DEMO42", reason: "error", inputId: input }]));
  });

  it("removing the panel stops the engine, reports idle to the tray, sends no release and no tick, and drops the subscriptions", async () => {
    const h = await live();
    h.ctl.dispose();
    expect(h.names().slice(-2)).toEqual(["stop_stream", "set_tray_streaming"]);
    expect(h.tray().at(-1)).toBe("idle");
    expect(h.handlers.size).toBe(0);
    await new Promise((r) => setTimeout(r, 50));
    expect(releases()).toEqual([]);
    expect(backend.log.ticks).toEqual([]);
  });

  it("tray events run the same sequences", async () => {
    const h = harness();
    await h.ctl.mount();
    h.emit("tray://start", null);
    await eventually(() => expect(phase(h.ctl)).toBe("Live"));
    h.emit("tray://stop", null);
    await eventually(() => expect(phase(h.ctl)).toBe("Idle"));
  });
});

// The stream torn down while the start's second tick is still on its way.
describe("teardown during the start", () => {
  it.each([
    {
      name: "engine error",
      teardown: async (h: ReturnType<typeof harness>) => h.emit("stream://error", "Connection to the ingest failed."),
      tickFails: false,
      shown: "Error: Connection to the ingest failed.",
      release: "error",
    },
    {
      name: "engine error, then the tick fails",
      teardown: async (h: ReturnType<typeof harness>) => h.emit("stream://error", "Connection to the ingest failed."),
      tickFails: true,
      shown: "Error: Connection to the ingest failed.",
      release: "error",
    },
    {
      name: "the room ends the stream",
      teardown: async (h: ReturnType<typeof harness>) => {
        await control({ activeStream: null });
        await h.ctl.room.refresh();
      },
      tickFails: false,
      shown: "Error: Stream ended by the room.",
      release: null,
    },
  ])("$name: never Live, one teardown, at most one release", async ({ teardown, tickFails, shown, release }) => {
    let h!: ReturnType<typeof harness>;
    h = harness({
      liveTick: async () => {
        await teardown(h);
        if (tickFails) throw new Error("tick failed");
      },
    });
    await h.ctl.mount();
    await h.ctl.start();
    expect(phase(h.ctl)).toBe(shown);
    expect(h.tray()).not.toContain("live");
    expect(h.ctl.bookkeeping).toEqual({ streaming: false, claimedInput: null, claimedRoom: null });
    await new Promise((r) => setTimeout(r, 100));
    expect(releases().map((r) => r.reason)).toEqual(release ? [release] : []);
  });
});

describe("stop while starting (tray)", () => {
  it("waits for the start to settle, then stops and releases; Live is never shown", async () => {
    let open = () => {};
    const h = harness({ startGate: new Promise<void>((r) => (open = r)) });
    await h.ctl.mount();
    const starting = h.ctl.start();
    await eventually(() => expect(h.names()).toContain("start_stream"));
    const stopping = h.ctl.stop();
    expect(phase(h.ctl)).toBe("Stopping…");
    open();
    await Promise.all([starting, stopping]);
    expect(phase(h.ctl)).toBe("Idle");
    expect(h.tray()).not.toContain("live");
    expect(h.names().filter((n) => n === "stop_stream").length).toBeGreaterThanOrEqual(1);
    expect(h.names().lastIndexOf("stop_stream")).toBeGreaterThan(h.names().indexOf("start_stream"));
    await eventually(() => expect(releases()).toHaveLength(1));
    expect(releases()[0].reason).toBe("owner_release");
  });
});

describe("warnings", () => {
  const w = (id: string, category: string, message: string): WarningEvent => ({ id, category, message });

  it("keep arrival order, replace in place, ignore unknown clears, and are cleared by a start", async () => {
    const h = harness();
    await h.ctl.mount();
    h.emit("stream://warning", w("a", "network", "loss"));
    h.emit("stream://warning", w("b", "encoder", "slow"));
    h.emit("stream://warning", w("a", "network", "loss again"));
    expect(h.ctl.getSnapshot().warnings).toEqual([w("a", "network", "loss again"), w("b", "encoder", "slow")]);
    h.emit("stream://warning-clear", "zzz");
    expect(h.ctl.getSnapshot().warnings).toHaveLength(2);
    h.emit("stream://warning-clear", "a");
    expect(h.ctl.getSnapshot().warnings.map((x) => x.id)).toEqual(["b"]);
    h.ctl.dismissWarning("b");
    expect(h.ctl.getSnapshot().warnings).toEqual([]);
    h.emit("stream://warning", w("c", "capture", "x"));
    await h.ctl.start();
    expect(h.ctl.getSnapshot().warnings).toEqual([]);
    expect(logs).toContainEqual({ level: "warn", text: "[Trellicast] stream warning [network] a: loss" });
    await h.ctl.stop();
  });
});

describe("room tracking", () => {
  function tracker(streaming = false) {
    const api = createApi(
      { supabaseURL: backend.url, supabaseAnonKey: backend.anonKey },
      { getSession: async () => ({ data: { session } }) },
    );
    return new RoomTracker(api, () => streaming, () => {});
  }
  const roomFetches = (encoded: string) => backend.log.requests.filter((r) => r.path === "/rooms/" + encoded).length;

  it("fetches the detail once per room code", async () => {
    await control({ room: "ONCE" });
    const t = tracker();
    await t.refresh();
    await t.refresh();
    expect(t.getSnapshot()).toMatchObject({ roomCode: "ONCE", error: null, isLoading: false });
    expect(t.getSnapshot().room?.roomName).toBe("Corvel Lounge");
    expect(roomFetches("ONCE")).toBe(1);
  });

  it("a failed detail fetch leaves the code alone and is not retried for the same code", async () => {
    await control({ room: "R 1", roomDetails: { "R 1": null } });
    const t = tracker();
    await t.refresh();
    await t.refresh();
    expect(t.getSnapshot()).toMatchObject({ roomCode: "R 1", room: null });
    expect(roomFetches("R%201")).toBe(1);
    expect(logs.some((l) => l.text.startsWith("[Trellicast] room detail fetch failed"))).toBe(true);
  });

  it("no room → the join message; a failed tick keeps the last room and shows its message", async () => {
    const t = tracker();
    await t.refresh();
    await control({ failures: { "/users/me/tick": { status: 500, body: "down" } } });
    await t.refresh();
    expect(t.getSnapshot()).toMatchObject({ roomCode: "DEMO42", error: "/users/me/tick 500: down" });
    await control({ failures: {}, room: null });
    await t.refresh();
    expect(t.getSnapshot()).toMatchObject({ roomCode: null, room: null, error: "Join a room in Corvel first." });
  });

  it("ticks every 15 s while signed in and clears on sign-out", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const t = tracker(true);
      t.setSessionState("signedIn");
      await eventually(() => expect(backend.log.ticks).toHaveLength(1));
      vi.advanceTimersByTime(15_000);
      await eventually(() => expect(backend.log.ticks).toHaveLength(2));
      expect(backend.log.ticks.every((x) => x.streaming === true && x.room === null && x.paused === false)).toBe(true);
      await eventually(() => expect(t.getSnapshot().isLoading).toBe(false));
      t.setSessionState("signedOut");
      expect(t.getSnapshot()).toMatchObject({ roomCode: null, room: null, error: null });
      vi.advanceTimersByTime(60_000);
      await new Promise((r) => setTimeout(r, 30));
      expect(backend.log.ticks).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("room meta text", () => {
  it.each([
    [1, 8, "· 1 / 8 person"],
    [3, null, "· 3 people"],
    [0, 8, "· 0 / 8 people"],
    [null, 8, null],
  ])("activeUsers %s, maxUsers %s → %j", (activeUsers, maxUsers, text) => {
    expect(roomMeta({ activeUsers, maxUsers })).toBe(text);
  });
});

describe("quality", () => {
  it.each([
    ["p2160", 3],
    ["p540", 0],
    ["P2160", 1],
    ["garbage", 1],
    [null, 1],
  ])("stored %j opens at index %i", (stored, index) => {
    const storage = new MemoryStorage(stored === null ? {} : { [QUALITY_KEY]: stored });
    expect(qualityIndex(readQuality(storage))).toBe(index);
  });

  it("a slider value is clamped, shown and stored at once", () => {
    const storage = new MemoryStorage();
    const h = harness({ storage });
    h.ctl.setQualityValue(7);
    expect(h.ctl.getSnapshot().quality).toBe("p2160");
    expect(storage.getItem(QUALITY_KEY)).toBe("p2160");
    h.ctl.setQualityValue(-1);
    expect(storage.getItem(QUALITY_KEY)).toBe("p540");
  });

  it.each([
    // clientX over a 322 px wide slider at left 0: usable 300 px from x=11
    [11, 0],
    [0, 0],
    [60, 0], // 0.49 of a step rounds down
    [61, 1], // 0.5 rounds up
    [311, 3],
    [400, 3],
  ])("pointer at %i → value %i", (x, value) => {
    expect(sliderValueAt(x, 0, 322, 0, 3, 1)).toBe(value);
  });

  it("step 0 disables snapping; an empty range stays at min", () => {
    expect(sliderValueAt(161, 0, 322, 0, 3, 0)).toBeCloseTo(1.5);
    expect(sliderValueAt(161, 0, 322, 2, 2, 1)).toBe(2);
  });
});
