// The page side of the shell's QWebChannel bridge, against a channel double with the same shape.
import { afterEach, describe, expect, it } from "vitest";
import { createQtBridge } from "../src/bridge";

type Cb = (...a: never[]) => void;
function signal() {
  const cbs = new Set<Cb>();
  return {
    connect: (cb: Cb) => cbs.add(cb),
    disconnect: (cb: Cb) => cbs.delete(cb),
    fire: (...a: unknown[]) => cbs.forEach((cb) => (cb as (...x: unknown[]) => void)(...a)),
  };
}

function installShell(answer: (name: string, args: unknown) => [boolean, string]) {
  const reply = signal();
  const event = signal();
  const invoked: [string, string][] = [];
  const bridge = {
    reply,
    event,
    invoke(id: string, name: string, argsJson: string) {
      invoked.push([name, argsJson]);
      const [ok, payload] = answer(name, JSON.parse(argsJson));
      queueMicrotask(() => reply.fire(id, ok, payload));
    },
  };
  (globalThis as { window?: unknown }).window = {
    qt: { webChannelTransport: {} },
    QWebChannel: class {
      constructor(_t: unknown, ready: (ch: unknown) => void) {
        queueMicrotask(() => ready({ objects: { bridge } }));
      }
    },
  };
  return { invoked, event };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("Qt bridge", () => {
  it("round-trips commands: JSON result, null result, error string", async () => {
    const shell = installShell((name) =>
      name === "kv_get" ? [true, '"v"'] : name === "stop_stream" ? [true, "null"] : [false, '"open failed: No such file or directory (os error 2)"'],
    );
    const b = createQtBridge();
    expect(await b.invoke("kv_get", { key: "k" })).toBe("v");
    expect(await b.invoke("stop_stream")).toBeNull();
    await expect(b.invoke("open_screen_recording_settings")).rejects.toBe(
      "open failed: No such file or directory (os error 2)",
    );
    expect(shell.invoked[0]).toEqual(["kv_get", '{"key":"k"}']);
    expect(shell.invoked[1]).toEqual(["stop_stream", "{}"]);
  });

  it("fans events out by name and stops after unlisten", async () => {
    const shell = installShell(() => [true, "null"]);
    const b = createQtBridge();
    const got: unknown[] = [];
    const un = await b.listen("stream://warning", (p) => got.push(p));
    await b.listen("stream://error", () => got.push("wrong"));
    shell.event.fire("stream://warning", '{"id":"a","category":"network","message":"m"}');
    un();
    shell.event.fire("stream://warning", '{"id":"b"}');
    shell.event.fire("tray://start", "null");
    expect(got).toEqual([{ id: "a", category: "network", message: "m" }]);
  });

  it("without the shell's channel every call fails with a clear message", async () => {
    (globalThis as { window?: unknown }).window = {};
    const b = createQtBridge();
    await expect(b.invoke("kv_get", { key: "k" })).rejects.toBe("The engine bridge is not available.");
  });
});
