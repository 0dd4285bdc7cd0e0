import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionLike } from "../src/api";
import {
  NO_ACCOUNT_MESSAGE,
  SessionController,
  type AuthClient,
  type ProfileApi,
} from "../src/session/SessionController";
import { KvAuthStorage } from "../src/session/KvAuthStorage";
import { captureConsole, eventually } from "./helpers";

const NOW_MS = 1_700_000_000_500; // whole seconds: 1_700_000_000
const NOW_S = 1_700_000_000;

function session(email: string | null, expiresIn = 3600): SessionLike {
  return { access_token: "tok-" + email, expires_at: NOW_S + expiresIn, user: email ? { email } : null };
}

class FakeAuth implements AuthClient {
  stored: SessionLike | null = null;
  refreshed: SessionLike | null = null;
  refreshError: { message: string } | null = { message: "Auth session missing!" };
  otpError: { message: string } | null = null;
  verifyError: { message: string } | null = null;
  calls: { name: string; args?: unknown }[] = [];
  handler: ((event: string, s: SessionLike | null) => void) | null = null;
  unsubscribed = false;
  // Calls that reject instead of answering an error (the client does so when its storage fails).
  rejects: Partial<Record<"getSession" | "refreshSession" | "signInWithOtp" | "verifyOtp" | "signOut", unknown>> = {};

  private rejectIfAsked(name: keyof FakeAuth["rejects"]) {
    if (name in this.rejects) throw this.rejects[name];
  }

  async getSession() {
    this.calls.push({ name: "getSession" });
    this.rejectIfAsked("getSession");
    return { data: { session: this.stored }, error: null };
  }
  async refreshSession() {
    this.calls.push({ name: "refreshSession" });
    this.rejectIfAsked("refreshSession");
    return this.refreshed
      ? { data: { session: this.refreshed }, error: null }
      : { data: { session: null }, error: this.refreshError };
  }
  async signInWithOtp(p: unknown) {
    this.calls.push({ name: "signInWithOtp", args: p });
    this.rejectIfAsked("signInWithOtp");
    return { data: {}, error: this.otpError };
  }
  async verifyOtp(p: unknown) {
    this.calls.push({ name: "verifyOtp", args: p });
    this.rejectIfAsked("verifyOtp");
    return { data: {}, error: this.verifyError };
  }
  async signOut() {
    this.calls.push({ name: "signOut" });
    this.rejectIfAsked("signOut");
    return { error: null };
  }
  onAuthStateChange(cb: (event: string, s: SessionLike | null) => void) {
    this.handler = cb;
    return { data: { subscription: { unsubscribe: () => (this.unsubscribed = true) } } };
  }
}

function profileApi(over: Partial<ProfileApi> = {}): ProfileApi & { redeemed: string[] } {
  const redeemed: string[] = [];
  return {
    redeemed,
    redeemDeviceLink: async (code) => {
      redeemed.push(code);
      return "hash-1";
    },
    getMe: async () => ({ displayName: "Ada" }),
    ...over,
  };
}

let logs: ReturnType<typeof captureConsole>;
beforeEach(() => {
  logs = captureConsole();
});
afterEach(() => vi.restoreAllMocks());

describe("start-up check", () => {
  it.each([
    { name: "31 s ahead is taken as is", expiresIn: 31, refreshes: false },
    { name: "30 s ahead is refreshed first", expiresIn: 30, refreshes: true },
    { name: "already expired is refreshed", expiresIn: -5, refreshes: true },
  ])("$name", async ({ expiresIn, refreshes }) => {
    const auth = new FakeAuth();
    auth.stored = session("a@b.c", expiresIn);
    auth.refreshed = session("a@b.c", 3600);
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedIn"));
    await eventually(() => expect(ctl.displayName).toBe("Ada"));
    expect(auth.calls.some((c) => c.name === "refreshSession")).toBe(refreshes);
    expect(logs.some((l) => l.text === "[Trellicast] startup refresh succeeded")).toBe(refreshes);
  });

  it("a session without expires_at counts as expiring", async () => {
    const auth = new FakeAuth();
    auth.stored = { access_token: "t" };
    new SessionController(auth, profileApi(), () => NOW_MS);
    await eventually(() => expect(auth.calls.map((c) => c.name)).toContain("refreshSession"));
  });

  it("no stored session and a failing refresh ends signed out, logged, nothing shown", async () => {
    const auth = new FakeAuth();
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedOut"));
    expect(ctl.lastError).toBeNull();
    expect(logs.map((l) => l.text)).toContain("[Trellicast] startup refresh failed: Auth session missing!");
  });

  it("answers after disposal are dropped", async () => {
    const auth = new FakeAuth();
    auth.stored = session("a@b.c");
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    ctl.dispose();
    await new Promise((r) => setTimeout(r, 10));
    expect(ctl.state).toBe("loading");
    expect(auth.unsubscribed).toBe(true);
  });

  it("a key-value store that fails every read starts signed out without an error", async () => {
    // The real adapter in front of a failing store yields null; the auth client then has nothing.
    const storage = new KvAuthStorage(async () => {
      throw "read kv/x.txt: Permission denied (os error 13)";
    });
    expect(await storage.getItem("sb-127-auth-token")).toBeNull();
    const auth = new FakeAuth();
    auth.stored = null;
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedOut"));
    expect(ctl.lastError).toBeNull();
  });
});

