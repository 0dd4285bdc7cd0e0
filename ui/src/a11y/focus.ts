import { useEffect, useRef } from "react";

// Where keyboard focus lands when the focused control is removed or disabled: the body.
export function focusLost(): boolean {
  const a = document.activeElement;
  return !a || a === document.body || a === document.documentElement;
}

const CONTROLS =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

/** The first control in `root` that Tab would reach. */
export function firstControl(root: HTMLElement | null): HTMLElement | null {
  return root?.querySelector<HTMLElement>(CONTROLS) ?? null;
}

/** A screen that replaces another takes the focus the old one lost, on its first control. */
export function useScreenFocus<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (focusLost()) firstControl(ref.current)?.focus();
  }, []);
  return ref;
}
