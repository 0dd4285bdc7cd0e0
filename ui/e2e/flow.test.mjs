// The built page in a real Chromium against the dev backend, with a fake engine bridge:
// terms → headset-code sign-in → permission gate → panel → Start → Live → warning → Stop → Idle.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";
import axe from "axe-core";
import { startDevBackend } from "../../tools/dev-backend/server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "..");
const outDir = process.env.TC_TEST_OUTPUT_DIR
  ? path.resolve(process.env.TC_TEST_OUTPUT_DIR)
  : path.join(uiDir, "test-results", "e2e");
const chromiumPath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

let backend;
let staticServer;
let context;
let page;
let profileDir;
const consoleLines = [];

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

function serveDir(root) {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      const rel = decodeURIComponent(new URL(req.url, "http://x").pathname);
      const file = path.join(root, rel === "/" ? "index.html" : rel);
      if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "Content-Type": MIME[path.extname(file)] ?? "application/octet-stream" });
      fs.createReadStream(file).pipe(res);
    });
    srv.listen(0, "127.0.0.1", () => resolve(srv));
  });
}

async function shot(name) {
  await page.screenshot({ path: path.join(outDir, name + ".png") });
}

// The designed tertiary text (white at 30 %) and primary button (#0C8CE9) fall short of AA
// contrast on purpose; every other colour-contrast finding counts.
function designedColour(el) {
  const style = getComputedStyle(el);
  if (style.color === "rgba(255, 255, 255, 0.3)") return true;
  const button = el.closest(".corvel-btn-primary");
  return !!button && getComputedStyle(button).backgroundColor === "rgb(12, 140, 233)";
}

// axe-core over the whole page as it stands: no serious or critical violation.
async function audit(screen) {
  // Colours measured halfway through a button's transition are neither the old nor the new.
  await page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition));
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axe.source });
  const found = await page.evaluate(async (designed) => {
    const isDesigned = new Function("return " + designed)();
    const { violations } = await window.axe.run(document, { resultTypes: ["violations"] });
    return violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        id: v.id,
        nodes: v.nodes
          .filter((n) => v.id !== "color-contrast" || !isDesigned(document.querySelector(n.target[0])))
          .map((n) => n.target.join(" ")),
      }))
      .filter((v) => v.nodes.length > 0);
  }, designedColour.toString());
  assert.deepEqual(found, [], `accessibility violations on the ${screen} screen`);
}

// The focused element, as "role name" ("body" when focus has fallen to the page).
async function focused() {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    const label = el.getAttribute("aria-labelledby");
    const name = el.getAttribute("aria-label") || (label ? document.getElementById(label).textContent : el.textContent);
    return `${el.getAttribute("role") || el.tagName.toLowerCase()} ${name.trim()}`;
  });
}

// fn's answer once it equals `want` (focus and announcements follow a render), else its last.
async function settled(fn, want, ms = 2000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await fn();
    if (got === want || Date.now() > end) return got;
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function expectFocus(want, message) {
  assert.equal(await settled(focused, want), want, message);
}

async function expectSaid(role, want) {
  assert.equal(await settled(() => said(role), want), want);
}

const said = (role) => page.locator(`.visually-hidden [role=${role}]`).textContent();

async function devLog() {
  const res = await fetch(backend.url + "/__dev/log");
  return res.json();
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  // The page is served from its own origin here, which the backend must allow.
  const dist = path.join(outDir, "dist");
  staticServer = await serveDir(dist);
  backend = await startDevBackend({
    port: 0,
    deviceCode: "ABC234",
    whipUrl: "http://127.0.0.1:9/whip",
    quiet: true,
    origins: [`http://127.0.0.1:${staticServer.address().port}`],
  });

  // The backend address is a build setting: build the page against this run's backend.
  process.env.VITE_BACKEND_URL = backend.url;
  process.env.VITE_BACKEND_ANON_KEY = backend.anonKey;
  await build({ root: uiDir, logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });

  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "tc-ui-e2e-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 680, height: 600 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  // The fake bridge checks every call against the catalog the engine registers from.
  const catalog = fs.readFileSync(path.join(uiDir, "..", "bridge", "catalog.json"), "utf8");
  await context.addInitScript({ content: `window.__TRELLICAST_CATALOG__ = ${catalog};` });
  await context.addInitScript({ path: path.join(here, "fakeBridge.js") });
  // The footer shows what the shell answers, whatever version the page's package carries.
  await context.addInitScript({ content: `window.__fake.version = "9.8.7-shell";` });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("console", (m) => consoleLines.push(m.text()));
  if (process.env.TC_E2E_CONSOLE) page.on("console", (m) => console.error("page:", m.type(), m.text()));
  page.on("pageerror", (e) => consoleLines.push("pageerror: " + e.message));
});

