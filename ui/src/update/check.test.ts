import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge", () => ({ invoke: vi.fn(() => Promise.reject("the bridge is not used in these tests")) }));

import { scheduleUpdateCheck, updatePrompt, type Invoke } from "./check";

type Answers = Record<string, () => Promise<unknown>>;

/** An invoke that records calls and answers from a table (unknown names reject). */
function fakeInvoke(answers: Answers) {
  const calls: string[] = [];
  const invoke = vi.fn((name: string) => {
    calls.push(name);
    const answer = answers[name];
    return answer ? answer() : Promise.reject(`command ${name} not found`);
  }) as unknown as Invoke;
  return { invoke, calls };
}

const newer = { available: true, version: "0.3.0", currentVersion: "0.2.7", notes: "", date: null };

let lines: { level: string; text: string }[];

beforeEach(() => {
  vi.useFakeTimers();
  lines = [];
  for (const level of ["log", "info", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      lines.push({ level, text: args.map((a) => (a instanceof Error ? a.message : String(a))).join(" ") });
    });
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function settle(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

describe("scheduleUpdateCheck", () => {
  it("checks 3 s after start, and not at all when cancelled before", async () => {
    const { invoke, calls } = fakeInvoke({ "updater:check": async () => null });
    scheduleUpdateCheck({ invoke, confirm: () => false });
    await settle(2999);
    expect(calls).toEqual([]);
    await settle(1);
    expect(calls).toEqual(["updater:check"]);

    const other = fakeInvoke({ "updater:check": async () => null });
    const cancel = scheduleUpdateCheck({ invoke: other.invoke, confirm: () => false });
    await settle(2000);
    cancel();
    await settle(60_000);
    expect(other.calls).toEqual([]);
  });

  it.each([
    ["no update", null],
    ["not marked available", { ...newer, available: false }],
  ])("stays silent with %s", async (_name, answer) => {
    const confirm = vi.fn(() => true);
    const { invoke, calls } = fakeInvoke({ "updater:check": async () => answer });
    scheduleUpdateCheck({ invoke, confirm });
    await settle(3000);
    expect(calls).toEqual(["updater:check"]);
    expect(confirm).not.toHaveBeenCalled();
    expect(lines).toEqual([]);
  });

  it("offers a newer release, installs it and relaunches when accepted", async () => {
    const confirm = vi.fn(() => true);
    const { invoke, calls } = fakeInvoke({
      "updater:check": async () => newer,
      "updater:install": async () => null,
      "process:restart": async () => null,
    });
    scheduleUpdateCheck({ invoke, confirm });
    await settle(3000);
    expect(lines).toEqual([{ level: "log", text: "[Trellicast] update available 0.3.0" }]);
    expect(confirm).toHaveBeenCalledWith("Update available: 0.3.0\n\nInstall and relaunch now?");
    expect(updatePrompt("1.0.0-beta.1")).toBe("Update available: 1.0.0-beta.1\n\nInstall and relaunch now?");
    expect(calls).toEqual(["updater:check", "updater:install", "process:restart"]);
  });

  it("does nothing more when declined, until the next launch", async () => {
    const confirm = vi.fn(() => false);
    const { invoke, calls } = fakeInvoke({ "updater:check": async () => newer });
    scheduleUpdateCheck({ invoke, confirm });
    await settle(3000);
    await settle(10 * 60_000);
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(calls).toEqual(["updater:check"]);
    expect(lines.map((l) => l.level)).toEqual(["log"]);
  });

  it.each([
    ["the check", 0, { "updater:check": async () => Promise.reject("request to https://u failed: Could not resolve host") }],
    ["the install", 1, {
      "updater:check": async () => newer,
      "updater:install": async () => Promise.reject("verifying the update: the package signature does not verify"),
    }],
    ["the relaunch", 1, {
      "updater:check": async () => newer,
      "updater:install": async () => null,
      "process:restart": async () => Promise.reject("restart failed"),
    }],
  ] as [string, number, Answers][])("only logs a warning when %s fails", async (_name, dialogs, answers) => {
    const confirm = vi.fn(() => true);
    const { invoke } = fakeInvoke(answers);
    scheduleUpdateCheck({ invoke, confirm });
    await settle(3000);
    const warnings = lines.filter((l) => l.level === "warn");
    expect(warnings).toHaveLength(1);
    expect(warnings[0].text.startsWith("[Trellicast] update check failed ")).toBe(true);
    expect(confirm).toHaveBeenCalledTimes(dialogs);
  });
});
