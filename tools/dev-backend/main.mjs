#!/usr/bin/env node
// trellicast-dev-backend [--port 54321] [--whip-url URL] [--email ADDR] [--device-code CODE]
//                        [--room CODE | --no-room] [--token-ttl SECONDS]
import { parseArgs } from "node:util";
import { startDevBackend } from "./server.mjs";

const { values } = parseArgs({
  options: {
    port: { type: "string", default: process.env.DEV_BACKEND_PORT ?? "54321" },
    "whip-url": { type: "string", default: process.env.TRELLICAST_WHIP_URL },
    email: { type: "string", default: process.env.DEV_BACKEND_EMAIL },
    "device-code": { type: "string", default: process.env.DEV_BACKEND_DEVICE_CODE },
    room: { type: "string", default: process.env.DEV_BACKEND_ROOM },
    "no-room": { type: "boolean", default: false },
    "token-ttl": { type: "string" },
    help: { type: "boolean", short: "h", default: false },
  },
});

if (values.help) {
  console.log(`Usage: node main.mjs [options]
  --port N            listen on 127.0.0.1:N (default 54321; 0 picks a free port)
  --whip-url URL      WHIP URL handed out by /streams/claim (default http://127.0.0.1:8889/whip)
  --email ADDR        the one account (default dev@corvel.app)
  --device-code CODE  the headset code (default: random, printed at start)
  --room CODE         the room the headset is in (default DEMO42); --no-room for none
  --token-ttl S       access-token lifetime in seconds (default 3600)`);
  process.exit(0);
}

const opts = { port: Number(values.port) };
if (values["whip-url"]) opts.whipUrl = values["whip-url"];
if (values.email) opts.email = values.email;
if (values["device-code"]) opts.deviceCode = values["device-code"];
if (values.room) opts.room = values.room;
if (values["no-room"]) opts.room = null;
if (values["token-ttl"]) opts.tokenTtl = Number(values["token-ttl"]);

const backend = await startDevBackend(opts);
const code = backend.state.deviceCode;
console.log(`[dev-backend] listening on ${backend.url}`);
console.log(`[dev-backend] account ${backend.email}; headset room ${backend.state.room ?? "(none)"}; WHIP ${backend.state.whipUrl}`);
console.log("");
console.log("    ┌──────────────────────────────────────┐");
console.log(`    │  Headset code:  ${code.slice(0, 3)} ${code.slice(3)}              │`);
console.log("    └──────────────────────────────────────┘");
console.log("");

for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, async () => {
    await backend.close();
    process.exit(0);
  });
}
