import { useCallback, useEffect, useState } from "react";

export const TERMS_VERSION = 1;
export const TERMS_KEY = "trellicast.tos.accepted_v" + TERMS_VERSION;

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readTermsAccepted(storage: KeyValueStorage): boolean {
  try {
    return storage.getItem(TERMS_KEY) === "true";
  } catch {
    return false;
  }
}

export function writeTermsAccepted(storage: KeyValueStorage): void {
  try {
    storage.setItem(TERMS_KEY, "true");
  } catch {
    // Accepted for this run; the gate shows again next launch.
  }
}

/** `accepted` is null until storage has been read. */
export function useTermsGate(storage: KeyValueStorage = window.localStorage) {
  const [accepted, setAccepted] = useState<boolean | null>(null);
  useEffect(() => {
    setAccepted(readTermsAccepted(storage));
  }, [storage]);
  const accept = useCallback(() => {
    writeTermsAccepted(storage);
    setAccepted(true);
  }, [storage]);
  return { accepted, accept };
}
