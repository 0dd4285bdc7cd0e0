import { useId, useState, useSyncExternalStore, type KeyboardEvent, type ReactElement } from "react";
import { announce } from "../a11y/announcer";
import { EMAIL_PLACEHOLDER } from "../config";
import { Heading, PrimaryButton, SecondaryButton, Section } from "../widgets";
import { deviceCodeReady, emailCodeReady, emailReady, normalizeDeviceCode } from "./deviceCode";
import type { SessionController } from "./SessionController";

type Step = "enterDeviceCode" | "enterEmail" | "enterCode";

export function SignInView({ session }: { session: SessionController }) {
  const { lastError } = useSyncExternalStore(session.subscribe, session.getSnapshot);
  const [step, setStep] = useState<Step>("enterDeviceCode");
  const [deviceCode, setDeviceCode] = useState("");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const hintId = useId();
  const errorId = useId();

  const run = async (op: () => Promise<void>) => {
    setBusy(true);
    try {
      await op();
    } finally {
      setBusy(false);
    }
    // Said after every failed attempt, the same message again included.
    const error = session.getSnapshot().lastError;
    if (error) announce(error, "assertive");
  };
  // The fields are named here, not by their placeholders; the hint and the error describe them.
  const field = (label: string) => ({
    "aria-label": label,
    "aria-describedby": lastError ? `${hintId} ${errorId}` : hintId,
    "aria-invalid": lastError ? true : undefined,
  });

  const signIn = () => {
    if (!deviceCodeReady(deviceCode, busy)) return;
    void run(() => session.redeemDeviceCode(normalizeDeviceCode(deviceCode)));
  };
  const sendCode = () => {
    if (!emailReady(email, busy)) return;
    void run(async () => {
      if (await session.sendOTP(email)) setStep("enterCode");
    });
  };
  const verify = () => {
    if (!emailCodeReady(code, busy)) return;
    void run(() => session.verifyOTP(email, code));
  };
  const onEnter = (action: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") action();
  };

  let hint: string;
  let input: ReactElement;
  let secondary: ReactElement;
  let primary: ReactElement;
  if (step === "enterDeviceCode") {
    hint =
      "In the headset, open the main menu → Settings → Account → Link another device, and type the code here.";
    input = (
      <input
        key="device"
        className="corvel-input"
        {...field("Headset code")}
        placeholder="ABC 234"
        value={deviceCode}
        autoFocus
        autoCorrect="off"
        autoCapitalize="characters"
        spellCheck={false}
        onChange={(e) => setDeviceCode(e.target.value)}
        onKeyDown={onEnter(signIn)}
      />
    );
    secondary = <SecondaryButton onClick={() => setStep("enterEmail")}>Use email instead</SecondaryButton>;
    primary = (
      <PrimaryButton disabled={!deviceCodeReady(deviceCode, busy)} onClick={signIn}>
        {busy ? "Signing in…" : "Sign in"}
      </PrimaryButton>
    );
  } else if (step === "enterEmail") {
    hint = "Enter the email you added to your Corvel account and we'll send a 6-digit code.";
    input = (
      <input
        key="email"
        className="corvel-input"
        {...field("Email")}
        type="email"
        placeholder={EMAIL_PLACEHOLDER}
        value={email}
        autoFocus
        autoCorrect="off"
        spellCheck={false}
        onChange={(e) => setEmail(e.target.value)}
        onKeyDown={onEnter(sendCode)}
      />
    );
    secondary = (
      <SecondaryButton onClick={() => setStep("enterDeviceCode")}>Use a headset code</SecondaryButton>
    );
    primary = (
      <PrimaryButton disabled={!emailReady(email, busy)} onClick={sendCode}>
        {busy ? "Sending…" : "Send code"}
      </PrimaryButton>
    );
  } else {
    hint = "Enter the 6-digit code we sent to " + email + ".";
    input = (
      <input
        key="code"
        className="corvel-input"
        {...field("Code from the email")}
        placeholder="123456"
        inputMode="numeric"
        autoComplete="one-time-code"
        value={code}
        autoFocus
        onChange={(e) => setCode(e.target.value)}
        onKeyDown={onEnter(verify)}
      />
    );
    secondary = (
      <SecondaryButton
        onClick={() => {
          setCode("");
          setStep("enterEmail");
        }}
      >
        Use a different email
      </SecondaryButton>
    );
    primary = (
      <PrimaryButton disabled={!emailCodeReady(code, busy)} onClick={verify}>
        {busy ? "Verifying…" : "Verify"}
      </PrimaryButton>
    );
  }

  return (
    <Section>
      <Heading>Sign in</Heading>
      <div className="auth-hint" id={hintId}>
        {hint}
      </div>
      {input}
      <div className="auth-row">
        {secondary}
        <div className="auth-spacer" />
        {primary}
      </div>
      {lastError ? (
        <div className="auth-error" id={errorId}>
          {lastError}
        </div>
      ) : null}
    </Section>
  );
}
