/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_BACKEND_URL?: string;
  readonly VITE_BACKEND_ANON_KEY?: string;
  readonly VITE_TERMS_URL?: string;
  readonly VITE_EMAIL_PLACEHOLDER?: string;
}
