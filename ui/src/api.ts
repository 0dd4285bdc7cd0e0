// Client of the Corvel backend's HTTP API (under /functions/v1/api).
// Every operation resolves with the parsed JSON body or rejects with an Error whose message is
// shown to the user unchanged.

import type { BackendConfig } from "./config";

export interface SessionLike {
  access_token: string;
  expires_at?: number;
  user?: { email?: string | null } | null;
}

/** The part of the auth client the API needs: the current session, read afresh for every call. */
export interface SessionSource {
  getSession(): Promise<{ data: { session: SessionLike | null }; error?: unknown }>;
}

export interface UserProfile {
  displayName?: string | null;
}

export interface ActiveStream {
  inputId?: string;
}

export interface TickResponse {
  room?: string | null;
  activeStream?: ActiveStream | null;
}

export interface RoomDetail {
  roomName: string;
  roomCode: string;
  activeUsers: number | null;
  maxUsers: number | null;
  isPublic: boolean;
  host: { displayName?: string | null } | null;
  description: string;
}

export interface StreamClaim {
  whipUrl: string;
  whepUrl: string;
  inputId: string;
}

export type ReleaseReason = "owner_release" | "start_failed" | "error";

export const NOT_SIGNED_IN = "Not signed in.";
export const REDEEM_BAD_CODE =
  "That code is wrong or has expired. Get a new one from Settings → Account in the headset.";
export const REDEEM_NO_TOKEN = "Redeem returned no token.";
export const CLAIM_TAKEN = "Someone else is already sharing in this room.";

type Fetch = typeof fetch;

export interface Api {
  apiFetch(path: string, init?: RequestInit): Promise<Response>;
  redeemDeviceLink(code: string): Promise<string>;
  getMe(): Promise<UserProfile>;
  getRoom(code: string): Promise<RoomDetail>;
  postTick(streaming: boolean): Promise<TickResponse>;
  claimStream(room: string): Promise<StreamClaim>;
  releaseStream(room: string, inputId?: string | null, reason?: ReleaseReason): Promise<void>;
}

export function createApi(
  config: BackendConfig,
  auth: SessionSource,
  fetchImpl: Fetch = (input, init) => fetch(input, init),
): Api {
  const base = config.supabaseURL + "/functions/v1/api";

  async function apiFetch(path: string, init: RequestInit = {}): Promise<Response> {
    const { data } = await auth.getSession();
    const session = data?.session;
    if (!session) throw new Error(NOT_SIGNED_IN);
    const headers = new Headers(init.headers);
    headers.set("Authorization", "Bearer " + session.access_token);
    headers.set("apikey", config.supabaseAnonKey);
    headers.set("Accept", "application/json");
    if (init.body != null && !headers.has("Content-Type")) headers.set("Content-Type", "application/json");
    return fetchImpl(base + path, { ...init, method: init.method ?? "GET", headers });
  }

  async function failure(prefix: string, res: Response): Promise<Error> {
    const text = await res.text().catch(() => "");
    return new Error(prefix + " " + res.status + ": " + text);
  }

  return {
    apiFetch,

    async redeemDeviceLink(code) {
      const res = await fetchImpl(base + "/auth/device-link/redeem", {
        method: "POST",
        headers: {
          apikey: config.supabaseAnonKey,
          "Content-Type": "application/json",
          Accept: "application/json",
        },
        body: JSON.stringify({ code }),
      });
      if (res.status === 401) throw new Error(REDEEM_BAD_CODE);
      if (!res.ok) throw await failure("device-link redeem", res);
      const body = (await res.json()) as { tokenHash?: unknown } | null;
      const hash = body?.tokenHash;
      if (typeof hash !== "string" || hash === "") throw new Error(REDEEM_NO_TOKEN);
      return hash;
    },

    async getMe() {
      const res = await apiFetch("/users/me");
      if (!res.ok) throw await failure("/users/me", res);
      return (await res.json()) as UserProfile;
    },

    async getRoom(code) {
      const res = await apiFetch("/rooms/" + encodeURIComponent(code));
      if (!res.ok) throw await failure("/rooms/" + code, res);
      return (await res.json()) as RoomDetail;
    },

    async postTick(streaming) {
      const res = await apiFetch("/users/me/tick", {
        method: "POST",
        body: JSON.stringify({ room: null, streaming, paused: false, source: "desktop" }),
      });
      if (!res.ok) throw await failure("/users/me/tick", res);
      return (await res.json()) as TickResponse;
    },

    async claimStream(room) {
      const res = await apiFetch("/streams/claim", {
        method: "POST",
        body: JSON.stringify({ room, source: "desktop" }),
      });
      if (res.status === 409) throw new Error(CLAIM_TAKEN);
      if (!res.ok) throw await failure("/streams/claim", res);
      return (await res.json()) as StreamClaim;
    },

    async releaseStream(room, inputId, reason = "owner_release") {
      // Best effort: the backend reclaims slots on its own, so nothing here may fail a caller.
      try {
        const body: Record<string, unknown> = { room, reason };
        if (inputId) body.inputId = inputId;
        await apiFetch("/streams/release", { method: "POST", body: JSON.stringify(body) });
      } catch {
        /* ignored */
      }
    },
  };
}
