// A local stand-in for the Corvel backend: the hosted auth endpoints that the page's auth client
// calls (/auth/v1/...) and the maker's API (/functions/v1/api/...). In-memory, one process, only
// on the loopback interface. Test control endpoints live under /__dev/.
import http from "node:http";
import crypto from "node:crypto";

// The public anonymous key the page is built with in development. Not a secret: it only tags
// requests as coming from the page.
export const DEV_ANON_KEY =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJ0cmVsbGljYXN0LWRldi1iYWNrZW5kIiwicmVmIjoibG9jYWxkZXYiLCJyb2xlIjoiYW5vbiIsImlhdCI6MTczNTY4OTYwMCwiZXhwIjoyMDUxMjIyNDAwfQ.-WDEV3MPFIvGcMTqWg5izrv3U9A4Ob02EfH26itcfAM";

// Origins of the page: the app's embedded page, and `npm --prefix ui run dev`.
export const APP_ORIGINS = ["trellicast://localhost", "http://127.0.0.1:1420", "http://localhost:1420"];

const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"; // no 0/O, 1/I
const MAX_BODY = 1 << 20;
// The test log keeps the latest entries of each kind, and no body bigger than this: a long run,
// or a local process posting megabytes, must not grow the backend without end.
export const LOG_MAX_ENTRIES = 500;
export const LOG_MAX_BODY = 4096; // characters of the body's JSON; past it only its size is kept

export function normalizeCode(s) {
  return String(s ?? "").toUpperCase().replace(/[^A-Z0-9]/g, "");
}

function randomCode(len = 6) {
  let out = "";
  for (const b of crypto.randomBytes(len)) out += CODE_ALPHABET[b % CODE_ALPHABET.length];
  return out;
}

function defaultRoomDetail(code) {
  return {
    roomName: "Corvel Lounge",
    roomCode: code,
    activeUsers: 3,
    maxUsers: 8,
    isPublic: false,
    host: { displayName: "Dev Host" },
    description: "Local development room.",
  };
}

/**
 * options: { port=54321, host="127.0.0.1", whipUrl, whepUrl, anonKey, email, displayName,
 *            deviceCode, room, tokenTtl (s), quiet, log, origins }
 * origins: page origins allowed besides APP_ORIGINS (e.g. a test's own static server).
 */
