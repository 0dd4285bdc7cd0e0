// The test log stays small whatever is posted: requests that fail the key check are not kept,
// big bodies are kept as their size only, and each list keeps only its latest entries.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import v8 from "node:v8";
import vm from "node:vm";
import { startDevBackend, LOG_MAX_ENTRIES, LOG_MAX_BODY } from "../server.mjs";

let b;
before(async () => {
  b = await startDevBackend({ port: 0, quiet: true });
});
after(() => b.close());

const big = JSON.stringify({ code: "x".repeat(900 * 1024) });
const post = (path, body, apikey) =>
  fetch(b.url + path, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...(apikey ? { apikey } : {}) },
    body,
  }).then(async (r) => (await r.arrayBuffer(), r.status));
const logSize = () => JSON.stringify(b.log).length;
// What the log keeps alive, also through strings cut from a posted one.
v8.setFlagsFromString("--expose-gc");
const gc = vm.runInNewContext("gc");
const heapUsed = () => (gc(), gc(), process.memoryUsage().heapUsed);
const MiB = 1 << 20;

test("without the key nothing is logged, however big the post", async () => {
  const heapBefore = heapUsed();
  for (let i = 0; i < 20; i++) {
    assert.equal(await post("/functions/v1/api/auth/device-link/redeem", big, "wrong-key"), 401);
    assert.equal(await post("/functions/v1/api/users/me/tick", big), 401);
  }
  assert.deepEqual(b.log.requests, []);
  assert.ok(logSize() < 1024, `log is ${logSize()} characters`);
  const grown = heapUsed() - heapBefore;
  assert.ok(grown < 8 * MiB, `40 posts of 900 KiB grew the heap by ${(grown / MiB).toFixed(1)} MiB`);
});

test("with the key, big bodies are logged by size and each list keeps its latest entries", async () => {
  const heapBefore = heapUsed();
  for (let i = 0; i < 20; i++) {
    assert.equal(await post("/functions/v1/api/auth/device-link/redeem", big, b.anonKey), 401);
  }
  const grown = heapUsed() - heapBefore;
  assert.ok(grown < 8 * MiB, `20 posts of 900 KiB grew the heap by ${(grown / MiB).toFixed(1)} MiB`);
  const last = b.log.requests.at(-1);
  assert.equal(last.path, "/auth/device-link/redeem");
  assert.deepEqual(last.body, { truncated: true, bytes: big.length });
  assert.ok(b.log.redeems.every((r) => r.code.length <= 64));
  assert.ok(logSize() < 20 * 1024, `20 big posts grew the log to ${logSize()} characters`);

  // A body at the limit is kept whole.
  const fits = { code: "y".repeat(LOG_MAX_BODY - 20) };
  fits.code += "y".repeat(LOG_MAX_BODY - JSON.stringify(fits).length);
  assert.equal(JSON.stringify(fits).length, LOG_MAX_BODY);
  await post("/functions/v1/api/nowhere", JSON.stringify(fits), b.anonKey);
  assert.deepEqual(b.log.requests.at(-1).body, fits);

  for (let i = 0; i < LOG_MAX_ENTRIES + 5; i++) {
    await post("/functions/v1/api/nowhere", JSON.stringify({ i }), b.anonKey);
  }
  assert.equal(b.log.requests.length, LOG_MAX_ENTRIES);
  assert.deepEqual(b.log.requests.at(-1).body, { i: LOG_MAX_ENTRIES + 4 });
  assert.deepEqual(b.log.requests[0].body, { i: 5 });
  assert.ok(logSize() < 2 * LOG_MAX_ENTRIES * (LOG_MAX_BODY + 200), `log is ${logSize()} characters`);
});
