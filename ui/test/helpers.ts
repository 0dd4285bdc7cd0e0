import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import { vi } from "vitest";
import catalogJson from "../../bridge/catalog.json";

export class MemoryStorage {
  private readonly map = new Map<string, string>();
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.map.set(k, v);
  }
  getItem(key: string): string | null {
    return this.map.has(key) ? this.map.get(key)! : null;
  }
  setItem(key: string, value: string): void {
    this.map.set(key, value);
  }
}

/** Polls until the check passes (or throws its last failure after the timeout). */
export async function eventually(check: () => void | Promise<void>, timeoutMs = 2000): Promise<void> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      await check();
      return;
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 10));
    }
  }
}

/** Silences and records console output of the code under test. */
export function captureConsole() {
  const lines: { level: string; text: string }[] = [];
  for (const level of ["log", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      lines.push({ level, text: args.map((a) => (a instanceof Error ? a.message : String(a))).join(" ") });
    });
  }
  return lines;
}

export interface FakeBridge {
  commandNames: string[];
  callProblem(name: string, args: unknown): string | null;
}

/** The page tests' fake engine bridge (ui/e2e/fakeBridge.js), loaded outside a browser. */
export function loadFakeBridge(catalog: unknown = catalogJson): FakeBridge {
  const window: Record<string, unknown> = { __TRELLICAST_CATALOG__: catalog };
  const source = readFileSync(new URL("../e2e/fakeBridge.js", import.meta.url), "utf8");
  runInNewContext(source, { window, setTimeout, JSON, Object, Array, Set, Map, Promise, Error });
  return window.__fake as FakeBridge;
}

const fake = loadFakeBridge();

/** Why a bridge call of the code under test does not fit the catalog, or null when it does. */
export function catalogProblem(name: string, args: unknown): string | null {
  return fake.callProblem(name, args ?? {});
}
