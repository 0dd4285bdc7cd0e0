import { createClient } from "@supabase/supabase-js";
import type { BackendConfig } from "./config";
import type { KvAuthStorage } from "./session/KvAuthStorage";

/** The hosted auth client; its session is kept in the engine's key-value store. */
export function createAuthClient(config: BackendConfig, storage: KvAuthStorage) {
  const client = createClient(config.supabaseURL, config.supabaseAnonKey, {
    auth: {
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: false,
      storage: {
        getItem: (k) => storage.getItem(k),
        setItem: (k, v) => storage.setItem(k, v),
        removeItem: (k) => storage.removeItem(k),
      },
    },
  });
  return client.auth;
}
