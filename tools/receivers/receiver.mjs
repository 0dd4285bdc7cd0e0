#!/usr/bin/env node
// A WHIP receiver on another WebRTC stack, shaped like the local ingest:
//   node tools/receivers/receiver.mjs --stack werift|libdatachannel [--port 0] [--host 127.0.0.1]
//        [--dtls-drop DIR:N[,DIR:N...]] [--dtls-role active|passive] [--loss PERCENT]
// Prints "whip-ingest listening on http://HOST:PORT/whip" when ready.
import { parseArgs } from "node:util";
import { parseDrops } from "./dtls_tap.mjs";
import { serve } from "./server.mjs";

const { values } = parseArgs({
  options: {
    stack: { type: "string", default: "werift" },
    host: { type: "string", default: "127.0.0.1" },
    port: { type: "string", default: "0" },
    "dtls-drop": { type: "string", default: "" },
    "dtls-role": { type: "string", default: "active" },
    loss: { type: "string", default: "0" },
    help: { type: "boolean", default: false },
  },
});
if (values.help) {
  console.log("usage: receiver.mjs --stack werift|libdatachannel [--host H] [--port N] " +
    "[--dtls-drop in|out:N[,...]] [--dtls-role active|passive] [--loss PERCENT] (werift only: DTLS options, loss)");
  process.exit(0);
}
if (!["active", "passive"].includes(values["dtls-role"])) {
  console.error("--dtls-role: active or passive");
  process.exit(2);
}
const opts = { dtlsDrops: parseDrops(values["dtls-drop"]), dtlsRole: values["dtls-role"], loss: Number(values.loss) };
const stacks = {
  werift: async () => (await import("./werift.mjs")).werift(opts),
  libdatachannel: async () => (await import("./libdatachannel.mjs")).libdatachannel(opts),
};
if (!stacks[values.stack]) {
  console.error(`--stack: one of ${Object.keys(stacks).join(", ")}`);
  process.exit(2);
}
let stack;
try {
  stack = await stacks[values.stack]();
} catch (e) {
  console.error(`receiver: ${e.message}`);
  process.exit(2);
}
serve({ host: values.host, port: Number(values.port), answer: stack.answer, close: stack.close });
