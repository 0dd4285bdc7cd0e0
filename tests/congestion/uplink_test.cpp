// The upload warning's source: a trace of periods (what the encoder is asked
// for, or the receiver's loss at a fixed rate) through the decision and the
// health monitor's latch, raise and clear out.

#include "congestion/uplink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/health.h"

namespace trellicast {
namespace {

using congestion::UplinkPeriod;

// "raise", "clear" or "" per period, for the upload warning only.
std::vector<std::string> run(const std::vector<UplinkPeriod>& trace, const Preset& preset) {
  QualityLatches latches;
  std::vector<std::string> out;
  for (const UplinkPeriod& p : trace) {
    QualitySample s{60, 60, congestion::uplink_short(p, preset), 17.0, 21.0};
    std::string what;
    for (const QualityEvent& e : evaluate_quality_tick(s, latches)) {
      if (const auto* w = std::get_if<WarningEvent>(&e)) {
        EXPECT_EQ(w->id, "upload-backpressure");
        EXPECT_EQ(w->category, "upload");
        EXPECT_EQ(w->message, "Your network upload can't keep up with the stream. Try lowering quality.");
        what = "raise";
      } else {
        EXPECT_EQ(std::get<QualityClear>(e).id, "upload-backpressure");
        what = "clear";
      }
    }
    out.push_back(what);
  }
  return out;
}

UplinkPeriod at(uint32_t kbps, uint32_t fps = 60) { return {.video_kbps = kbps, .video_fps = fps}; }
UplinkPeriod lost(std::optional<double> loss) { return {.video_kbps = 8000, .video_fps = 60, .reported_loss = loss}; }

TEST(Uplink, AdaptingTheTargetHeldUnderTheCapRaisesAndItsRecoveryClears) {
  const Preset& p1080 = *find_preset("p1080");
  // Under a 3 Mbit/s cap, then lifted: the target climbs back over 40 % of
  // 8000 (3200) and stays there three periods.
  const std::vector<UplinkPeriod> trace = {at(8000), at(7773), at(2862), at(1712), at(1795), at(2024),
                                           at(2900), at(3200), at(3500), at(3100), at(3300), at(3700),
                                           at(4200), at(8000)};
  EXPECT_EQ(run(trace, p1080), (std::vector<std::string>{"", "", "raise", "", "", "", "", "", "", "", "", "",
                                                         "clear", ""}));
}

TEST(Uplink, AdaptingTheFrameRateFloorIsShortAndAClearLinkNeverIs) {
  const Preset& p540 = *find_preset("p540");
  // p540: 40 % of 2500 is 1000 kbit/s; 30 fps is the frame-rate floor engaged.
  EXPECT_EQ(run({at(2500), at(1000), at(2500, 30), at(2500), at(2500), at(2500)}, p540),
            (std::vector<std::string>{"", "", "raise", "", "", "clear"}));
  EXPECT_EQ(run({at(2500), at(2400), at(1800), at(1001), at(2500)}, p540),
            (std::vector<std::string>(5, "")));
  // Nothing known yet (no plan): nothing judged.
  EXPECT_FALSE(congestion::uplink_short({}, p540));
}

TEST(Uplink, AtAFixedRateHeavyReportedLossRaisesAndAPathOfItsOwnLossDoesNot) {
  const Preset& p1080 = *find_preset("p1080");
  EXPECT_EQ(run({lost(std::nullopt), lost(0.02), lost(0.62), lost(0.55), lost(0.0), lost(std::nullopt),
                 lost(0.03), lost(0.0)},
                p1080),
            (std::vector<std::string>{"", "", "raise", "", "", "", "clear", ""}));
  EXPECT_EQ(run({lost(0.1), lost(0.05), lost(0.02)}, p1080), (std::vector<std::string>(3, "")));
}

// The stats task's side: the preset and plan gauges and the loss the reports
// carried reach the judgement, each period's loss read once.
TEST(Uplink, TheStatsPeriodCarriesThePlanThePresetAndTheReportedLoss) {
  auto c = std::make_shared<PumpCounters>();
  c->video_frames_captured = 60;
  c->video_target_kbps = 2000;
  c->video_target_fps = 60;
  EXPECT_FALSE(quality_sample(take_stats(*c)).uplink_short) << "no preset known: not judged";
  c->preset_kbps = 8000;
  c->preset_fps = 60;
  EXPECT_TRUE(quality_sample(take_stats(*c)).uplink_short);
  c->video_target_kbps = 8000;
  ReportedLossGauge gauge(c);
  gauge.on_receiver_report(0.25, std::nullopt);
  gauge.on_receiver_report(0.5, 12'000);
  gauge.on_receiver_report(0.0, std::nullopt);
  const StatsPeriod p = take_stats(*c);
  ASSERT_TRUE(p.reported_loss.has_value());
  EXPECT_NEAR(*p.reported_loss, 0.5, 1e-6);
  EXPECT_TRUE(quality_sample(p).uplink_short);
  EXPECT_FALSE(take_stats(*c).reported_loss.has_value());
  gauge.on_receiver_report(0.0, std::nullopt);
  const StatsPeriod clean = take_stats(*c);
  EXPECT_EQ(clean.reported_loss, 0.0);
  EXPECT_FALSE(quality_sample(clean).uplink_short);
}

}  // namespace
}  // namespace trellicast
