// Geometry of the quality slider: the thumb centre travels between 11 px from either edge.
export const SLIDER_INSET = 11;

export function sliderNorm(value: number, min: number, max: number): number {
  const range = max - min;
  return range === 0 ? 0 : (value - min) / range;
}

/** The value for a pointer at clientX over a widget whose left edge and width are given. */
export function sliderValueAt(
  clientX: number,
  left: number,
  width: number,
  min: number,
  max: number,
  step: number,
): number {
  const usable = Math.max(0, width - 2 * SLIDER_INSET);
  let fraction = usable > 0 ? (clientX - left - SLIDER_INSET) / usable : 0;
  fraction = Math.min(1, Math.max(0, fraction));
  const range = max - min;
  let value = min + fraction * range;
  if (step > 0) value = min + Math.floor((value - min) / step + 0.5) * step;
  return Math.min(Math.max(value, Math.min(min, max)), Math.max(min, max));
}
