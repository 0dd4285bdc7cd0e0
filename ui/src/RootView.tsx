import { useEffect, useState, useSyncExternalStore } from "react";
import { announcer } from "./a11y/announcer";
import { LiveRegion } from "./a11y/LiveRegion";
import type { Api } from "./api";
import { invoke } from "./bridge";
import logoUrl from "./assets/corvel-logo.png";
import { PermissionMonitor } from "./permissions/PermissionMonitor";
import { PermissionsView } from "./permissions/PermissionsView";
import type { SessionController } from "./session/SessionController";
import { SignInView } from "./session/SignInView";
import { StreamPanel } from "./stream/StreamPanel";
import { useTermsGate } from "./terms/termsGate";
import { TermsView } from "./terms/TermsView";
import { SecondaryButton } from "./widgets";
import { scheduleUpdateCheck } from "./update/check";

export function RootView({ session, api }: { session: SessionController; api: Api }) {
  const { state, displayName } = useSyncExternalStore(session.subscribe, session.getSnapshot);
  const { accepted, accept } = useTermsGate();
  const [monitor] = useState(() => new PermissionMonitor(invoke));
  const perm = useSyncExternalStore(monitor.subscribe, monitor.getSnapshot);
  const [version, setVersion] = useState("");

  useEffect(() => {
    monitor.start();
    return () => monitor.dispose();
  }, [monitor]);

  useEffect(() => {
    let live = true;
    // The build's one version comes from the shell; without an answer the footer stays hidden.
    invoke<string>("app:version").then(
      (v) => live && typeof v === "string" && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  // Once per launch, a few seconds after the root is shown; cancelled on unmount.
  useEffect(() => scheduleUpdateCheck(), []);

  const signedIn = state === "signedIn";
  const showUser = accepted === true && signedIn;

  return (
    <div className="root-view">
      <header className="root-header">
        <h1 className="root-brand">
          <img className="root-logo" src={logoUrl} alt="Corvel" />
          <span className="root-divider" aria-hidden="true">
            |
          </span>
          <span className="root-product">Stream</span>
        </h1>
        <div className="root-header-right">
          {showUser && displayName ? <span className="root-user">{displayName}</span> : null}
          {showUser ? <SecondaryButton onClick={() => void session.signOut()}>Sign out</SecondaryButton> : null}
        </div>
      </header>
      <main className="root-content">
        {accepted === null || state === "loading" ? (
          <div className="root-loading">
            <div className="root-spinner" />
          </div>
        ) : null}
        {accepted === false ? <TermsView onAccept={accept} /> : null}
        {accepted === true && state === "signedOut" ? <SignInView session={session} /> : null}
        {accepted === true && signedIn && perm.loaded && !perm.screenRecording ? (
          <PermissionsView
            screenRecording={perm.screenRecording}
            requestScreenRecording={() => void monitor.requestScreenRecording()}
            openSettings={() => void monitor.openSettings()}
          />
        ) : null}
        {accepted === true && signedIn && perm.loaded && perm.screenRecording ? (
          <StreamPanel session={session} api={api} />
        ) : null}
      </main>
      {version ? <footer className="root-version">v{version}</footer> : null}
      <LiveRegion announcer={announcer} />
    </div>
  );
}
