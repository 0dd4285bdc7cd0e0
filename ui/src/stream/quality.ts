import type { KeyValueStorage } from "../terms/termsGate";

export type Quality = "p540" | "p1080" | "p1296" | "p2160";

export const QUALITY_PRESETS: { preset: Quality; label: string }[] = [
  { preset: "p540", label: "Low" },
  { preset: "p1080", label: "Standard" },
  { preset: "p1296", label: "High" },
  { preset: "p2160", label: "Best" },
];

export const QUALITY_KEY = "trellicast.quality";
export const DEFAULT_QUALITY: Quality = "p1080";

export function isQuality(v: unknown): v is Quality {
  return QUALITY_PRESETS.some((q) => q.preset === v);
}

export function readQuality(storage: KeyValueStorage): Quality {
  try {
    const v = storage.getItem(QUALITY_KEY);
    return isQuality(v) ? v : DEFAULT_QUALITY;
  } catch {
    return DEFAULT_QUALITY;
  }
}

export function writeQuality(storage: KeyValueStorage, q: Quality): void {
  try {
    storage.setItem(QUALITY_KEY, q);
  } catch {
    /* the choice still holds for this run */
  }
}

export function qualityIndex(q: Quality): number {
  return QUALITY_PRESETS.findIndex((p) => p.preset === q);
}

export function qualityAt(value: number): Quality {
  const i = Math.min(3, Math.max(0, Math.round(value)));
  return QUALITY_PRESETS[i].preset;
}
