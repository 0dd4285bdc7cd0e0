// Which datagrams go out twice: DTLS handshake records only.

#include <gtest/gtest.h>

#include <vector>

#include "webrtc/handshake_copies.h"

namespace trellicast {
namespace {

// A DTLS record starts with its content type and then two version bytes, so type 20 or 22 counts
// only with 0xfe behind it: {22, 0x03, 0x03} is refused. {22, 0xfe} is refused too, although both
// of its bytes match.
TEST(HandshakeCopies, OnlyDtlsHandshakeAndChangeCipherSpecRecords) {
  struct Case {
    std::vector<uint8_t> head;
    bool copied;
    const char* what;
  } const cases[] = {
      {{22, 0xfe, 0xfd}, true, "handshake, DTLS 1.2"},
      {{22, 0xfe, 0xff}, true, "handshake, DTLS 1.0"},
      {{20, 0xfe, 0xfd}, true, "change cipher spec"},
      {{23, 0xfe, 0xfd}, false, "application data (a data channel)"},
      {{21, 0xfe, 0xfd}, false, "alert"},
      {{0x80, 96, 0x12}, false, "SRTP"},
      {{0x81, 201, 0}, false, "SRTCP"},
      {{22, 0x03, 0x03}, false, "TLS, not DTLS"},
      {{22, 0xfe}, false, "too short"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dtls_handshake(c.head.data(), c.head.size()), c.copied) << c.what;
}

}  // namespace
}  // namespace trellicast
