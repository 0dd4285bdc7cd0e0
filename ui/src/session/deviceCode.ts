export const DEVICE_CODE_LENGTH = 6;

/** Upper case, then only A–Z and 0–9: separators the user types are ignored. */
export function normalizeDeviceCode(input: string): string {
  return input.toUpperCase().replace(/[^A-Z0-9]/g, "");
}

export function deviceCodeReady(input: string, busy = false): boolean {
  return !busy && normalizeDeviceCode(input).length === DEVICE_CODE_LENGTH;
}

export function emailReady(input: string, busy = false): boolean {
  return !busy && input.includes("@") && input.includes(".");
}

export function emailCodeReady(input: string, busy = false): boolean {
  return !busy && input.length >= 6;
}
