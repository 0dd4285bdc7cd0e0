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

/** The value a key press moves the slider to, or null for keys the slider leaves alone.
 *  Page keys move a tenth of the range, but never less than one step. */
export function sliderKeyValue(key: string, value: number, min: number, max: number, step: number): number | null {
  const lo = Math.min(min, max);
  const hi = Math.max(min, max);
  const unit = step > 0 ? step : (hi - lo) / 100;
  const page = unit * Math.max(1, Math.round((hi - lo) / unit / 10));
  let next: number;
  switch (key) {
    case "ArrowRight":
    case "ArrowUp":
      next = value + unit;
      break;
    case "ArrowLeft":
    case "ArrowDown":
      next = value - unit;
      break;
    case "PageUp":
      next = value + page;
      break;
    case "PageDown":
      next = value - page;
      break;
    case "Home":
      return lo;
    case "End":
      return hi;
    default:
      return null;
  }
  if (step > 0) next = lo + Math.round((next - lo) / step) * step;
  return Math.min(hi, Math.max(lo, next));
}
