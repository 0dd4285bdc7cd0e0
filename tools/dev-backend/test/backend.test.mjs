// The dev backend speaks what the page's auth client and API client expect.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startDevBackend } from "../server.mjs";

let b;
before(async () => {
  b = await startDevBackend({ port: 0, deviceCode: "abc 234", quiet: true, email: "dev@corvel.app" });
});
after(() => b.close());

async function call(path, { method = "POST", body, token, apikey = b.anonKey } = {}) {
  const headers = { "Content-Type": "application/json" };
  if (apikey) headers.apikey = apikey;
  if (token) headers.Authorization = "Bearer " + token;
  const res = await fetch(b.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, text, json };
}

test("e-mail code: unknown address is refused like the hosted service, known one signs in once", async () => {
  const unknown = await call("/auth/v1/otp", { body: { email: "nobody@x.y", create_user: false } });
  assert.equal(unknown.status, 422);
  assert.match(unknown.json.msg, /signup/i);

  assert.equal((await call("/auth/v1/otp", { body: { email: "DEV@corvel.app" } })).status, 200);
  const code = b.state.otps["dev@corvel.app"];
  assert.match(code, /^\d{6}$/);
  const wrong = await call("/auth/v1/verify", { body: { type: "email", email: "dev@corvel.app", token: "000000x" } });
  assert.equal(wrong.status, 403);
  const ok = await call("/auth/v1/verify", { body: { type: "email", email: "dev@corvel.app", token: code } });
  assert.equal(ok.status, 200);
  assert.equal(ok.json.user.email, "dev@corvel.app");
  assert.ok(ok.json.expires_at > Date.now() / 1000);
  const again = await call("/auth/v1/verify", { body: { type: "email", email: "dev@corvel.app", token: code } });
  assert.equal(again.status, 403, "a code works once");
});

test("headset code → token hash → session; refresh rotates; logout revokes", async () => {
  assert.equal((await call("/functions/v1/api/auth/device-link/redeem", { body: { code: "ZZZ999" } })).status, 401);
  assert.equal((await call("/functions/v1/api/auth/device-link/redeem", { body: { code: "ABC234" }, apikey: null })).status, 401);
  const redeem = await call("/functions/v1/api/auth/device-link/redeem", { body: { code: "ABC234" } });
  assert.equal(redeem.status, 200);
  const s = (await call("/auth/v1/verify", { body: { type: "magiclink", token_hash: redeem.json.tokenHash } })).json;
  assert.ok(s.access_token && s.refresh_token);
  const reused = await call("/auth/v1/verify", { body: { type: "magiclink", token_hash: redeem.json.tokenHash } });
  assert.equal(reused.status, 403, "a token hash works once");

  const me = await call("/functions/v1/api/users/me", { method: "GET", token: s.access_token });
  assert.equal(me.json.displayName, "Dev User");
  assert.equal((await call("/auth/v1/user", { method: "GET", token: s.access_token })).json.email, "dev@corvel.app");

  const r1 = await call("/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: s.refresh_token } });
  assert.equal(r1.status, 200);
  const stale = await call("/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: s.refresh_token } });
  assert.equal(stale.status, 400);

  assert.equal((await call("/auth/v1/logout?scope=global", { token: r1.json.access_token })).status, 204);
  const after = await call("/auth/v1/token?grant_type=refresh_token", { body: { refresh_token: r1.json.refresh_token } });
  assert.equal(after.status, 400);
  assert.equal((await call("/functions/v1/api/users/me", { method: "GET", token: "x.y.z" })).status, 401);
});

test("room, claim, release and the control endpoints", async () => {
  const redeem = await call("/functions/v1/api/auth/device-link/redeem", { body: { code: "ABC234" } });
  const { access_token: token } = (await call("/auth/v1/verify", { body: { type: "magiclink", token_hash: redeem.json.tokenHash } })).json;

  let tick = await call("/functions/v1/api/users/me/tick", { token, body: { room: null, streaming: false, paused: false, source: "desktop" } });
  assert.deepEqual(tick.json, { room: "DEMO42", activeStream: null });

  const claim = await call("/functions/v1/api/streams/claim", { token, body: { room: "DEMO42", source: "desktop" } });
  assert.equal(claim.status, 200);
  assert.equal(claim.json.whipUrl, b.state.whipUrl);
  tick = await call("/functions/v1/api/users/me/tick", { token, body: {} });
  assert.equal(tick.json.activeStream.inputId, claim.json.inputId);

  await call("/functions/v1/api/streams/release", { token, body: { room: "DEMO42", reason: "owner_release", inputId: claim.json.inputId } });
  assert.equal(b.state.activeStream, null);

  await call("/__dev/state", { body: { claimStatus: 409, room: "A B" } });
  assert.equal((await call("/functions/v1/api/streams/claim", { token, body: { room: "A B" } })).status, 409);
  assert.equal((await call("/functions/v1/api/rooms/A%20B", { method: "GET", token })).json.roomCode, "A B");
  await call("/__dev/state", { body: { claimStatus: null, failures: { "/users/me": 500 } } });
  assert.equal((await call("/functions/v1/api/users/me", { method: "GET", token })).status, 500);
  const log = (await call("/__dev/log", { method: "GET" })).json;
  assert.equal(log.releases.length, 1);
  assert.equal(log.claims.length, 2);
});
