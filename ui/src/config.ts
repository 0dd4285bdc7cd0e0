// Build-time settings (Vite env). Defaults point at the local dev backend; a release build sets
// VITE_BACKEND_URL and VITE_BACKEND_ANON_KEY (the public anonymous key, not a secret).

export interface BackendConfig {
  supabaseURL: string;
  supabaseAnonKey: string;
}

const env = import.meta.env;

export const backendConfig: BackendConfig = {
  supabaseURL: String(env.VITE_BACKEND_URL ?? "http://127.0.0.1:54321").replace(/\/+$/, ""),
  supabaseAnonKey: String(env.VITE_BACKEND_ANON_KEY ?? ""),
};

export const TERMS_URL: string = String(env.VITE_TERMS_URL ?? "https://corvel.app/terms");

export const EMAIL_PLACEHOLDER: string = String(env.VITE_EMAIL_PLACEHOLDER ?? "you@corvel.app");