after(async () => {
  await context?.close();
  await new Promise((r) => (staticServer ? staticServer.close(r) : r()));
  await backend?.close();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

test("a new user reaches Live and back to Idle", async () => {
  const { port } = staticServer.address();
  await page.goto(`http://127.0.0.1:${port}/`);

  // Terms gate: Continue waits for the box.
  await page.getByText("Welcome.").waitFor();
  await page.locator(".root-version", { hasText: "v9.8.7-shell" }).waitFor();
  const cont = page.getByRole("button", { name: "Continue" });
  assert.equal(await cont.isDisabled(), true);
  assert.equal(await page.locator(".root-header-right button").count(), 0, "no Sign out before terms");
  await expectFocus("button Read the Terms of Service ↗", "a new screen focuses its first control");
  await shot("01-terms");
  await audit("terms");
  await page.locator(".tos-checkbox input").check();
  await cont.click();

  // Sign in with the headset code, typed loosely.
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  await expectFocus("input Headset code");
  const signIn = page.getByRole("button", { name: "Sign in" });
  await page.locator(".corvel-input").fill("abc-23");
  assert.equal(await signIn.isDisabled(), true);
  await page.locator(".corvel-input").fill("abc-234");
  await shot("02-signin");
  await audit("sign-in");
  await signIn.click();

  // Signed in, permission not granted yet: the gate.
  await page.getByRole("heading", { name: "Permissions" }).waitFor();
  await page.locator(".root-user", { hasText: "Dev User" }).waitFor();
  await page.getByRole("button", { name: "Sign out" }).waitFor();
  await shot("03-permissions");
  await audit("permissions");
  const redeems = (await devLog()).redeems;
  assert.deepEqual(redeems.at(-1), { code: "ABC234" });

  // Grant: the OS answers later, the 0.5 s re-check notices.
  await page.getByRole("button", { name: "Grant" }).click();
  await page.locator(".room-title", { hasText: "Corvel Lounge" }).waitFor({ timeout: 5000 });
  await page.locator(".status-text", { hasText: "Idle" }).waitFor();
  assert.equal(await page.locator(".room-meta").first().textContent(), "· 3 / 8 people");
  await shot("04-panel");
  await audit("panel");

  // Start → Live; Stop takes the focus Start had, and the change is announced.
  assert.equal(await said("status"), "", "the live region is there before anything is said");
  await page.evaluate(() => (window.__fake.startDelayMs = 1500));
  await page.getByRole("button", { name: "Start streaming" }).click();
  await page.locator(".status-text", { hasText: "Starting…" }).waitFor();
  await expectFocus("progressbar Starting…", "the spinner holds the focus Start had");
  await expectSaid("status", "Starting…");
  await audit("starting panel");
  await page.locator(".status-text", { hasText: "Live" }).waitFor({ timeout: 5000 });
  await expectFocus("button Stop streaming");
  await expectSaid("status", "Live");
  // A running stream keeps its preset: keys do nothing to the disabled slider.
  const slider = page.getByRole("slider", { name: "Quality" });
  assert.equal(await slider.getAttribute("aria-valuetext"), "Standard");
  await slider.focus();
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("Home");
  assert.equal(await slider.getAttribute("aria-valuenow"), "1");
  const calls = await page.evaluate(() => window.__fake.calls);
  const start = calls.find((c) => c.name === "start_stream");
  assert.ok(start, "start_stream invoked");
  assert.equal(start.args.args.whip_url, "http://127.0.0.1:9/whip");
  assert.equal(start.args.args.quality, "p1080");
  assert.ok(start.args.args.access_token.split(".").length === 3, "access token handed to the engine");
  const trayStates = calls.filter((c) => c.name === "set_tray_streaming").map((c) => c.args.state);
  assert.deepEqual(trayStates.slice(-3), ["idle", "starting", "live"]);
  assert.equal(await page.locator(".slider").getAttribute("aria-disabled"), "true");
  await shot("05-live");

  // Warnings from the engine show in the banner, in arrival order.
  await page.evaluate(() => {
    window.__fake.emit("stream://warning", {
      id: "network-loss",
      category: "network",
      message: "High packet loss on your network. Try lowering quality.",
    });
    window.__fake.emit("stream://warning", {
      id: "encoder-slow",
      category: "encoder",
      message: "Encoding can't keep up with 60 fps.",
    });
  });
  await page.locator(".warning-item").nth(1).waitFor();
  assert.deepEqual(await page.locator(".warning-category").allTextContents(), ["network", "encoder"]);
  await shot("06-warning");
  await audit("live panel");
  await page.locator(".visually-hidden [role=status]", { hasText: "Warning, encoder: Encoding can't keep up with 60 fps." }).waitFor();
  // Dismissed from the keyboard: focus goes to the next warning, then past the banner.
  await page.locator(".warning-dismiss").first().focus();
  await page.keyboard.press("Enter");
  assert.deepEqual(await page.locator(".warning-category").allTextContents(), ["encoder"]);
  await expectFocus("button Dismiss warning");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator(".warning-item").count(), 0);
  await expectFocus("slider Quality");
  await page.evaluate(() =>
    window.__fake.emit("stream://warning", { id: "encoder-slow", category: "encoder", message: "Still slow." }),
  );
  await page.locator(".warning-item").waitFor();

  // Stop → Idle, and the slot is released.
  await page.getByRole("button", { name: "Stop streaming" }).click();
  await page.locator(".status-text", { hasText: "Idle" }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator(".warning-item").count(), 0);
  await expectFocus("button Start streaming");
  await shot("07-idle");
  await audit("stopped panel");
  const log = await devLog();
  const claim = log.claims.at(-1);
  assert.deepEqual(claim, { room: "DEMO42", source: "desktop" });
  let release;
  for (let i = 0; i < 50 && !release; i++) {
    release = (await devLog()).releases.at(-1);
    if (!release) await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(release.room, "DEMO42");
  assert.equal(release.reason, "owner_release");
  assert.match(release.inputId, /^in_/);

  assert.ok(consoleLines.some((l) => l.startsWith("[Trellicast] claimed input")), "prefixed console log");

  // The session went through the engine's key-value store.
  const kvKeys = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "kv_set").map((c) => c.args.key));
  assert.ok(kvKeys.includes("sb-127-auth-token"), `session stored through kv_set (${kvKeys})`);

  // Sign out: the panel goes (stopping the engine) and the sign-in view returns.
  const stopsBefore = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "stop_stream").length);
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  await expectFocus("input Headset code");
  const stopsAfter = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "stop_stream").length);
  assert.equal(stopsAfter, stopsBefore + 1, "removing the panel stops the stream");
  assert.equal(await page.locator(".root-header-right button").count(), 0);

  // E-mail way in: an unknown address is refused on the spot; the account's address gets a code.
  await page.getByRole("button", { name: "Use email instead" }).click();
  const sendCode = page.getByRole("button", { name: "Send code" });
  await page.locator(".corvel-input").fill("nobody@example");
  assert.equal(await sendCode.isDisabled(), true);
  await page.locator(".corvel-input").fill("nobody@example.com");
  await sendCode.click();
  await page
    .locator(".auth-error", { hasText: "No Corvel account uses this email. Sign in with the email you use in the headset." })
    .waitFor();
  await expectSaid("alert", "No Corvel account uses this email. Sign in with the email you use in the headset.");
  await shot("08-email-error");
  await audit("e-mail error");
  await page.locator(".corvel-input").fill("dev@corvel.app");
  await sendCode.click();
  await page.getByText("Enter the 6-digit code we sent to dev@corvel.app.").waitFor();
  const code = backend.state.otps["dev@corvel.app"];
  await page.locator(".corvel-input").fill(code);
  await shot("09-email-code");
  await audit("e-mail code");
  await page.getByRole("button", { name: "Verify" }).click();
  // Permission is granted by now, so the panel follows at once.
  await page.locator(".status-text", { hasText: "Idle" }).waitFor({ timeout: 5000 });

  assert.deepEqual(consoleLines.filter((l) => l.startsWith("pageerror")), [], "no uncaught errors in the page");
  const misfits = await page.evaluate(() =>
    window.__fake.calls.map((c) => window.__fake.callProblem(c.name, c.args)).filter((p) => p),
  );
  assert.deepEqual(misfits, [], "every bridge call fits the catalog");
});

test("without the shell's version the footer stays hidden", async () => {
  await context.addInitScript({ content: `window.__fake.version = null;` });
  await page.reload();
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.name === "app:version"));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.locator(".root-version").count(), 0);
});
