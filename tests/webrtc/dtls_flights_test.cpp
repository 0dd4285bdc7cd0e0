// Reading DTLS record and handshake headers, and gathering our handshake
// flights into one datagram each, over bytes laid out as OpenSSL writes them
// with GStreamer 1.22's 256-byte MTU (one record per write).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "webrtc/dtls_flights.h"
#include "webrtc/dtls_records.h"

namespace trellicast {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, highest first, which is network order: put(b, 390, 3) adds 00 01
// 86. Higher bits are dropped without notice, so n must be wide enough for the value.
void put(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Lays out the 13-byte DTLS record header and then the body. The length field is taken from the
// body, so a record built here always agrees with itself; a test that wants a wrong length has to
// cut or extend the bytes afterwards.
Bytes record(uint8_t type, uint16_t epoch, uint64_t seq, const Bytes& body, uint16_t version = 0xfefd) {
  Bytes r;
  put(r, type, 1);
  put(r, version, 2);
  put(r, epoch, 2);
  put(r, seq, 6);
  put(r, body.size(), 2);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// One fragment of a handshake message of `length` bytes.
Bytes handshake(uint8_t msg_type, uint32_t length, uint16_t msg_seq, uint32_t offset, uint32_t frag_len) {
  // The 12-byte handshake header carries both the whole message's length and this fragment's
  // share. Nothing checks that offset plus frag_len stays within length, and the refusal cases use
  // that to build a fragment that overruns.
  Bytes h;
  put(h, msg_type, 1);
  put(h, length, 3);
  put(h, msg_seq, 2);
  put(h, offset, 3);
  put(h, frag_len, 3);
  // Body bytes count on from the fragment's offset (modulo 256), so the second fragment continues
  // where the first stopped and a swapped or repeated fragment shows in a byte comparison.
  for (uint32_t i = 0; i < frag_len; ++i) h.push_back(static_cast<uint8_t>(offset + i));
  return h;
}

// An epoch 0 handshake record takes 25 bytes on top of the fragment: 13 for the record header and
// 12 for the handshake header. A 218-byte fragment thus makes a 243-byte write, which fits the
// 256-byte MTU.
Bytes hs_record(uint64_t seq, uint8_t msg_type, uint32_t length, uint16_t msg_seq, uint32_t offset,
                uint32_t frag_len) {
  return record(kDtlsHandshake, 0, seq, handshake(msg_type, length, msg_seq, offset, frag_len));
}

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An ECDSA server flight as it leaves dtlsenc: ServerHello, the Certificate
// in two fragments, ServerKeyExchange, CertificateRequest, ServerHelloDone.
std::vector<Bytes> ecdsa_server_flight(uint64_t first_seq) {
  // The six records come to 792 bytes: 642 of message data and 6 * 25 of headers. Only the record
  // sequence numbers follow first_seq; the message numbers stay 1 to 5, which is how a
  // retransmission looks on the wire.
  return {hs_record(first_seq, 2, 74, 1, 0, 74),         hs_record(first_seq + 1, 11, 390, 2, 0, 218),
          hs_record(first_seq + 2, 11, 390, 2, 218, 172), hs_record(first_seq + 3, 12, 148, 3, 0, 148),
          hs_record(first_seq + 4, 13, 30, 4, 0, 30),     hs_record(first_seq + 5, 14, 0, 5, 0, 0)};
}

TEST(DtlsHandshakeFlights, ReadsRecordAndHandshakeHeaders) {
  // The sequence number has six different bytes, so one read in the wrong order or dropped changes
  // the value.
  const Bytes d = join({record(kDtlsHandshake, 0, 0x010203040506ull, handshake(11, 390, 2, 218, 20)),
                        record(kDtlsChangeCipherSpec, 0, 7, {1}),
                        record(kDtlsHandshake, 1, 0, Bytes(40, 0xab))});
  auto recs = parse_dtls_records(d);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 3u);
  const DtlsRecord& cert = (*recs)[0];
  EXPECT_EQ(cert.content_type, kDtlsHandshake);
  EXPECT_EQ(cert.version, 0xfefd);
  EXPECT_EQ(cert.epoch, 0);
  EXPECT_EQ(cert.sequence, 0x010203040506ull);
  // The record length leaves out its own 13-byte header: 12 bytes of handshake header plus the
  // 20-byte fragment.
  EXPECT_EQ(cert.length, 32);
  ASSERT_EQ(cert.messages.size(), 1u);
  EXPECT_EQ(cert.messages[0].msg_type, 11);
  EXPECT_EQ(cert.messages[0].length, 390u);
  EXPECT_EQ(cert.messages[0].message_seq, 2);
  EXPECT_EQ(cert.messages[0].fragment_offset, 218u);
  EXPECT_EQ(cert.messages[0].fragment_length, 20u);
  // The fragment ends at 218 + 20 = 238, short of the message's 390 bytes.
  EXPECT_FALSE(cert.messages[0].last_fragment());
  EXPECT_EQ((*recs)[1].content_type, kDtlsChangeCipherSpec);
  EXPECT_EQ((*recs)[1].sequence, 7u);
  // Epoch 1 is encrypted: no handshake header is read from it.
  EXPECT_EQ((*recs)[2].epoch, 1);
  EXPECT_TRUE((*recs)[2].messages.empty());
}

TEST(DtlsHandshakeFlights, WhatDoesNotReadAsDtlsIsRefused) {
  const Bytes hello = hs_record(0, 1, 100, 0, 0, 100);
  Bytes truncated(hello.begin(), hello.end() - 1);
  // One byte fewer than the 13-byte record header, so even the length field is incomplete.
  Bytes short_header(hello.begin(), hello.begin() + 12);
  Bytes trailing = hello;
  trailing.push_back(22);
  struct Case {
    Bytes bytes;
    const char* what;
  } const cases[] = {
      {{}, "empty"},
      {truncated, "record longer than the datagram"},
      {short_header, "short record header"},
      {trailing, "a stray byte after the record"},
      {record(kDtlsHandshake, 0, 0, handshake(1, 100, 0, 0, 100), 0x0303), "TLS 1.2, not DTLS"},
      {record(0x80, 0, 0, {1, 2, 3}), "not a DTLS content type (SRTP's first byte)"},
      {record(kDtlsHandshake, 0, 0, handshake(2, 50, 0, 40, 20)), "fragment past the message's end"},
      {record(kDtlsHandshake, 0, 0, Bytes{2, 0, 0, 50}), "short handshake header"},
  };
  // One bad record refuses the whole datagram: in the trailing-byte case the first record is well
  // formed, yet nothing is returned. The overrunning fragment ends at 40 + 20 = 60 in a message of
  // 50 bytes.
  for (const Case& c : cases) EXPECT_FALSE(parse_dtls_records(c.bytes)) << c.what;
}

TEST(DtlsHandshakeFlights, EachFlightLeavesAsOneDatagram) {
  struct Case {
    const char* what;
    std::vector<Bytes> writes;  // as dtlsenc pushes them
    size_t held_until;          // index of the write that releases them all
  } const cases[] = {
      {"client hello", {hs_record(0, 1, 120, 0, 0, 120)}, 0},
      {"client hello in two fragments", {hs_record(0, 1, 300, 0, 0, 230), hs_record(1, 1, 300, 0, 230, 70)}, 1},
      {"hello verify request", {hs_record(0, 3, 35, 0, 0, 35)}, 0},
      {"server flight", ecdsa_server_flight(1), 5},
      // OpenSSL sends a flight again message by message: the same applies.
      {"retransmitted server flight", ecdsa_server_flight(9), 5},
      {"change cipher spec and the Finished",
       {record(kDtlsChangeCipherSpec, 0, 7, {1}), record(kDtlsHandshake, 1, 0, Bytes(40, 0xab))}, 1},
      {"session ticket, change cipher spec, Finished",
       {hs_record(6, 4, 170, 6, 0, 170), record(kDtlsChangeCipherSpec, 0, 7, {1}),
        record(kDtlsHandshake, 1, 0, Bytes(40, 0xab))},
       2},
      {"client flight with its certificate",
       {hs_record(2, 11, 390, 1, 0, 218), hs_record(3, 11, 390, 1, 218, 172), hs_record(4, 16, 66, 2, 0, 66),
        hs_record(5, 15, 74, 3, 0, 74), record(kDtlsChangeCipherSpec, 0, 6, {1}),
        record(kDtlsHandshake, 1, 0, Bytes(40, 0xab))},
       5},
  };
  for (const Case& c : cases) {
    // Each case gets its own coalescer, so bytes held in one cannot turn up in the next.
    DtlsFlightCoalescer coalescer;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      auto out = coalescer.push(c.writes[i]);
      // A held_until of 0 means the first write already ends the flight and must come straight
      // back; with 5, writes 0 to 4 return nothing and write 5 returns all six.
      if (i < c.held_until) {
        EXPECT_TRUE(out.empty()) << c.what << ": write " << i << " went out before the flight ended";
        continue;
      }
      ASSERT_EQ(out.size(), 1u) << c.what;
      EXPECT_EQ(out[0], join(c.writes)) << c.what << ": the flight's records, once each, in order";
      EXPECT_LE(out[0].size(), DtlsFlightCoalescer::kMaxDatagram) << c.what;
      EXPECT_EQ(coalescer.held_bytes(), 0u) << c.what;
    }
  }
}

TEST(DtlsHandshakeFlights, AlertsAndUnreadableBytesAreNotHeld) {
  const Bytes ccs = record(kDtlsChangeCipherSpec, 0, 7, {1});
  const Bytes alert = record(kDtlsAlert, 0, 8, {2, 40});
  const Bytes junk = {0x80, 0x60, 0, 1, 2, 3};
  {
    DtlsFlightCoalescer c;
    EXPECT_TRUE(c.push(ccs).empty());
    // The alert takes the held record along in the same datagram, ahead of it, so the order of the
    // writes is kept.
    auto out = c.push(alert);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], join({ccs, alert}));
  }
  {
    DtlsFlightCoalescer c;
    EXPECT_TRUE(c.push(ccs).empty());
    // Unreadable bytes cannot be joined to DTLS records, so they leave unchanged in a datagram of
    // their own, after the held record.
    auto out = c.push(junk);
    ASSERT_EQ(out.size(), 2u) << "what was held goes first, on its own";
    EXPECT_EQ(out[0], ccs);
    EXPECT_EQ(out[1], junk);
    EXPECT_EQ(c.held_bytes(), 0u);
  }
}

