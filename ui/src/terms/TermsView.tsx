import { useState, type MouseEvent } from "react";
import { useScreenFocus } from "../a11y/focus";
import { invoke } from "../bridge";
import { TERMS_URL } from "../config";
import { log } from "../log";
import { PrimaryButton, Section } from "../widgets";

function openTerms(): void {
  invoke("opener:open_url", { url: TERMS_URL }).catch((e) => log.warn("open TOS failed", e));
}

export function TermsView({ onAccept }: { onAccept: () => void }) {
  const [checked, setChecked] = useState(false);
  const screen = useScreenFocus<HTMLElement>();

  const onLink = (e: MouseEvent<HTMLAnchorElement>) => {
    // Inside the label: keep the box as it is and the window where it is.
    e.preventDefault();
    e.stopPropagation();
    openTerms();
  };

  return (
    <Section ref={screen}>
      <div className="tos-welcome">Welcome.</div>
      <div className="tos-hint">
        Before you can use Trellicast, please review and accept our Terms of Service.
      </div>
      <button type="button" className="tos-link-btn" onClick={openTerms}>
        Read the Terms of Service ↗
      </button>
      <label className="tos-checkbox">
        <input type="checkbox" checked={checked} onChange={(e) => setChecked(e.target.checked)} />
        <span>
          I have read and agree to the{" "}
          <a href={TERMS_URL} onClick={onLink}>
            Terms of Service
          </a>
          .
        </span>
      </label>
      <PrimaryButton className="tos-continue" disabled={!checked} onClick={onAccept}>
        Continue
      </PrimaryButton>
    </Section>
  );
}
