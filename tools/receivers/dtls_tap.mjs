// Watches (and for tests drops) the DTLS datagrams of one session at the
// ICE transport: --dtls-drop DIR:N drops the Nth DTLS datagram (first byte
// 20..63) in that direction, 1-based; records are counted by their
// (epoch, sequence number), and one seen before is a duplicate.

export function parseDrops(text) {
  const drops = { in: new Set(), out: new Set() };
  for (const part of (text || "").split(",").filter(Boolean)) {
    const m = part.match(/^(in|out):(\d+)$/);
    if (!m || Number(m[2]) < 1) throw new Error(`--dtls-drop: expected DIR:N (DIR in|out, N >= 1), got "${part}"`);
    drops[m[1]].add(Number(m[2]));
  }
  return drops;
}

const isDtls = (buf) => buf.length > 0 && buf[0] >= 20 && buf[0] <= 63;

export class DtlsTap {
  constructor(drops) {
    this.drops = drops;
    this.count = { in: 0, out: 0 };
    this.recordsIn = 0;
    this.duplicatesIn = 0;
    this.dropped = 0;
    this.seen = new Set();
  }

  // True when the datagram is to be dropped.
  pass(dir, buf) {
    if (!isDtls(buf)) return true;
    const n = ++this.count[dir];
    if (this.drops[dir].has(n)) {
      this.dropped += 1;
      return false;
    }
    if (dir === "in") this.records(buf);
    return true;
  }

  records(buf) {
    for (let at = 0; at + 13 <= buf.length;) {
      const epoch = buf.readUInt16BE(at + 3);
      const seq = buf.readUIntBE(at + 5, 6);
      const len = buf.readUInt16BE(at + 11);
      const key = `${epoch}:${seq}`;
      this.recordsIn += 1;
      if (this.seen.has(key)) this.duplicatesIn += 1;
      else this.seen.add(key);
      at += 13 + len;
    }
  }

  toJSON() {
    return { datagrams_in: this.count.in, records_in: this.recordsIn, duplicate_records_in: this.duplicatesIn,
      dropped: this.dropped };
  }
}
