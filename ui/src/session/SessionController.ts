// The page's one holder of the sign-in state. Screens subscribe to it; it follows the auth
// client's events and offers the sign-in operations.
import type { SessionLike, UserProfile } from "../api";
import { log, errorMessage } from "../log";

export type SessionState = "loading" | "signedIn" | "signedOut";

export interface AuthError {
  message: string;
}

type AuthResult<D> = Promise<{ data: D; error: AuthError | null | undefined }>;

/** The calls of the hosted auth client this controller makes. */
export interface AuthClient {
  getSession(): AuthResult<{ session: SessionLike | null }>;
  refreshSession(): AuthResult<{ session: SessionLike | null }>;
  signInWithOtp(p: { email: string; options: { shouldCreateUser: boolean } }): AuthResult<unknown>;
  verifyOtp(
    p: { email: string; token: string; type: "email" } | { token_hash: string; type: "magiclink" },
  ): AuthResult<unknown>;
  signOut(): Promise<{ error: AuthError | null | undefined }>;
  onAuthStateChange(cb: (event: string, session: SessionLike | null) => void): {
    data: { subscription: { unsubscribe(): void } };
  };
}

export interface ProfileApi {
  redeemDeviceLink(code: string): Promise<string>;
  getMe(): Promise<UserProfile>;
}

export interface SessionSnapshot {
  state: SessionState;
  accessToken: string | null;
  email: string | null;
  displayName: string | null;
  lastError: string | null;
}

export const NO_ACCOUNT_MESSAGE =
  "No Corvel account uses this email. Sign in with the email you use in the headset.";

/** How close to expiry (seconds) a stored session may be and still be taken without a refresh. */
const STARTUP_MARGIN_S = 30;

export class SessionController {
  private snap: SessionSnapshot = {
    state: "loading",
    accessToken: null,
    email: null,
    displayName: null,
    lastError: null,
  };
  private alive = true;
  private readonly listeners = new Set<() => void>();
  private readonly unsubscribeAuth: () => void;

  constructor(
    private readonly auth: AuthClient,
    private readonly api: ProfileApi,
    private readonly now: () => number = () => Date.now(),
  ) {
    const { data } = auth.onAuthStateChange((event, session) => {
      // The auth client holds its lock while it announces; never await its calls in here.
      setTimeout(() => void this.onAuthEvent(event, session), 0);
    });
    this.unsubscribeAuth = () => data.subscription.unsubscribe();
    void this.startup();
  }

  // --- store interface (useSyncExternalStore) ---
  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  getSnapshot = (): SessionSnapshot => this.snap;

  get state(): SessionState {
    return this.snap.state;
  }
  get accessToken(): string | null {
    return this.snap.accessToken;
  }
  get email(): string | null {
    return this.snap.email;
  }
  get displayName(): string | null {
    return this.snap.displayName;
  }
  get lastError(): string | null {
    return this.snap.lastError;
  }

  dispose(): void {
    this.alive = false;
    this.unsubscribeAuth();
  }

  private update(patch: Partial<SessionSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    for (const l of Array.from(this.listeners)) l();
  }

  private setSession(session: SessionLike | null, state: SessionState): void {
    this.update({
      state,
      accessToken: session?.access_token ?? null,
      email: session?.user?.email ?? null,
    });
  }

  // The auth client answers most failures as `error`, but some (a storage write that fails,
  // for one) reject instead: those end signed out or in `lastError`, never on the spinner.
  private async startup(): Promise<void> {
    try {
      await this.restore();
    } catch (e) {
      if (!this.alive) return;
      log.warn("startup session check failed:", errorMessage(e));
      this.setSession(null, "signedOut");
    }
  }