// An RSA-2048 server flight is too large for one datagram under a 1200-byte
// path MTU: it is cut at record boundaries, no datagram above the bound.
TEST(DtlsHandshakeFlights, HeldBytesStayUnderTheBound) {
  std::vector<Bytes> writes = {hs_record(1, 2, 74, 1, 0, 74)};
  // The 900-byte Certificate becomes five fragments, at offsets 0, 218, 436, 654 and 872; the last
  // holds the remaining 28 bytes. Taking the sequence number from writes.size() + 1 keeps the
  // records numbered 1, 2, 3 and on.
  for (uint32_t off = 0; off < 900; off += 218)
    writes.push_back(hs_record(writes.size() + 1, 11, 900, 2, off, off + 218 <= 900 ? 218 : 900 - off));
  writes.push_back(hs_record(writes.size() + 1, 12, 264, 3, 0, 218));
  writes.push_back(hs_record(writes.size() + 1, 12, 264, 3, 218, 46));
  writes.push_back(hs_record(writes.size() + 1, 13, 30, 4, 0, 30));
  writes.push_back(hs_record(writes.size() + 1, 14, 0, 5, 0, 0));
  DtlsFlightCoalescer c;
  std::vector<Bytes> sent;
  for (const Bytes& w : writes)
    for (Bytes& d : c.push(w)) sent.push_back(std::move(d));
  // The ten records total 1518 bytes, too many for one 1200-byte datagram but not for two.
  ASSERT_EQ(sent.size(), 2u);
  for (const Bytes& d : sent) EXPECT_LE(d.size(), DtlsFlightCoalescer::kMaxDatagram);
  // Joining the datagrams again must give the writes byte for byte, so no record was lost,
  // repeated or moved by the cut.
  EXPECT_EQ(join(sent), join(writes));
}

}  // namespace
}  // namespace trellicast
