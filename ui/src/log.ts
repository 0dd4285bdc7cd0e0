// Page logs go to the console (the shell forwards them to standard error), always with the prefix.
const PREFIX = "[Trellicast] ";

function prefixed(msg: string): string {
  return msg.startsWith(PREFIX) ? msg : PREFIX + msg;
}

export const log = {
  info(msg: string, ...rest: unknown[]): void {
    console.log(prefixed(msg), ...rest);
  },
  warn(msg: string, ...rest: unknown[]): void {
    console.warn(prefixed(msg), ...rest);
  },
  error(msg: string, ...rest: unknown[]): void {
    console.error(prefixed(msg), ...rest);
  },
};

/** The message of a failure: an Error's message, a string as is, anything else as text. */
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}
