// The API client against a real HTTP server on 127.0.0.1 that answers what each case needs.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { createApi, type SessionLike } from "../src/api";

interface Seen {
  method: string;
  url: string;
  headers: http.IncomingHttpHeaders;
  body: string;
}

let server: http.Server;
let base: string;
let seen: Seen[] = [];
let answer: (req: Seen) => { status: number; body?: string } = () => ({ status: 200, body: "{}" });

beforeAll(async () => {
  server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const s = { method: req.method!, url: req.url!, headers: req.headers, body };
      seen.push(s);
      const a = answer(s);
      res.writeHead(a.status, { "Content-Type": "application/json" });
      res.end(a.body ?? "");
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));
beforeEach(() => {
  seen = [];
  answer = () => ({ status: 200, body: "{}" });
});

const SESSION: SessionLike = { access_token: "user-token", expires_at: 2e9 };
function api(session: SessionLike | null = SESSION) {
  return createApi(
    { supabaseURL: base, supabaseAnonKey: "anon-key" },
    { getSession: async () => ({ data: { session } }) },
  );
}
const API = "/functions/v1/api";

describe("failure messages", () => {
  it.each([
    { op: "redeem 401", status: 401, body: "{}", call: () => api().redeemDeviceLink("ABC234"),
      msg: "That code is wrong or has expired. Get a new one from Settings → Account in the headset." },
    { op: "redeem 400", status: 400, body: "bad code format", call: () => api().redeemDeviceLink("ABC234"),
      msg: "device-link redeem 400: bad code format" },
    { op: "redeem 500", status: 500, body: '{"error":"x"}', call: () => api().redeemDeviceLink("ABC234"),
      msg: 'device-link redeem 500: {"error":"x"}' },
    { op: "redeem 2xx without hash", status: 200, body: "{}", call: () => api().redeemDeviceLink("ABC234"),
      msg: "Redeem returned no token." },
    { op: "redeem 2xx with empty hash", status: 200, body: '{"tokenHash":""}', call: () => api().redeemDeviceLink("ABC234"),
      msg: "Redeem returned no token." },
    { op: "getMe 401", status: 401, body: "Invalid JWT", call: () => api().getMe(), msg: "/users/me 401: Invalid JWT" },
    { op: "getRoom 404 with a space", status: 404, body: "no room", call: () => api().getRoom("MY ROOM"),
      msg: "/rooms/MY ROOM 404: no room" },
    { op: "tick 500", status: 500, body: "down", call: () => api().postTick(false), msg: "/users/me/tick 500: down" },
    { op: "claim 409", status: 409, body: "taken", call: () => api().claimStream("R1"),
      msg: "Someone else is already sharing in this room." },
    { op: "claim 403", status: 403, body: "nope", call: () => api().claimStream("R1"), msg: "/streams/claim 403: nope" },
  ])("$op → $msg", async ({ status, body, call, msg }) => {
    answer = () => ({ status, body });
    await expect(call()).rejects.toThrow(msg);
  });

  it("a 2xx body that is not JSON fails with the parser's message", async () => {
    answer = () => ({ status: 200, body: "<html>" });
    await expect(api().getMe()).rejects.toThrow(/JSON/);
  });

  it("a refused connection surfaces the fetch error", async () => {
    const dead = createApi(
      { supabaseURL: "http://127.0.0.1:9", supabaseAnonKey: "k" },
      { getSession: async () => ({ data: { session: SESSION } }) },
    );
    await expect(dead.getMe()).rejects.toThrow(/fetch failed/);
  });
});

describe("requests", () => {
  it("without a session the authorised calls fail with Not signed in. and send nothing; release is silent", async () => {
    const a = api(null);
    for (const call of [() => a.getMe(), () => a.getRoom("R"), () => a.postTick(true), () => a.claimStream("R")]) {
      await expect(call()).rejects.toThrow("Not signed in.");
    }
    await expect(a.releaseStream("R", "in1")).resolves.toBeUndefined();
    expect(seen).toHaveLength(0);
  });

  it("authorised calls carry bearer, apikey, Accept and a JSON content type for bodies", async () => {
    answer = () => ({ status: 200, body: '{"room":null}' });
    await api().postTick(true);
    const [req] = seen;
    expect(req.method).toBe("POST");
    expect(req.url).toBe(API + "/users/me/tick");
    expect(req.headers.authorization).toBe("Bearer user-token");
    expect(req.headers.apikey).toBe("anon-key");
    expect(req.headers.accept).toBe("application/json");
    expect(req.headers["content-type"]).toBe("application/json");
    expect(req.body).toBe('{"room":null,"streaming":true,"paused":false,"source":"desktop"}');
  });

  it("a caller's own content type is kept", async () => {
    await api().apiFetch("/x", { method: "POST", body: "a=b", headers: { "Content-Type": "text/plain" } });
    expect(seen[0].headers["content-type"]).toBe("text/plain");
  });

  it("redeem sends only the anon key, no Authorization", async () => {
    answer = () => ({ status: 200, body: '{"tokenHash":"h1"}' });
    expect(await api(null).redeemDeviceLink("ABC234")).toBe("h1");
    expect(seen[0].url).toBe(API + "/auth/device-link/redeem");
    expect(seen[0].headers.authorization).toBeUndefined();
    expect(seen[0].headers.apikey).toBe("anon-key");
    expect(seen[0].body).toBe('{"code":"ABC234"}');
  });

  it("a room code is one encoded path segment", async () => {
    answer = () => ({ status: 200, body: '{"roomCode":"a b/c"}' });
    await api().getRoom("a b/c");
    expect(seen[0].method).toBe("GET");
    expect(seen[0].url).toBe(API + "/rooms/a%20b%2Fc");
  });

  it.each([
    { name: "with input", args: ["R1", "in_1", "error"] as const, body: '{"room":"R1","reason":"error","inputId":"in_1"}' },
    { name: "default reason", args: ["R1", "in_1"] as const, body: '{"room":"R1","reason":"owner_release","inputId":"in_1"}' },
    { name: "no input", args: ["R1", null, "start_failed"] as const, body: '{"room":"R1","reason":"start_failed"}' },
  ])("release body $name", async ({ args, body }) => {
    answer = () => ({ status: 500, body: "ignored" });
    await expect(api().releaseStream(...(args as [string, string | null, "error"]))).resolves.toBeUndefined();
    expect(seen[0].url).toBe(API + "/streams/release");
    expect(seen[0].body).toBe(body);
  });

  it("claim body names the room and the desktop source", async () => {
    answer = () => ({ status: 200, body: '{"whipUrl":"w","whepUrl":"p","inputId":"i"}' });
    expect(await api().claimStream("R1")).toEqual({ whipUrl: "w", whepUrl: "p", inputId: "i" });
    expect(seen[0].body).toBe('{"room":"R1","source":"desktop"}');
  });
});