  private async restore(): Promise<void> {
    const { data } = await this.auth.getSession();
    if (!this.alive) return;
    const session = data?.session ?? null;
    const nowS = Math.floor(this.now() / 1000);
    if (session && (session.expires_at ?? 0) - nowS > STARTUP_MARGIN_S) {
      this.setSession(session, "signedIn");
      void this.loadProfile();
      return;
    }
    const refreshed = await this.auth.refreshSession();
    if (!this.alive) return;
    const fresh = refreshed.data?.session ?? null;
    if (fresh) {
      log.info("startup refresh succeeded");
      this.setSession(fresh, "signedIn");
      void this.loadProfile();
    } else {
      if (refreshed.error) log.info("startup refresh failed: " + refreshed.error.message);
      this.setSession(null, "signedOut");
    }
  }

  /** Exposed for tests; the auth client's callback lands here. */
  async onAuthEvent(event: string, session: SessionLike | null): Promise<void> {
    // The event name only: the log is kept and shared, the address is personal data.
    log.info(`auth event=${event}`);
    switch (event) {
      case "INITIAL_SESSION":
      case "SIGNED_IN":
      case "USER_UPDATED":
        this.setSession(session, session ? "signedIn" : "signedOut");
        if (session) void this.loadProfile();
        break;
      case "TOKEN_REFRESHED":
        this.setSession(session, session ? "signedIn" : "signedOut");
        break;
      case "SIGNED_OUT": {
        this.update({ displayName: null });
        let fresh: SessionLike | null = null;
        let reason: string | null = null;
        try {
          const { data, error } = await this.auth.refreshSession();
          fresh = data?.session ?? null;
          reason = error ? error.message : null;
        } catch (e) {
          reason = errorMessage(e);
        }
        if (fresh) {
          this.setSession(fresh, "signedIn");
        } else {
          this.setSession(null, "signedOut");
          if (reason) log.info("refresh failed: " + reason);
        }
        break;
      }
      case "USER_DELETED":
        this.update({ displayName: null });
        this.setSession(null, "signedOut");
        break;
      default:
        break;
    }
  }

  private async loadProfile(): Promise<void> {
    try {
      const me = await this.api.getMe();
      this.update({ displayName: me?.displayName ?? null });
    } catch (e) {
      log.warn("/users/me fetch failed", e);
    }
  }

  sendOTP = async (email: string): Promise<boolean> => {
    this.update({ lastError: null });
    let error: AuthError | null | undefined;
    try {
      ({ error } = await this.auth.signInWithOtp({ email, options: { shouldCreateUser: false } }));
    } catch (e) {
      this.update({ lastError: errorMessage(e) });
      return false;
    }
    if (error) {
      const m = error.message.toLowerCase();
      const noAccount = m.includes("signup") || m.includes("not allowed") || m.includes("not found");
      this.update({ lastError: noAccount ? NO_ACCOUNT_MESSAGE : error.message });
      return false;
    }
    return true;
  };

  verifyOTP = async (email: string, code: string): Promise<void> => {
    this.update({ lastError: null });
    await this.verify({ email, token: code, type: "email" });
  };

  redeemDeviceCode = async (code: string): Promise<void> => {
    this.update({ lastError: null });
    let tokenHash: string;
    try {
      tokenHash = await this.api.redeemDeviceLink(code);
    } catch (e) {
      this.update({ lastError: errorMessage(e) });
      return;
    }
    await this.verify({ token_hash: tokenHash, type: "magiclink" });
  };

  private async verify(p: Parameters<AuthClient["verifyOtp"]>[0]): Promise<void> {
    try {
      const { error } = await this.auth.verifyOtp(p);
      if (error) this.update({ lastError: error.message });
    } catch (e) {
      this.update({ lastError: errorMessage(e) });
    }
  }

  signOut = async (): Promise<void> => {
    try {
      const { error } = await this.auth.signOut();
      if (error) log.warn("sign out failed:", error.message);
    } catch (e) {
      // The user asked to leave: leave locally even though the auth client could not finish.
      log.warn("sign out failed:", errorMessage(e));
      this.update({ displayName: null });
      this.setSession(null, "signedOut");
    }
  };
}
