// The quality slider's keys and what the page's live regions say.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Announcer } from "../src/a11y/announcer";
import { LiveRegion } from "../src/a11y/LiveRegion";
import { QUALITY_PRESETS, qualityAt } from "../src/stream/quality";
import { sliderKeyValue } from "../src/stream/sliderMath";
import { warningNews } from "../src/stream/warningNews";

describe("quality slider keys", () => {
  // The panel's slider: 0–3, step 1; the preset each key leads to from the one shown.
  it.each([
    ["ArrowRight", "p1080", "p1296"],
    ["ArrowUp", "p1080", "p1296"],
    ["ArrowLeft", "p1080", "p540"],
    ["ArrowDown", "p1080", "p540"],
    ["ArrowRight", "p2160", "p2160"], // stays at the end
    ["ArrowLeft", "p540", "p540"],
    ["PageUp", "p540", "p1080"],
    ["PageDown", "p1296", "p1080"],
    ["PageDown", "p540", "p540"],
    ["Home", "p1296", "p540"],
    ["End", "p1080", "p2160"],
  ])("%s from %s → %s", (key, from, to) => {
    const index = QUALITY_PRESETS.findIndex((q) => q.preset === from);
    const next = sliderKeyValue(key, index, 0, 3, 1);
    expect(next).not.toBeNull();
    expect(qualityAt(next!)).toBe(to);
  });

  it.each(["Tab", "Enter", " ", "a", "Escape"])("leaves %j to the page", (key) =>
    expect(sliderKeyValue(key, 1, 0, 3, 1)).toBeNull(),
  );

  it("page keys move a tenth of a long range and land on steps", () => {
    expect(sliderKeyValue("PageUp", 0, 0, 100, 1)).toBe(10);
    expect(sliderKeyValue("PageDown", 95, 0, 100, 5)).toBe(85);
    expect(sliderKeyValue("ArrowRight", 0.2, 0, 1, 0)).toBeCloseTo(0.21);
  });
});

describe("live region", () => {
  const render = (a: Announcer) => renderToStaticMarkup(createElement(LiveRegion, { announcer: a }));

  it("is there, empty, before anything is said", () => {
    const html = render(new Announcer());
    expect(html).toContain('role="status"');
    expect(html).toContain('role="alert"');
    expect(html).not.toContain("<span");
  });

  it("says the latest message in its region", () => {
    const a = new Announcer();
    a.announce("Starting…");
    a.announce("Live");
    a.announce("Error: Join a room in Corvel first.", "assertive");
    const html = render(a);
    expect(html).toMatch(/role="status"[^>]*><span>Live<\/span>/);
    expect(html).toMatch(/role="alert"[^>]*><span>Error: Join a room in Corvel first.<\/span>/);
    expect(html).not.toContain("Starting");
  });

  it("says the same message again as a new announcement", () => {
    const a = new Announcer();
    let changes = 0;
    a.subscribe(() => changes++);
    a.announce("That code is wrong or has expired.", "assertive");
    const first = a.getSnapshot().assertive!;
    a.announce("That code is wrong or has expired.", "assertive");
    const second = a.getSnapshot().assertive!;
    expect(changes).toBe(2);
    expect(second.text).toBe(first.text);
    expect(second.seq).not.toBe(first.seq); // the region renders a new node for it
  });

  it("tells only warnings that are new or have a new message", () => {
    const loss = { id: "loss", category: "network", message: "High packet loss." };
    const slow = { id: "slow", category: "encoder", message: "Encoding can't keep up." };
    expect(warningNews([], [loss])).toBe("Warning, network: High packet loss.");
    expect(warningNews([loss], [loss])).toBe("");
    expect(warningNews([loss], [{ ...loss, message: "Heavy packet loss." }, slow])).toBe(
      "Warning, network: Heavy packet loss. Warning, encoder: Encoding can't keep up.",
    );
    expect(warningNews([loss, slow], [slow])).toBe(""); // a cleared one is no news
  });
});
