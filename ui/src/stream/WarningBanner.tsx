import type { WarningEvent } from "./StreamController";

export function WarningBanner({ warnings, onDismiss }: { warnings: WarningEvent[]; onDismiss: (id: string) => void }) {
  if (warnings.length === 0) return null;
  return (
    <div className="warning-banner" role="status">
      {warnings.map((w) => (
        <div key={w.id} className={`warning-item warning-${w.category}`}>
          <span className="warning-category">{w.category}</span>
          <span className="warning-message">{w.message}</span>
          <button type="button" className="warning-dismiss" aria-label="Dismiss warning" onClick={() => onDismiss(w.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
