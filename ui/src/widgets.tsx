import type { ComponentPropsWithRef, ReactNode, Ref } from "react";

function cx(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(" ");
}

export function Section({ children, className, ref }: { children: ReactNode; className?: string; ref?: Ref<HTMLElement> }) {
  return (
    <section className={cx("corvel-section", className)} ref={ref}>
      {children}
    </section>
  );
}

export function Heading({ children }: { children: ReactNode }) {
  return <h2 className="corvel-heading">{children}</h2>;
}

type ButtonProps = ComponentPropsWithRef<"button">;

export function PrimaryButton({ className, type, ...rest }: ButtonProps) {
  return <button type={type ?? "button"} className={cx("corvel-btn", "corvel-btn-primary", className)} {...rest} />;
}

export function SecondaryButton({ className, type, ...rest }: ButtonProps) {
  return (
    <button type={type ?? "button"} className={cx("corvel-btn", "corvel-btn-secondary", className)} {...rest} />
  );
}

export function Divider() {
  return <div className="corvel-divider" role="separator" />;
}

export { cx };
