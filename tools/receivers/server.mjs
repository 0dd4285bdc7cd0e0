// The WHIP side shared by the receivers, shaped like the local ingest:
// POST /whip (offer in, 201 + Location + answer out), DELETE /whip/ID,
// GET /stats. A stack module supplies answer(offer, session).
import http from "node:http";
import { randomUUID } from "node:crypto";

export function serve({ host, port, path = "/whip", answer, close }) {
  const sessions = new Map();
  const order = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", async () => {
      try {
        if (req.method === "POST" && url.pathname === path) {
          const id = randomUUID().replace(/-/g, "").slice(0, 12);
          const sdp = await answer(body, id, (s) => { sessions.set(id, s); order.push(s); });
          res.writeHead(201, { "Content-Type": "application/sdp", Location: `${path}/${id}` });
          res.end(sdp);
        } else if (req.method === "DELETE" && url.pathname.startsWith(path + "/")) {
          const s = sessions.get(url.pathname.slice(path.length + 1));
          if (!s) { res.writeHead(404); res.end(); return; }
          sessions.delete(s.id);
          s.deleteReceived = true;
          await close(s);
          res.writeHead(200); res.end();
        } else if (req.method === "GET" && url.pathname === "/stats") {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ sessions: order.map((s) => s.toJSON()) }));
        } else {
          res.writeHead(404); res.end();
        }
      } catch (e) {
        console.error(`receiver: ${e.stack || e}`);
        res.writeHead(500); res.end(String(e.message || e));
      }
    });
  });
  server.listen(port, host, () => {
    console.log(`whip-ingest listening on http://${host}:${server.address().port}${path}`);
  });
  const stop = async () => {
    for (const s of order) await close(s);
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  return server;
}
