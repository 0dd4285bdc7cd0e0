export const DEV_ANON_KEY: string;
export const APP_ORIGINS: string[];
/** Each list of the test log keeps at most this many entries, the latest. */
export const LOG_MAX_ENTRIES: number;
/** A logged body whose JSON is longer is kept as { truncated: true, bytes }. */
export const LOG_MAX_BODY: number;
export function normalizeCode(s: unknown): string;

export interface DevBackendOptions {
  port?: number;
  host?: string;
  whipUrl?: string;
  whepUrl?: string;
  anonKey?: string;
  email?: string;
  displayName?: string;
  deviceCode?: string;
  room?: string | null;
  tokenTtl?: number;
  quiet?: boolean;
  log?: (msg: string) => void;
  /** Page origins allowed besides APP_ORIGINS. */
  origins?: string[];
}

export interface DevBackendLog {
  ticks: Array<{ room: null; streaming: boolean; paused: boolean; source: string }>;
  claims: Array<{ room: string; source: string }>;
  releases: Array<{ room: string; reason: string; inputId?: string }>;
  redeems: Array<{ code: string }>;
  requests: Array<{ method: string; path: string; body: unknown }>;
}

export interface DevBackend {
  url: string;
  port: number;
  anonKey: string;
  email: string;
  state: {
    deviceCode: string;
    whipUrl: string;
    room: string | null;
    roomDetails: Record<string, unknown>;
    activeStream: { inputId: string; email?: string } | null;
    claimStatus: number | null;
    failures: Record<string, { status: number; body?: string }>;
    otps: Record<string, string>;
  };
  log: DevBackendLog;
  close(): Promise<void>;
}

export function startDevBackend(options?: DevBackendOptions): Promise<DevBackend>;
