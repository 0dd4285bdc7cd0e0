import { useState, type KeyboardEvent, type PointerEvent, type Ref } from "react";
import { SLIDER_INSET, sliderKeyValue, sliderNorm, sliderValueAt } from "./sliderMath";
import { cx } from "../widgets";

interface SliderProps {
  value: number;
  min: number;
  max: number;
  step: number;
  disabled?: boolean;
  onChange: (value: number) => void;
  className?: string;
  /** The id of the element that names the slider. */
  labelledBy?: string;
  /** What a screen reader says for the value (the preset's name rather than its index). */
  valueText?: string;
  ref?: Ref<HTMLDivElement>;
}

/** Slider for pointer and keyboard; the thumb centre travels between 11 px from either edge.
 *  While disabled it keeps its tab stop, so it can still be found and read. */
export function Slider({ value, min, max, step, disabled, onChange, className, labelledBy, valueText, ref }: SliderProps) {
  const [dragging, setDragging] = useState(false);
  const pos = `calc(${SLIDER_INSET}px + (100% - ${2 * SLIDER_INSET}px) * ${sliderNorm(value, min, max)})`;

  const change = (next: number) => {
    if (next !== value) onChange(next);
  };
  const apply = (el: HTMLElement, clientX: number) => {
    const r = el.getBoundingClientRect();
    change(sliderValueAt(clientX, r.left, r.width, min, max, step));
  };

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    if (disabled) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    setDragging(true);
    apply(e.currentTarget, e.clientX);
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!disabled && dragging) apply(e.currentTarget, e.clientX);
  };
  const onUp = (e: PointerEvent<HTMLDivElement>) => {
    if (!dragging) return;
    setDragging(false);
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (disabled || e.altKey || e.ctrlKey || e.metaKey) return;
    const next = sliderKeyValue(e.key, value, min, max, step);
    if (next === null) return;
    e.preventDefault();
    change(next);
  };

  return (
    <div
      ref={ref}
      className={cx("slider", disabled && "slider-disabled", dragging && "slider-dragging", className)}
      role="slider"
      tabIndex={0}
      aria-labelledby={labelledBy}
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      aria-valuetext={valueText}
      aria-orientation="horizontal"
      aria-disabled={disabled || undefined}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={onUp}
      onKeyDown={onKey}
    >
      <div className="slider-track" />
      <div className="slider-fill" style={{ width: pos }} />
      <div className="slider-thumb" style={{ left: pos }} />
    </div>
  );
}
