// Who may talk to the dev backend: the app's page from its own origins, tools and tests with no
// origin at all, and only under the backend's own host names (no DNS rebinding).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startDevBackend, APP_ORIGINS } from "../server.mjs";

const EXTRA_ORIGIN = "http://127.0.0.1:5173";
let b;
before(async () => {
  b = await startDevBackend({ port: 0, deviceCode: "ABC234", quiet: true, origins: [EXTRA_ORIGIN] });
});
after(() => b.close());

// One raw request, so Host and Origin are exactly what a browser would send.
function request(path, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: b.port, path, method, headers: { Host: `127.0.0.1:${b.port}`, ...headers } },
      (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

test("Host must name this backend: 127.0.0.1 or localhost with its port", async () => {
  const cases = [
    { host: () => `127.0.0.1:${b.port}`, status: 200 },
    { host: () => `localhost:${b.port}`, status: 200 },
    { host: () => `LOCALHOST:${b.port}`, status: 200 },
    { host: () => `rebound.example:${b.port}`, status: 403 },
    { host: () => "127.0.0.1", status: 403 },
    { host: () => `127.0.0.1:${b.port + 1}`, status: 403 },
    { host: () => `localhost.rebound.example:${b.port}`, status: 403 },
  ];
  for (const c of cases) {
    for (const path of ["/__dev/state", "/auth/v1/user"]) {
      const r = await request(path, { headers: { Host: c.host() } });
      const expected = c.status === 200 && path === "/auth/v1/user" ? 401 : c.status;
      assert.equal(r.status, expected, `${c.host()} ${path}`);
      if (r.status === 403) assert.doesNotMatch(r.text, /ABC234/);
    }
  }
});

test("/__dev/* is for tools only: any page origin is refused and changes nothing", async () => {
  const whipUrl = b.state.whipUrl;
  for (const origin of [...APP_ORIGINS, EXTRA_ORIGIN, "http://evil.example", "null"]) {
    const read = await request("/__dev/state", { headers: { Origin: origin } });
    assert.equal(read.status, 403, origin);
    assert.doesNotMatch(read.text, /ABC234/, origin);
    assert.equal(read.headers["access-control-allow-origin"], undefined, origin);
    // A form-like POST needs no preflight: it must be refused before it is acted on.
    const write = await request("/__dev/state", {
      method: "POST",
      headers: { Origin: origin, "Content-Type": "text/plain" },
      body: JSON.stringify({ whipUrl: "http://evil.example/whip", deviceCode: "EVIL11" }),
    });
    assert.equal(write.status, 403, origin);
    const preflight = await request("/__dev/state", {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "POST" },
    });
    assert.equal(preflight.status, 403, origin);
    assert.equal(preflight.headers["access-control-allow-origin"], undefined, origin);
  }
  assert.equal(b.state.whipUrl, whipUrl);
  assert.equal(b.state.deviceCode, "ABC234");
  assert.equal((await request("/__dev/state")).status, 200, "no origin: a tool or test");
});

test("the API answers the app's origins with CORS for that origin only, and refuses others", async () => {
  const otp = (origin) =>
    request("/auth/v1/otp", {
      method: "POST",
      headers: { ...(origin ? { Origin: origin } : {}), apikey: b.anonKey, "Content-Type": "application/json" },
      body: JSON.stringify({ email: "dev@corvel.app" }),
    });
  for (const origin of [...APP_ORIGINS, EXTRA_ORIGIN]) {
    const preflight = await request("/functions/v1/api/streams/claim", {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "apikey" },
    });
    assert.equal(preflight.status, 204, origin);
    assert.equal(preflight.headers["access-control-allow-origin"], origin);
    assert.match(preflight.headers["access-control-allow-headers"], /apikey/);
    assert.match(preflight.headers.vary, /Origin/);
    const r = await otp(origin);
    assert.equal(r.status, 200, origin);
    assert.equal(r.headers["access-control-allow-origin"], origin);
  }
  for (const origin of ["http://evil.example", "http://127.0.0.1:1421", "trellicast://evil", "null"]) {
    const before = b.state.otps["dev@corvel.app"];
    const r = await otp(origin);
    assert.equal(r.status, 403, origin);
    assert.equal(r.headers["access-control-allow-origin"], undefined, origin);
    assert.equal(b.state.otps["dev@corvel.app"], before, `${origin}: no code was sent`);
    const preflight = await request("/auth/v1/otp", {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "POST" },
    });
    assert.equal(preflight.status, 403, origin);
  }
  const tool = await otp(null);
  assert.equal(tool.status, 200);
  assert.equal(tool.headers["access-control-allow-origin"], undefined, "no CORS without an origin");
});
