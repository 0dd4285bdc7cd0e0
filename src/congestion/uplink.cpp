#include "congestion/uplink.h"

namespace trellicast::congestion {

bool uplink_short(const UplinkPeriod& p, const Preset& preset) {
  if (p.reported_loss && *p.reported_loss > kUplinkLossShare) return true;
  if (p.video_kbps == 0 || preset.bitrate_kbps == 0) return false;
  // The frame-rate floor engaged is short too: the picture kept its size only
  // by giving up pictures.
  return static_cast<double>(p.video_kbps) < kUplinkShortShare * preset.bitrate_kbps ||
         (p.video_fps != 0 && p.video_fps < preset.fps);
}

}  // namespace trellicast::congestion
