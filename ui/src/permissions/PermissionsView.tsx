import { useScreenFocus } from "../a11y/focus";
import { SecondaryButton, Section, Heading, cx } from "../widgets";

interface RowProps {
  title: string;
  detail: string;
  granted: boolean;
  onGrant: () => void;
  onSettings: () => void;
}

export function PermissionRow({ title, detail, granted, onGrant, onSettings }: RowProps) {
  return (
    <div className="permissions-row">
      <span className={cx("permissions-dot", granted && "permissions-dot-granted")} aria-hidden="true" />
      <div className="permissions-text">
        <div className="permissions-title">{title}</div>
        <div className="permissions-detail">{detail}</div>
      </div>
      <div className="permissions-actions">
        {granted ? (
          <span className="permissions-granted">Granted</span>
        ) : (
          <>
            <SecondaryButton onClick={onGrant}>Grant</SecondaryButton>
            <SecondaryButton onClick={onSettings}>Settings</SecondaryButton>
          </>
        )}
      </div>
    </div>
  );
}

export function PermissionsView(props: {
  screenRecording: boolean;
  requestScreenRecording: () => void;
  openSettings: () => void;
}) {
  const screen = useScreenFocus<HTMLDivElement>();
  return (
    <div className="permissions-view" ref={screen}>
      <Section>
        <Heading>Permissions</Heading>
        <div className="permissions-hint">
          Trellicast needs the following access to capture your screen and stream it.
        </div>
        <PermissionRow
          title="Screen Recording"
          detail="Required to capture screen content."
          granted={props.screenRecording}
          onGrant={props.requestScreenRecording}
          onSettings={props.openSettings}
        />
      </Section>
    </div>
  );
}
