import { useEffect, useState, useSyncExternalStore } from "react";
import { invoke, listen } from "../bridge";
import type { Api } from "../api";
import type { SessionController } from "../session/SessionController";
import { Divider, PrimaryButton, Section, cx } from "../widgets";
import { QUALITY_PRESETS, qualityIndex } from "./quality";
import { RoomBlock } from "./RoomBlock";
import { Slider } from "./Slider";
import { StreamController, isBusy, phaseDot, phaseText } from "./StreamController";
import { WarningBanner } from "./WarningBanner";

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

  return (
    <Section className="stream-panel">
      <RoomBlock room={room} email={sessionSnap.email} onRefresh={() => void ctl.room.refresh()} />
      <Divider />
      <div className="status-row">
        <span className={cx("status-dot", phaseDot(phase))} />
        <span className="status-text">{phaseText(phase)}</span>
      </div>
      <WarningBanner warnings={warnings} onDismiss={ctl.dismissWarning} />
      <div className="quality-row">
        <div className="quality-label">Quality</div>
        <Slider value={chosen} min={0} max={3} step={1} disabled={busy} onChange={ctl.setQualityValue} />
        <div className="quality-ticks">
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
          <PrimaryButton onClick={() => void ctl.start()}>Start streaming</PrimaryButton>
        ) : phase.state === "live" ? (
          <PrimaryButton onClick={() => void ctl.stop()}>Stop streaming</PrimaryButton>
        ) : (
          <span className="status-spinner" aria-label="Working" />
        )}
      </div>
    </Section>
  );
}
