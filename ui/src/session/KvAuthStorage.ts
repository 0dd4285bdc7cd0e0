// Storage adapter for the auth client: the session lives in the engine's key-value store, which
// survives restarts (the web view's own storage may not).
import type { Invoke } from "../bridge";
import { log } from "../log";


export class KvAuthStorage {
  constructor(private readonly invoke: Invoke) {}

  async getItem(key: string): Promise<string | null> {
    try {
      const v = await this.invoke<string | null | undefined>("kv_get", { key });
      return v ?? null;
    } catch (e) {
      log.warn(`kv_get(${key}) failed:`, e);
      return null;
    }
  }

  async setItem(key: string, value: string): Promise<void> {
    try {
      await this.invoke("kv_set", { key, value });
    } catch (e) {
      log.error(`kv_set(${key}) failed — Supabase may sign out on next launch:`, e);
      throw e;
    }
  }

  async removeItem(key: string): Promise<void> {
    try {
      await this.invoke("kv_remove", { key });
    } catch (e) {
      log.warn(`kv_remove(${key}) failed:`, e);
    }
  }
}
