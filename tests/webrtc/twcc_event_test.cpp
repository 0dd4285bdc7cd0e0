// The transport-wide feedback event as rtpsession builds it.

#include "webrtc/twcc_event.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace trellicast {
namespace {

struct Pkt {
  std::optional<guint64> local_ns;
  guint64 remote_ns;
  guint size;
  bool lost;
};

// How the packets are held: rtpsession (1.22) builds a GValueArray.
enum class Holder { ValueArray, List };

// An "RTPTWCCPackets" structure with the fields rtpsession fills in.
GstStructure* event_structure(const std::vector<Pkt>& pkts, Holder holder = Holder::ValueArray) {
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = g_value_array_new(0);
  GValue list = G_VALUE_INIT;
  g_value_init(&list, GST_TYPE_LIST);
  guint seq = 0;
  for (const Pkt& p : pkts) {
    GstStructure* one = gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, ++seq, "remote-ts", G_TYPE_UINT64,
                                          p.remote_ns, "size", G_TYPE_UINT, p.size, "lost", G_TYPE_BOOLEAN,
                                          p.lost ? TRUE : FALSE, nullptr);
    if (p.local_ns) gst_structure_set(one, "local-ts", G_TYPE_UINT64, *p.local_ns, nullptr);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    gst_value_set_structure(&v, one);
    gst_structure_free(one);
    g_value_array_append(array, &v);
    gst_value_list_append_and_take_value(&list, &v);
  }
  if (holder == Holder::ValueArray) {
    gst_structure_set(s, "packets", g_value_array_get_type(), array, nullptr);
    g_value_unset(&list);
  } else {
    gst_structure_take_value(s, "packets", &list);
  }
  g_value_array_free(array);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return s;
}

TEST(TwccEvent, ReadsPacketsInOrderMarksLossAndSkipsUnplaceable) {
  gst_init(nullptr, nullptr);
  constexpr int64_t L = congestion::kLostArrival;
  constexpr guint64 kNone = GST_CLOCK_TIME_NONE;
  struct Case {
    const char* name;
    std::vector<Pkt> in;
    std::vector<congestion::PacketFeedback> want;
  } const cases[] = {
      {"received and lost",
       {{2'000'000, 9'000'000, 1200, false}, {2'500'000, kNone, 1100, true}, {3'000'000, 9'750'000, 900, false}},
       {{2000, 9000, 1200}, {2500, L, 1100}, {3000, 9750, 900}}},
      {"lost flag wins over a time", {{1'000'000, 5'000'000, 10, true}}, {{1000, L, 10}}},
      {"no arrival time means lost", {{1'000'000, kNone, 10, false}}, {{1000, L, 10}}},
      {"no send time: left out", {{std::nullopt, 9'000'000, 10, false}, {4'000'000, 9'000'000, 20, false}},
       {{4000, 9000, 20}}},
      {"empty", {}, {}},
  };
  for (const Holder holder : {Holder::ValueArray, Holder::List}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (holder == Holder::List ? " (list)" : " (value array)"));
      GstStructure* s = event_structure(c.in, holder);
      std::array<congestion::PacketFeedback, 8> out{};
      const size_t n = read_twcc_packets(s, out);
      gst_structure_free(s);
      ASSERT_EQ(n, c.want.size());
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].send_us, c.want[i].send_us) << i;
        EXPECT_EQ(out[i].arrival_us, c.want[i].arrival_us) << i;
        EXPECT_EQ(out[i].size_bytes, c.want[i].size_bytes) << i;
      }
    }
  }
}

TEST(TwccEvent, StopsAtTheRoomGivenAndIgnoresOtherEvents) {
  gst_init(nullptr, nullptr);
  GstStructure* s = event_structure({{1000, 1000, 1, false}, {2000, 2000, 2, false}});
  std::array<congestion::PacketFeedback, 1> out{};
  EXPECT_EQ(read_twcc_packets(s, out), 1u);
  EXPECT_EQ(out[0].size_bytes, 1u);
  GstEvent* twcc = gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);  // takes s
  EXPECT_TRUE(is_twcc_event(twcc));
  gst_event_unref(twcc);
  GstEvent* other = gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("GstForceKeyUnit"));
  EXPECT_FALSE(is_twcc_event(other));
  gst_event_unref(other);
  EXPECT_EQ(read_twcc_packets(nullptr, out), 0u);
}

}  // namespace
}  // namespace trellicast