export async function startDevBackend(options = {}) {
  const opt = {
    port: 54321,
    host: "127.0.0.1",
    whipUrl: "http://127.0.0.1:8889/whip",
    anonKey: DEV_ANON_KEY,
    email: "dev@corvel.app",
    displayName: "Dev User",
    room: "DEMO42",
    tokenTtl: 3600,
    quiet: false,
    ...options,
  };
  const say = opt.log ?? ((msg) => !opt.quiet && console.log("[dev-backend] " + msg));
  const secret = crypto.randomBytes(32);

  const state = {
    deviceCode: normalizeCode(opt.deviceCode) || randomCode(),
    whipUrl: opt.whipUrl,
    whepUrl: opt.whepUrl ?? null,
    room: opt.room ?? null,
    roomDetails: {}, // code -> detail, or null for "detail fetch fails"
    activeStream: null, // { inputId, email }
    claimStatus: null, // number: answer every claim with this status
    failures: {}, // API path -> { status, body }
    otps: {}, // email -> code (last sent)
  };
  const users = new Map([[opt.email.toLowerCase(), { id: crypto.randomUUID(), email: opt.email, displayName: opt.displayName }]]);
  const refreshTokens = new Map(); // token -> { email, revoked }
  const tokenHashes = new Map(); // hash -> { email, expires }
  const log = { ticks: [], claims: [], releases: [], redeems: [], requests: [] };
  function record(kind, entry) {
    const list = log[kind];
    list.push(entry);
    if (list.length > LOG_MAX_ENTRIES) list.splice(0, list.length - LOG_MAX_ENTRIES);
  }
  function loggedBody(body) {
    const bytes = JSON.stringify(body ?? null).length;
    return bytes <= LOG_MAX_BODY ? body : { truncated: true, bytes };
  }

  // --- tokens -------------------------------------------------------------------------------
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
  function signJwt(payload) {
    const head = b64({ alg: "HS256", typ: "JWT" }) + "." + b64(payload);
    return head + "." + crypto.createHmac("sha256", secret).update(head).digest("base64url");
  }
  function verifyJwt(token) {
    const parts = String(token ?? "").split(".");
    if (parts.length !== 3) return null;
    const expected = crypto.createHmac("sha256", secret).update(parts[0] + "." + parts[1]).digest();
    const got = Buffer.from(parts[2], "base64url");
    if (got.length !== expected.length || !crypto.timingSafeEqual(got, expected)) return null;
    try {
      const payload = JSON.parse(Buffer.from(parts[1], "base64url").toString());
      if (typeof payload.exp !== "number" || payload.exp * 1000 <= Date.now()) return null;
      return payload;
    } catch {
      return null;
    }
  }
  function userJson(u) {
    return {
      id: u.id,
      aud: "authenticated",
      role: "authenticated",
      email: u.email,
      email_confirmed_at: "2025-01-01T00:00:00Z",
      app_metadata: { provider: "email", providers: ["email"] },
      user_metadata: {},
      created_at: "2025-01-01T00:00:00Z",
      updated_at: new Date().toISOString(),
    };
  }
  function issueSession(user) {
    const now = Math.floor(Date.now() / 1000);
    const expiresAt = now + opt.tokenTtl;
    const access = signJwt({
      sub: user.id,
      email: user.email,
      role: "authenticated",
      aud: "authenticated",
      iat: now,
      exp: expiresAt,
      session_id: crypto.randomUUID(),
    });
    const refresh = crypto.randomBytes(24).toString("base64url");
    refreshTokens.set(refresh, { email: user.email.toLowerCase(), revoked: false });
    return {
      access_token: access,
      token_type: "bearer",
      expires_in: opt.tokenTtl,
      expires_at: expiresAt,
      refresh_token: refresh,
      user: userJson(user),
    };
  }
  function bearerUser(req) {
    const m = /^Bearer\s+(.+)$/i.exec(req.headers.authorization ?? "");
    const claims = m && verifyJwt(m[1]);
    return claims ? users.get(String(claims.email).toLowerCase()) ?? null : null;
  }

  // --- HTTP helpers --------------------------------------------------------------------------
  const origins = new Set([...APP_ORIGINS, ...(opt.origins ?? [])]);
  let hosts = new Set(); // filled once the port is known

  // A request may come from the app's page (CORS for its origin only) or from no page at all
  // (tools, tests: no Origin header). Anything else is refused before it is acted on, since a
  // plain POST from a foreign page would be carried out even when its answer stays unread.
  function corsHeaders(req) {
    const origin = req.headers.origin;
    if (origin === undefined || !origins.has(origin)) return {};
    return {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Allow-Headers":
        "authorization, apikey, content-type, accept, x-client-info, x-supabase-api-version",
      "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
      Vary: "Origin",
    };
  }
  function refusal(req, path) {
    // DNS rebinding: a foreign name resolving to 127.0.0.1 still carries that name here.
    if (!hosts.has(String(req.headers.host ?? "").toLowerCase())) return "host not allowed";
    const origin = req.headers.origin;
    if (origin === undefined) return null;
    // The test controls hold the sign-in codes and set the WHIP URL: no page may use them.
    if (path.startsWith("/__dev/")) return "no browser access to /__dev";
    return origins.has(origin) ? null : "origin not allowed";
  }

  function send(res, status, body, type = "application/json") {
    const text = body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
    res.writeHead(status, {
      "Content-Type": type,
      ...corsHeaders(res.req),
      "Cache-Control": "no-store",
    });
    res.end(status === 204 ? undefined : text);
  }
  const authError = (res, status, code, msg) => send(res, status, { code: status, error_code: code, msg });

  function readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on("data", (c) => {
        size += c.length;
        if (size > MAX_BODY) {
          reject(new Error("body too large"));
          req.destroy();
        } else chunks.push(c);
      });
      req.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        if (!text) return resolve({});
        try {
          resolve(JSON.parse(text));
        } catch {
          resolve(null);
        }
      });
      req.on("error", reject);
    });
  }

  // --- auth (/auth/v1) -----------------------------------------------------------------------
  async function handleAuth(req, res, path, url, body) {
    if (req.headers.apikey !== opt.anonKey) return authError(res, 401, "no_api_key", "Invalid API key");
    if (req.method === "POST" && path === "/otp") {
      const email = String(body?.email ?? "").toLowerCase();
      const user = users.get(email);
      if (!user) {
        // What the hosted service says when create_user is false and no account exists.
        return authError(res, 422, "otp_disabled", "Signups not allowed for otp");
      }
      const code = String(crypto.randomInt(0, 1_000_000)).padStart(6, "0");
      state.otps[email] = code;
      say(`E-mail code for ${user.email}: ${code}`);
      return send(res, 200, {});
    }
    if (req.method === "POST" && path === "/verify") {
      if (body?.type === "email") {
        const email = String(body.email ?? "").toLowerCase();
        const user = users.get(email);
        if (!user || !state.otps[email] || state.otps[email] !== String(body.token ?? "")) {
          return authError(res, 403, "otp_expired", "Token has expired or is invalid");
        }
        delete state.otps[email];
        say(`signed in ${user.email} with an e-mail code`);
        return send(res, 200, issueSession(user));
      }
      if (body?.type === "magiclink" && body.token_hash) {
        const entry = tokenHashes.get(String(body.token_hash));
        tokenHashes.delete(String(body.token_hash));
        const user = entry && entry.expires > Date.now() ? users.get(entry.email) : null;
        if (!user) return authError(res, 403, "otp_expired", "Email link is invalid or has expired");
        say(`signed in ${user.email} with the headset code`);
        return send(res, 200, issueSession(user));
      }
      return authError(res, 400, "validation_failed", "Verify requires a token or a token hash");
    }
    if (req.method === "POST" && path === "/token" && url.searchParams.get("grant_type") === "refresh_token") {
      const entry = refreshTokens.get(String(body?.refresh_token ?? ""));
      const user = entry && !entry.revoked ? users.get(entry.email) : null;
      if (!user) {
        return authError(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      }
      entry.revoked = true;
      return send(res, 200, issueSession(user));
    }
    if (req.method === "POST" && path === "/logout") {
      const user = bearerUser(req);
      if (!user) return authError(res, 401, "bad_jwt", "invalid JWT");
      for (const e of refreshTokens.values()) if (e.email === user.email.toLowerCase()) e.revoked = true;
      say(`signed out ${user.email}`);
      return send(res, 204);
    }
    if (req.method === "GET" && path === "/user") {
      const user = bearerUser(req);
      if (!user) return authError(res, 401, "bad_jwt", "invalid JWT");
      return send(res, 200, userJson(user));
    }
    return authError(res, 404, "not_found", "Not found");
  }

  // --- API (/functions/v1/api) ---------------------------------------------------------------
  async function handleApi(req, res, path, body) {
    if (req.headers.apikey !== opt.anonKey) return send(res, 401, "missing or wrong apikey", "text/plain");
    record("requests", { method: req.method, path, body: loggedBody(body) });
    const fail = state.failures[path];
    if (fail) return send(res, fail.status, fail.body ?? `dev-backend failure on ${path}`, "text/plain");

    if (req.method === "POST" && path === "/auth/device-link/redeem") {
      const code = normalizeCode(body?.code);
      // A copy: a slice would keep the whole posted string alive.
      record("redeems", { code: code.length > 64 ? Buffer.from(code.slice(0, 64)).toString() : code });
      if (code !== state.deviceCode) return send(res, 401, { error: "invalid or expired code" });
      const hash = crypto.randomBytes(24).toString("hex");
      tokenHashes.set(hash, { email: opt.email.toLowerCase(), expires: Date.now() + 5 * 60_000 });
      return send(res, 200, { tokenHash: hash });
    }

    const user = bearerUser(req);
    if (!user) return send(res, 401, "Invalid JWT", "text/plain");

    if (req.method === "GET" && path === "/users/me") {
      return send(res, 200, { id: user.id, email: user.email, displayName: user.displayName });
    }
    if (req.method === "POST" && path === "/users/me/tick") {
      record("ticks", loggedBody(body));
      return send(res, 200, { room: state.room, activeStream: state.activeStream });
    }
    if (req.method === "GET" && path.startsWith("/rooms/")) {
      const code = decodeURIComponent(path.slice("/rooms/".length));
      if (code in state.roomDetails) {
        const detail = state.roomDetails[code];
        return detail ? send(res, 200, detail) : send(res, 500, "room detail unavailable", "text/plain");
      }
      if (code === state.room) return send(res, 200, defaultRoomDetail(code));
      return send(res, 404, "room not found", "text/plain");
    }
    if (req.method === "POST" && path === "/streams/claim") {
      record("claims", loggedBody(body));
      if (state.claimStatus) return send(res, state.claimStatus, "claim refused", "text/plain");
      if (!body?.room || body.room !== state.room) return send(res, 400, "not in that room", "text/plain");
      if (state.activeStream && state.activeStream.email !== user.email) {
        return send(res, 409, "someone else is sharing", "text/plain");
      }
      const inputId = "in_" + crypto.randomBytes(8).toString("hex");
      state.activeStream = { inputId, email: user.email };
      say(`claimed ${inputId} in room ${body.room} → ${state.whipUrl}`);
      return send(res, 200, {
        whipUrl: state.whipUrl,
        whepUrl: state.whepUrl ?? state.whipUrl.replace(/\/whip\b/, "/whep"),
        inputId,
      });
    }
    if (req.method === "POST" && path === "/streams/release") {
      record("releases", loggedBody(body));
      if (state.activeStream && (!body?.inputId || body.inputId === state.activeStream.inputId)) {
        state.activeStream = null;
      }
      say(`released ${body?.inputId ?? "(no input)"} in room ${body?.room} (${body?.reason})`);
      return send(res, 200, {});
    }
    return send(res, 404, "not found", "text/plain");
  }

  // --- test control (/__dev) ------------------------------------------------------------------
  function handleControl(req, res, path, body) {
    if (req.method === "GET" && path === "/state") return send(res, 200, state);
    if (req.method === "GET" && path === "/log") return send(res, 200, log);
    if (req.method === "POST" && path === "/log/reset") {
      for (const k of Object.keys(log)) log[k] = [];
      return send(res, 200, {});
    }
    if (req.method === "POST" && path === "/state") {
      if (!body || typeof body !== "object") return send(res, 400, "expected a JSON object", "text/plain");
      for (const k of ["room", "activeStream", "claimStatus", "whipUrl", "whepUrl"]) {
        if (k in body) state[k] = body[k];
      }
      if ("deviceCode" in body) state.deviceCode = normalizeCode(body.deviceCode);
      if (body.roomDetails) Object.assign(state.roomDetails, body.roomDetails);
      if ("failures" in body) {
        state.failures = {};
        for (const [p, f] of Object.entries(body.failures ?? {})) {
          state.failures[p] = typeof f === "number" ? { status: f } : f;
        }
      }
      return send(res, 200, state);
    }
    return send(res, 404, "not found", "text/plain");
  }

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? "/", "http://localhost");
      const refused = refusal(req, url.pathname);
      if (refused) {
        res.writeHead(403, { "Content-Type": "text/plain", "Cache-Control": "no-store" });
        return res.end(refused + "\n");
      }
      if (req.method === "OPTIONS") return send(res, 204);
      const body = req.method === "GET" || req.method === "HEAD" ? {} : await readBody(req);
      const p = url.pathname;
      if (p.startsWith("/auth/v1/")) return await handleAuth(req, res, p.slice(8), url, body);
      if (p.startsWith("/functions/v1/api/")) return await handleApi(req, res, p.slice(17), body);
      if (p.startsWith("/__dev/")) return handleControl(req, res, p.slice(6), body);
      return send(res, 404, "not found", "text/plain");
    } catch (e) {
      send(res, 500, String(e?.message ?? e), "text/plain");
    }
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(opt.port, opt.host, resolve);
  });
  const port = server.address().port;
  const url = `http://${opt.host}:${port}`;
  const hostName = opt.host.includes(":") ? `[${opt.host}]` : opt.host;
  hosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`, `${hostName}:${port}`]);

  return {
    url,
    port,
    state,
    log,
    anonKey: opt.anonKey,
    email: opt.email,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
