// The page's only way to the engine and the shell's platform components.
//
// In the app, the shell injects qwebchannel.js and exposes one `bridge` object:
//   slot   invoke(id, name, argsJson)
//   signal reply(id, ok, payloadJson)   ok=false: payload is the error message (a JSON string)
//   signal event(name, payloadJson)     every engine event
// In a plain browser or a test, `window.__TRELLICAST_BRIDGE__` (same invoke/listen shape) wins.
// The names the page may use are those of bridge/catalog.json.
import type { CommandName, EventName } from "./catalog";

export type Unlisten = () => void;

/** A typed call of one catalog command, as the page's controllers take it. */
export type Invoke = <T>(name: CommandName, args?: object) => Promise<T>;
/** A typed subscription to one catalog event. */
export type Listen = <T>(event: EventName, handler: (payload: T) => void) => Promise<Unlisten>;

export interface Bridge {
  invoke<T>(name: string, args?: object): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

interface QtSignal<A extends unknown[]> {
  connect(cb: (...args: A) => void): void;
  disconnect(cb: (...args: A) => void): void;
}

interface QtBridgeObject {
  invoke(id: string, name: string, argsJson: string): void;
  reply: QtSignal<[string, boolean, string]>;
  event: QtSignal<[string, string]>;
}

declare global {
  interface Window {
    __TRELLICAST_BRIDGE__?: Bridge;
    QWebChannel?: new (
      transport: unknown,
      ready: (channel: { objects: { bridge: QtBridgeObject } }) => void,
    ) => unknown;
    qt?: { webChannelTransport: unknown };
  }
}

function parseOr<T>(text: string, fallback: T): T {
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

/** Bridge over the shell's QWebChannel object. Only one channel client may exist per page. */
export function createQtBridge(): Bridge {
  const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  let nextId = 1;

  const ready = new Promise<QtBridgeObject>((resolve, reject) => {
    const QWebChannel = window.QWebChannel;
    const transport = window.qt?.webChannelTransport;
    if (!QWebChannel || !transport) {
      reject("The engine bridge is not available.");
      return;
    }
    new QWebChannel(transport, (channel) => {
      const obj = channel.objects.bridge;
      obj.reply.connect((id, ok, payloadJson) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) {
          call.resolve(payloadJson === "" ? null : parseOr<unknown>(payloadJson, null));
        } else {
          // The error is a JSON string; keep raw text if the shell sent something else.
          const msg = parseOr<unknown>(payloadJson, payloadJson);
          call.reject(typeof msg === "string" ? msg : payloadJson);
        }
      });
      obj.event.connect((name, payloadJson) => {
        const set = handlers.get(name);
        if (!set) return;
        const payload = payloadJson === "" ? null : parseOr<unknown>(payloadJson, null);
        for (const h of Array.from(set)) {
          try {
            h(payload);
          } catch (e) {
            console.error(`[Trellicast] handler for ${name} threw:`, e);
          }
        }
      });
      resolve(obj);
    });
  });

  return {
    async invoke<T>(name: string, args: object = {}): Promise<T> {
      const obj = await ready;
      const id = String(nextId++);
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        obj.invoke(id, name, JSON.stringify(args));
      });
    },
    async listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
      await ready;
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      const h = handler as (payload: unknown) => void;
      set.add(h);
      return () => {
        set!.delete(h);
      };
    },
  };
}

let cached: Bridge | null = null;

function current(): Bridge {
  if (typeof window !== "undefined" && window.__TRELLICAST_BRIDGE__) return window.__TRELLICAST_BRIDGE__;
  if (!cached) cached = createQtBridge();
  return cached;
}

export function invoke<T>(name: CommandName, args?: object): Promise<T> {
  try {
    return current().invoke<T>(name, args ?? {});
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T>(event: EventName, handler: (payload: T) => void): Promise<Unlisten> {
  try {
    return current().listen<T>(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}
