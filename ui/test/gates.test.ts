import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PermissionMonitor } from "../src/permissions/PermissionMonitor";
import { TERMS_KEY, readTermsAccepted, writeTermsAccepted } from "../src/terms/termsGate";
import { MemoryStorage, captureConsole } from "./helpers";

describe("terms gate", () => {
  it.each([
    ["true", true],
    ["True", false],
    ["TRUE", false],
    ["1", false],
    ["yes", false],
    [null, false],
  ])("stored %j → accepted %s", (stored, accepted) => {
    const storage = new MemoryStorage(stored === null ? {} : { [TERMS_KEY]: stored });
    expect(readTermsAccepted(storage)).toBe(accepted);
  });

  it("accepting writes \"true\" under the versioned key", () => {
    const storage = new MemoryStorage();
    writeTermsAccepted(storage);
    expect(TERMS_KEY).toBe("trellicast.tos.accepted_v1");
    expect(storage.getItem(TERMS_KEY)).toBe("true");
    expect(readTermsAccepted(storage)).toBe(true);
  });
});

describe("PermissionMonitor", () => {
  let logs: ReturnType<typeof captureConsole>;
  beforeEach(() => {
    logs = captureConsole();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function setup(answers: Array<boolean | Error>) {
    const calls: string[] = [];
    let focus: (() => void) | null = null;
    let cancelled = false;
    const invoke = async <T,>(name: string): Promise<T> => {
      calls.push(name);
      if (name === "check_screen_permission") {
        const a = answers.length > 1 ? answers.shift()! : answers[0];
        if (a instanceof Error) throw a.message;
        return a as T;
      }
      return null as T;
    };
    const m = new PermissionMonitor(invoke, (cb) => {
      focus = cb;
      return () => (cancelled = true);
    });
    return { m, calls, focus: () => focus!(), cancelled: () => cancelled };
  }
  const flush = () => vi.advanceTimersByTimeAsync(0);

  it("checks at start and on every focus gain", async () => {
    const s = setup([false, true]);
    expect(s.m.getSnapshot()).toEqual({ screenRecording: false, loaded: false });
    s.m.start();
    await flush();
    expect(s.m.getSnapshot()).toEqual({ screenRecording: false, loaded: true });
    s.focus();
    await flush();
    expect(s.m.getSnapshot().screenRecording).toBe(true);
    s.m.dispose();
    expect(s.cancelled()).toBe(true);
  });

  it("Grant re-checks after 0.5 s and 2 s; the request itself changes nothing", async () => {
    const s = setup([false]);
    s.m.start();
    await flush();
    await s.m.requestScreenRecording();
    expect(s.calls.filter((c) => c === "check_screen_permission")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(s.calls.filter((c) => c === "check_screen_permission")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.calls.filter((c) => c === "check_screen_permission")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1500);
    expect(s.calls.filter((c) => c === "check_screen_permission")).toHaveLength(3);
  });

  it("a failing check ends loading, keeps the previous answer and warns", async () => {
    const s = setup([true, new Error("boom")]);
    s.m.start();
    await flush();
    s.focus();
    await flush();
    expect(s.m.getSnapshot()).toEqual({ screenRecording: true, loaded: true });
    expect(logs).toContainEqual({ level: "warn", text: "[Trellicast] check_screen_permission failed boom" });
  });

  it("answers and timers after disposal are dropped", async () => {
    const s = setup([true]);
    s.m.start();
    s.m.dispose();
    await flush();
    expect(s.m.getSnapshot().loaded).toBe(false);
    await s.m.requestScreenRecording();
    await vi.advanceTimersByTimeAsync(3000);
    expect(s.calls.filter((c) => c === "check_screen_permission")).toHaveLength(1);
  });
});