describe("auth events", () => {
  async function signedOutController(auth = new FakeAuth(), api = profileApi()) {
    const ctl = new SessionController(auth, api, () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedOut"));
    auth.calls.length = 0;
    return { ctl, auth };
  }

  it.each([
    { event: "INITIAL_SESSION", withSession: true, state: "signedIn", profile: true },
    { event: "INITIAL_SESSION", withSession: false, state: "signedOut", profile: false },
    { event: "SIGNED_IN", withSession: true, state: "signedIn", profile: true },
    { event: "USER_UPDATED", withSession: true, state: "signedIn", profile: true },
    { event: "TOKEN_REFRESHED", withSession: true, state: "signedIn", profile: false },
    { event: "PASSWORD_RECOVERY", withSession: true, state: "signedOut", profile: false },
  ])("$event (session: $withSession) → $state, profile load: $profile", async (row) => {
    let loads = 0;
    const { ctl } = await signedOutController(
      new FakeAuth(),
      profileApi({
        getMe: async () => {
          loads++;
          return { displayName: "Ada" };
        },
      }),
    );
    await ctl.onAuthEvent(row.event, row.withSession ? session("a@b.c") : null);
    await new Promise((r) => setTimeout(r, 0));
    expect(ctl.state).toBe(row.state);
    expect(loads > 0).toBe(row.profile);
    if (row.state === "signedIn") {
      expect(ctl.accessToken).toBe("tok-a@b.c");
      expect(ctl.email).toBe("a@b.c");
    }
    expect(logs.map((l) => l.text)).toContain(`[Trellicast] auth event=${row.event}`);
  });

  it("no log line carries the address, a token or a code", async () => {
    const email = "ada.lovelace@example.org";
    const auth = new FakeAuth();
    auth.stored = session(email, 5); // refreshed at start-up
    auth.refreshed = session(email, 3600);
    let failProfile = false;
    const api = profileApi({
      getMe: async () => {
        if (failProfile) throw new Error("/users/me 500: boom");
        return { displayName: "Ada" };
      },
    });
    const ctl = new SessionController(auth, api, () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedIn"));
    await ctl.sendOTP(email);
    await ctl.verifyOTP(email, "482913");
    await ctl.redeemDeviceCode("QX7K2M");
    for (const event of ["INITIAL_SESSION", "SIGNED_IN", "TOKEN_REFRESHED", "USER_UPDATED"]) {
      await ctl.onAuthEvent(event, session(email));
    }
    failProfile = true;
    await ctl.onAuthEvent("SIGNED_IN", session(email));
    auth.refreshed = null;
    await ctl.onAuthEvent("SIGNED_OUT", null);
    await eventually(() => expect(logs.map((l) => l.text)).toContain("[Trellicast] /users/me fetch failed /users/me 500: boom"));

    expect(logs.map((l) => l.text)).toContain("[Trellicast] auth event=SIGNED_IN");
    for (const secret of [email, "ada.lovelace", "tok-" + email, "482913", "QX7K2M", "hash-1"]) {
      expect(logs.filter((l) => l.text.includes(secret)).map((l) => l.text), secret).toEqual([]);
    }
  });

  it("SIGNED_OUT with a failing refresh ends signed out and logs the reason", async () => {
    const { ctl, auth } = await signedOutController();
    await ctl.onAuthEvent("SIGNED_IN", session("a@b.c"));
    await eventually(() => expect(ctl.displayName).toBe("Ada"));
    auth.refreshError = { message: "Invalid Refresh Token: Refresh Token Not Found" };
    await ctl.onAuthEvent("SIGNED_OUT", null);
    expect(ctl.state).toBe("signedOut");
    expect(ctl.displayName).toBeNull();
    expect(ctl.accessToken).toBeNull();
    expect(logs.map((l) => l.text)).toContain(
      "[Trellicast] refresh failed: Invalid Refresh Token: Refresh Token Not Found",
    );
  });

  it("SIGNED_OUT followed by a successful refresh is signed in without a display name", async () => {
    const { ctl, auth } = await signedOutController();
    await ctl.onAuthEvent("SIGNED_IN", session("a@b.c"));
    await eventually(() => expect(ctl.displayName).toBe("Ada"));
    auth.refreshed = session("a@b.c");
    await ctl.onAuthEvent("SIGNED_OUT", null);
    expect(ctl.state).toBe("signedIn");
    expect(ctl.displayName).toBeNull();
  });

  it("USER_DELETED signs out and clears the name", async () => {
    const { ctl } = await signedOutController();
    await ctl.onAuthEvent("SIGNED_IN", session("a@b.c"));
    await eventually(() => expect(ctl.displayName).toBe("Ada"));
    await ctl.onAuthEvent("USER_DELETED", null);
    expect(ctl.state).toBe("signedOut");
    expect(ctl.displayName).toBeNull();
  });

  it("a failed profile load keeps the previous name and warns", async () => {
    let fail = false;
    const { ctl } = await signedOutController(
      new FakeAuth(),
      profileApi({
        getMe: async () => {
          if (fail) throw new Error("/users/me 500: boom");
          return { displayName: "Ada" };
        },
      }),
    );
    await ctl.onAuthEvent("SIGNED_IN", session("a@b.c"));
    await eventually(() => expect(ctl.displayName).toBe("Ada"));
    fail = true;
    await ctl.onAuthEvent("USER_UPDATED", session("a@b.c"));
    await eventually(() =>
      expect(logs).toContainEqual({ level: "warn", text: "[Trellicast] /users/me fetch failed /users/me 500: boom" }),
    );
    expect(ctl.displayName).toBe("Ada");
  });
});

describe("sign-in operations", () => {
  it.each([
    ["Signups not allowed for otp", NO_ACCOUNT_MESSAGE],
    ["Email address NOT FOUND", NO_ACCOUNT_MESSAGE],
    ["Operation not allowed", NO_ACCOUNT_MESSAGE],
    ["Email rate limit exceeded", "Email rate limit exceeded"],
  ])("sendOTP error %j → %j", async (message, shown) => {
    const auth = new FakeAuth();
    auth.otpError = { message };
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    expect(await ctl.sendOTP("x@y.z")).toBe(false);
    expect(ctl.lastError).toBe(shown);
    expect(auth.calls.find((c) => c.name === "signInWithOtp")?.args).toEqual({
      email: "x@y.z",
      options: { shouldCreateUser: false },
    });
  });

  it("verifyOTP sends the code as typed; an error lands in lastError and the next call clears it", async () => {
    const auth = new FakeAuth();
    auth.verifyError = { message: "Token has expired or is invalid" };
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    await ctl.verifyOTP("x@y.z", "1234567");
    expect(auth.calls.find((c) => c.name === "verifyOtp")?.args).toEqual({
      email: "x@y.z",
      token: "1234567",
      type: "email",
    });
    expect(ctl.lastError).toBe("Token has expired or is invalid");
    auth.otpError = null;
    expect(await ctl.sendOTP("x@y.z")).toBe(true);
    expect(ctl.lastError).toBeNull();
  });

  it("redeemDeviceCode exchanges the hash as a magic link", async () => {
    const auth = new FakeAuth();
    const api = profileApi();
    const ctl = new SessionController(auth, api, () => NOW_MS);
    await ctl.redeemDeviceCode("ABC234");
    expect(api.redeemed).toEqual(["ABC234"]);
    expect(auth.calls.find((c) => c.name === "verifyOtp")?.args).toEqual({ token_hash: "hash-1", type: "magiclink" });
    expect(ctl.lastError).toBeNull();
  });

  it("a failed redeem shows its message and does not touch the auth client", async () => {
    const auth = new FakeAuth();
    const ctl = new SessionController(
      auth,
      profileApi({
        redeemDeviceLink: async () => {
          throw new Error("That code is wrong or has expired. Get a new one from Settings → Account in the headset.");
        },
      }),
      () => NOW_MS,
    );
    await ctl.redeemDeviceCode("ZZZ999");
    expect(ctl.lastError).toMatch(/^That code is wrong/);
    expect(auth.calls.some((c) => c.name === "verifyOtp")).toBe(false);
  });
});

// The auth client rejects (rather than answering an error) when, for one, its storage write fails.
describe("auth client rejections", () => {
  const writeFailed = new Error("fsync \"kv/.sb-127-auth-token.txt.tmp\": No space left on device (os error 28)");

  it.each([
    { name: "getSession at start-up", rejects: { getSession: writeFailed }, stored: null },
    { name: "the start-up refresh", rejects: { refreshSession: writeFailed }, stored: null },
  ])("$name: signed out, not left loading, and logged", async ({ rejects, stored }) => {
    const auth = new FakeAuth();
    auth.rejects = rejects;
    auth.stored = stored;
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedOut"));
    expect(logs.some((l) => l.text.includes("No space left on device"))).toBe(true);
  });

  it("SIGNED_OUT whose refresh rejects ends signed out", async () => {
    const auth = new FakeAuth();
    auth.stored = session("a@b.c");
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedIn"));
    auth.rejects = { refreshSession: writeFailed };
    await ctl.onAuthEvent("SIGNED_OUT", null);
    expect(ctl.state).toBe("signedOut");
    expect(ctl.accessToken).toBeNull();
  });

  it.each([
    { name: "sendOTP", rejects: { signInWithOtp: writeFailed }, run: (c: SessionController) => c.sendOTP("x@y.z") },
    { name: "verifyOTP", rejects: { verifyOtp: writeFailed }, run: (c: SessionController) => c.verifyOTP("x@y.z", "123456") },
    { name: "redeemDeviceCode", rejects: { verifyOtp: "kv_set failed" }, run: (c: SessionController) => c.redeemDeviceCode("ABC234") },
  ])("$name: the failure settles and shows on the error line", async ({ rejects, run }) => {
    const auth = new FakeAuth();
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedOut"));
    auth.rejects = rejects;
    const answer = await run(ctl);
    if (typeof answer === "boolean") expect(answer).toBe(false);
    const reason = Object.values(rejects)[0];
    expect(ctl.lastError).toBe(reason instanceof Error ? reason.message : reason);
  });

  it("signOut that rejects still signs out here", async () => {
    const auth = new FakeAuth();
    auth.stored = session("a@b.c");
    const ctl = new SessionController(auth, profileApi(), () => NOW_MS);
    await eventually(() => expect(ctl.state).toBe("signedIn"));
    auth.rejects = { signOut: writeFailed };
    await ctl.signOut();
    expect(ctl.state).toBe("signedOut");
    expect(ctl.displayName).toBeNull();
  });
});

describe("KvAuthStorage", () => {
  it("maps the key-value commands and their failures", async () => {
    const calls: [string, object | undefined][] = [];
    let fail = false;
    const storage = new KvAuthStorage(async <T,>(name: string, args?: object) => {
      calls.push([name, args]);
      if (fail) throw "write kv/k.txt: No space left on device (os error 28)";
      return (name === "kv_get" ? undefined : null) as T;
    });
    expect(await storage.getItem("k")).toBeNull(); // absent → null
    await storage.setItem("k", "v");
    await storage.removeItem("k");
    expect(calls).toEqual([
      ["kv_get", { key: "k" }],
      ["kv_set", { key: "k", value: "v" }],
      ["kv_remove", { key: "k" }],
    ]);

    fail = true;
    expect(await storage.getItem("k")).toBeNull();
    await expect(storage.setItem("k", "v")).rejects.toBe("write kv/k.txt: No space left on device (os error 28)");
    await expect(storage.removeItem("k")).resolves.toBeUndefined();
    expect(logs.map((l) => [l.level, l.text.split(" write")[0]])).toEqual([
      ["warn", "[Trellicast] kv_get(k) failed:"],
      ["error", "[Trellicast] kv_set(k) failed — Supabase may sign out on next launch:"],
      ["warn", "[Trellicast] kv_remove(k) failed:"],
    ]);
  });
});
