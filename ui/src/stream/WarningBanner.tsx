import { useEffect, useRef } from "react";
import { focusLost } from "../a11y/focus";
import type { WarningEvent } from "./StreamController";

// New warnings are announced through the page's live region (the panel does that): a region
// that appears together with its first content is not read.
export function WarningBanner({
  warnings,
  onDismiss,
  onLastDismissed,
}: {
  warnings: WarningEvent[];
  onDismiss: (id: string) => void;
  /** Where focus goes when the last warning is dismissed from the keyboard. */
  onLastDismissed: () => void;
}) {
  const buttons = useRef(new Map<string, HTMLButtonElement>());
  // The warning whose dismiss button takes focus after a dismissal ("" = none left).
  const focusNext = useRef<string | null>(null);

  useEffect(() => {
    const target = focusNext.current;
    if (target === null) return;
    focusNext.current = null;
    if (!focusLost()) return;
    const button = target ? buttons.current.get(target) : undefined;
    if (button) button.focus();
    else onLastDismissed();
  }, [warnings, onLastDismissed]);

  if (warnings.length === 0) return null;
  const dismiss = (i: number) => {
    const neighbour = warnings[i + 1] ?? warnings[i - 1];
    focusNext.current = neighbour ? neighbour.id : "";
    onDismiss(warnings[i].id);
  };
  return (
    <div className="warning-banner">
      {warnings.map((w, i) => (
        <div key={w.id} className={`warning-item warning-${w.category}`}>
          <span className="warning-category">{w.category}</span>
          <span className="warning-message">{w.message}</span>
          <button
            type="button"
            className="warning-dismiss"
            aria-label="Dismiss warning"
            ref={(el) => {
              if (el) buttons.current.set(w.id, el);
              else buttons.current.delete(w.id);
            }}
            onClick={() => dismiss(i)}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
