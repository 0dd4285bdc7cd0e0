import { useCallback, useEffect, useId, useRef, useState, useSyncExternalStore, type Ref } from "react";
import { announce } from "../a11y/announcer";
import { focusLost, useScreenFocus } from "../a11y/focus";
import { invoke, listen } from "../bridge";
import type { Api } from "../api";
import type { SessionController } from "../session/SessionController";
import { Divider, PrimaryButton, Section, cx } from "../widgets";
import { QUALITY_PRESETS, qualityIndex } from "./quality";
import { RoomBlock } from "./RoomBlock";
import { Slider } from "./Slider";
import { StreamController, isBusy, phaseDot, phaseText, type StreamPhase, type WarningEvent } from "./StreamController";
import { WarningBanner } from "./WarningBanner";
import { warningNews } from "./warningNews";

export function StreamPanel({ session, api }: { session: SessionController; api: Api }) {
  const sessionSnap = useSyncExternalStore(session.subscribe, session.getSnapshot);
  const [ctl] = useState(
    () =>
      new StreamController({
        invoke,
        listen,
        api,
        session: () => ({ state: session.state, accessToken: session.accessToken }),
        storage: window.localStorage,
      }),
  );

  useEffect(() => {
    void ctl.mount();
    return () => ctl.dispose();
  }, [ctl]);

  useEffect(() => {
    ctl.room.setSessionState(sessionSnap.state);
  }, [ctl, sessionSnap.state]);

  const snap = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  const room = useSyncExternalStore(ctl.room.subscribe, ctl.room.getSnapshot);
  const { phase, quality, warnings } = snap;
  const busy = isBusy(phase);
  const chosen = qualityIndex(quality);
  const qualityLabel = useId();
  const screen = useScreenFocus<HTMLElement>();
  const slider = useRef<HTMLDivElement>(null);
  // Start, the spinner and Stop take each other's place; the one shown takes the focus the
  // one removed had (not focus the user has put elsewhere, as when the tray starts).
  const action = useRef<HTMLElement>(null);
  const shownPhase = useRef<StreamPhase | null>(null);
  useEffect(() => {
    const prev = shownPhase.current;
    shownPhase.current = phase;
    if (!prev) return;
    const text = phaseText(phase);
    if (text !== phaseText(prev)) announce(text, phase.state === "error" ? "assertive" : "polite");
    if (prev.state !== phase.state && focusLost()) action.current?.focus();
  }, [phase]);
  const shownWarnings = useRef<WarningEvent[]>([]);
  useEffect(() => {
    const news = warningNews(shownWarnings.current, warnings);
    shownWarnings.current = warnings;
    if (news) announce(news);
  }, [warnings]);
  const focusSlider = useCallback(() => slider.current?.focus(), []);

  return (
    <Section className="stream-panel" ref={screen}>
      <RoomBlock room={room} email={sessionSnap.email} onRefresh={() => void ctl.room.refresh()} />
      <Divider />
      <div className="status-row">
        <span className={cx("status-dot", phaseDot(phase))} aria-hidden="true" />
        <span className="status-text">{phaseText(phase)}</span>
      </div>
      <WarningBanner warnings={warnings} onDismiss={ctl.dismissWarning} onLastDismissed={focusSlider} />
      <div className="quality-row">
        <div className="quality-label" id={qualityLabel}>
          Quality
        </div>
        <Slider
          ref={slider}
          value={chosen}
          min={0}
          max={3}
          step={1}
          disabled={busy}
          onChange={ctl.setQualityValue}
          labelledBy={qualityLabel}
          valueText={QUALITY_PRESETS[chosen]?.label}
        />
        <div className="quality-ticks" aria-hidden="true">
          {QUALITY_PRESETS.map((q, i) => (
            <span
              key={q.preset}
              className={cx("quality-tick", i === chosen && "active")}
              style={{
                left: `calc(11px + (100% - 22px) * ${i} / 3)`,
                transform: `translateX(-${i === 0 ? 0 : i === 3 ? 100 : 50}%)`,
              }}
            >
              {q.label}
            </span>
          ))}
        </div>
        <div className="quality-hint">
          Higher quality uses more bandwidth. Reduce quality if playback is not smooth.
        </div>
      </div>
      <div className="action-row">
        {phase.state === "idle" || phase.state === "error" ? (
          <PrimaryButton ref={action as Ref<HTMLButtonElement>} onClick={() => void ctl.start()}>
            Start streaming
          </PrimaryButton>
        ) : phase.state === "live" ? (
          <PrimaryButton ref={action as Ref<HTMLButtonElement>} onClick={() => void ctl.stop()}>
            Stop streaming
          </PrimaryButton>
        ) : (
          // Holds the focus between the two buttons; the live region says what is going on.
          <span
            ref={action}
            className="status-spinner"
            role="progressbar"
            aria-label={phaseText(phase)}
            tabIndex={-1}
          />
        )}
      </div>
    </Section>
  );
}
