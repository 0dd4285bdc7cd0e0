import { useRef, useState, type PointerEvent } from "react";
import { SLIDER_INSET, sliderNorm, sliderValueAt } from "./sliderMath";
import { cx } from "../widgets";

interface SliderProps {
  value: number;
  min: number;
  max: number;
  step: number;
  disabled?: boolean;
  onChange: (value: number) => void;
  className?: string;
}

/** Pointer-driven slider; the thumb centre travels between 11 px from either edge. */
export function Slider({ value, min, max, step, disabled, onChange, className }: SliderProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [dragging, setDragging] = useState(false);
  const pos = `calc(${SLIDER_INSET}px + (100% - ${2 * SLIDER_INSET}px) * ${sliderNorm(value, min, max)})`;

  const apply = (clientX: number) => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const next = sliderValueAt(clientX, r.left, r.width, min, max, step);
    if (next !== value) onChange(next);
  };

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    if (disabled) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    setDragging(true);
    apply(e.clientX);
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!disabled && dragging) apply(e.clientX);
  };
  const onUp = (e: PointerEvent<HTMLDivElement>) => {
    if (!dragging) return;
    setDragging(false);
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
  };

  return (
    <div
      ref={ref}
      className={cx("slider", disabled && "slider-disabled", dragging && "slider-dragging", className)}
      role="slider"
      aria-valuemin={min}
      aria-valuemax={max}
      aria-valuenow={value}
      aria-disabled={disabled || undefined}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerCancel={onUp}
    >
      <div className="slider-track" />
      <div className="slider-fill" style={{ width: pos }} />
      <div className="slider-thumb" style={{ left: pos }} />
    </div>
  );
}
