package main

import "github.com/pion/webrtc/v3"

// registerCodecs: pion's defaults, or with rtx false the same H.264 and
// Opus formats without the rtx ones. pion 3.1 accepts RTX in its answer yet
// drops every RTX packet it receives (its receiver reads the repair stream
// only for transport-wide feedback), so NACKs there are answered in vain;
// a receiver without the rtx formats gets the original packets again.
func registerCodecs(m *webrtc.MediaEngine, rtx bool) error {
	if rtx {
		return m.RegisterDefaultCodecs()
	}
	opus := webrtc.RTPCodecParameters{
		RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeOpus, ClockRate: 48000, Channels: 2,
			SDPFmtpLine: "minptime=10;useinbandfec=1"},
		PayloadType: 111,
	}
	if err := m.RegisterCodec(opus, webrtc.RTPCodecTypeAudio); err != nil {
		return err
	}
	feedback := []webrtc.RTCPFeedback{{Type: "goog-remb"}, {Type: "ccm", Parameter: "fir"}, {Type: "nack"},
		{Type: "nack", Parameter: "pli"}}
	for _, f := range []struct {
		fmtp string
		pt   webrtc.PayloadType
	}{
		{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 102},
		{"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", 127},
		{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 125},
		{"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", 108},
		{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032", 123},
	} {
		c := webrtc.RTPCodecParameters{
			RTPCodecCapability: webrtc.RTPCodecCapability{MimeType: webrtc.MimeTypeH264, ClockRate: 90000,
				SDPFmtpLine: f.fmtp, RTCPFeedback: feedback},
			PayloadType: f.pt,
		}
		if err := m.RegisterCodec(c, webrtc.RTPCodecTypeVideo); err != nil {
			return err
		}
	}
	return nil
}
