// The page against bridge/catalog.json, the one list of engine/shell commands and events that
// the engine registers from: the names the page's code uses, the fake bridge of the page tests,
// and the quality presets.
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import catalog from "../../bridge/catalog.json";
import { QUALITY_PRESETS } from "../src/stream/quality";
import { loadFakeBridge } from "./helpers";

const srcDir = fileURLToPath(new URL("../src", import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.tsx?$/.test(name) && !name.endsWith(".test.ts") ? [p] : [];
  });
}

/** Every `invoke("name"` / `listen<T>("name"` in the page's code, by kind. */
function namesUsed() {
  const used = { invoke: new Set<string>(), listen: new Set<string>() };
  const call = /\b(invoke|listen)\s*(?:<[^()]*?>)?\s*\(\s*["'`]([^"'`]+)["'`]/g;
  for (const file of sources(srcDir)) {
    for (const m of readFileSync(file, "utf8").matchAll(call)) used[m[1] as "invoke" | "listen"].add(m[2]);
  }
  return used;
}

const sorted = (xs: Iterable<string>) => Array.from(xs).sort();

describe("bridge catalog", () => {
  const used = namesUsed();

  it("names every command the page invokes and every event it listens to", () => {
    expect(used.invoke.size).toBeGreaterThan(0);
    expect(sorted(used.invoke).filter((n) => !(n in catalog.commands))).toEqual([]);
    expect(sorted(used.listen)).toEqual(sorted(Object.keys(catalog.events)));
  });

  it("the page tests' fake bridge answers exactly the commands the page invokes", () => {
    const fake = loadFakeBridge();
    expect(sorted(fake.commandNames)).toEqual(sorted(used.invoke));
  });

  it.each([
    { name: "kv_get", args: { key: "k" }, problem: null },
    { name: "process:exit", args: {}, problem: null },
    { name: "app:versions", args: {}, problem: "command app:versions is not in the catalog" },
    { name: "kv_set", args: { key: "k" }, problem: "missing kv_set.value" },
    { name: "kv_get", args: { key: "k", extra: 1 }, problem: "unknown kv_get.extra" },
    {
      name: "start_stream",
      args: { args: { access_token: "t", whip_url: "u", quality: "P540" } },
      problem: "start_stream.args.quality must be one of p540, p1080, p1296, p2160",
    },
  ])("the fake refuses calls outside the catalog: $name $args", ({ name, args, problem }) => {
    expect(loadFakeBridge().callProblem(name, args)).toBe(problem);
  });

  it("the quality slider offers exactly start_stream's quality values, in order", () => {
    expect(QUALITY_PRESETS.map((q) => q.preset)).toEqual(catalog.types.Quality);
  });
});
