package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"sync"
	"time"

	"github.com/pion/rtcp"
)

// seqCount is the sequence accounting of one RTP stream: received and
// expected from the extended highest sequence number, as a receiver report
// counts them; a retransmitted packet already here is not counted again.
type seqCount struct {
	started  bool
	base     int64
	highest  int64
	received int64
	seen     map[int64]bool
	order    []int64
}

func (s *seqCount) add(seq uint16) {
	if !s.started {
		s.started, s.base, s.highest, s.seen = true, int64(seq), int64(seq), map[int64]bool{}
	}
	ext := s.highest&^0xffff | int64(seq)
	if ext < s.highest-0x8000 {
		ext += 0x10000
	} else if ext > s.highest+0x8000 {
		ext -= 0x10000
	}
	if s.seen[ext] {
		return
	}
	s.seen[ext] = true
	s.order = append(s.order, ext)
	if len(s.order) > 8192 {
		delete(s.seen, s.order[0])
		s.order = s.order[1:]
	}
	s.received++
	if ext > s.highest {
		s.highest = ext
	}
}

func (s *seqCount) lost() int64 {
	if !s.started {
		return 0
	}
	if l := s.highest - s.base + 1 - s.received; l > 0 {
		return l
	}
	return 0
}

type rtcpSent struct{ nacks, plis, firs, remb, twcc, rr int }

// session: one publisher's counters, and its decoder (decode.py fed over
// loopback UDP).
type session struct {
	id      string
	created float64
	tap     *tapConn

	mu             sync.Mutex
	state          string
	deleteReceived bool
	answeredTime   *float64
	connectedTime  *float64
	decoded        map[string]json.RawMessage
	videoPT        uint8
	audioPT        uint8
	videoRTP       int
	audioRTP       int
	rtpBytes       int
	videoSeq       seqCount
	audioSeq       seqCount
	stereoPackets  int
	sent           rtcpSent

	decoder *exec.Cmd
	stdin   io.WriteCloser
	out     *net.UDPConn
	vport   *net.UDPAddr
	aport   *net.UDPAddr
}

func unixNow() float64 { return float64(time.Now().UnixNano()) / 1e9 }

func newSession(id string) *session {
	return &session{id: id, created: unixNow(), state: "new", decoded: map[string]json.RawMessage{}}
}

// startDecoder runs decode.py for the negotiated payload types and returns
// once it has told its ports.
func (s *session) startDecoder(script string, videoPT, audioPT uint8) error {
	cmd := exec.Command("/usr/bin/python3", script, "--video-pt", fmt.Sprint(videoPT), "--audio-pt", fmt.Sprint(audioPT))
	cmd.Stderr = os.Stderr
	stdin, err := cmd.StdinPipe()
	if err != nil {
		return err
	}
	stdout, err := cmd.StdoutPipe()
	if err != nil {
		return err
	}
	if err := cmd.Start(); err != nil {
		return fmt.Errorf("decoder: %w", err)
	}
	out, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return err
	}
	s.mu.Lock()
	s.decoder, s.stdin, s.out, s.videoPT, s.audioPT = cmd, stdin, out, videoPT, audioPT
	s.mu.Unlock()
	ready := make(chan error, 1)
	go func() {
		lines := bufio.NewScanner(stdout)
		lines.Buffer(make([]byte, 1<<20), 64<<20) // frame_arrivals grows with the session
		first := true
		for lines.Scan() {
			var msg map[string]json.RawMessage
			if json.Unmarshal(lines.Bytes(), &msg) != nil {
				continue
			}
			if first {
				s.mu.Lock()
				s.vport = &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: intField(msg, "video_port")}
				s.aport = &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: intField(msg, "audio_port")}
				s.mu.Unlock()
				first = false
				ready <- nil
				continue
			}
			s.mu.Lock()
			s.decoded = msg
			s.mu.Unlock()
		}
		if first {
			ready <- fmt.Errorf("decoder exited before telling its ports")
		}
		_ = cmd.Wait()
	}()
	select {
	case err := <-ready:
		return err
	case <-time.After(15 * time.Second):
		return fmt.Errorf("decoder did not start")
	}
}

func intField(m map[string]json.RawMessage, k string) int {
	var v int
	_ = json.Unmarshal(m[k], &v)
	return v
}

// rtp takes one plain media packet as the stack delivers it.
func (s *session) rtp(b []byte) {
	if len(b) < 12 || b[0]>>6 != 2 {
		return
	}
	pt := b[1] & 0x7f
	seq := uint16(b[2])<<8 | uint16(b[3])
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.vport == nil {
		return
	}
	s.rtpBytes += len(b)
	switch pt {
	case s.videoPT:
		s.videoRTP++
		s.videoSeq.add(seq)
		_, _ = s.out.WriteToUDP(b, s.vport)
	case s.audioPT:
		s.audioRTP++
		s.audioSeq.add(seq)
		if off := payloadOffset(b); off < len(b) && b[off]&0x04 != 0 {
			s.stereoPackets++ // the Opus TOC's stereo flag
		}
		_, _ = s.out.WriteToUDP(b, s.aport)
	}
}

func payloadOffset(b []byte) int {
	off := 12 + 4*int(b[0]&0x0f)
	if b[0]&0x10 != 0 && off+4 <= len(b) {
		off += 4 + 4*(int(b[off+2])<<8|int(b[off+3]))
	}
	return off
}

// countRTCP counts what the stack sends, by kind.
func (s *session) countRTCP(pkts []rtcp.Packet) {
	s.mu.Lock()
	defer s.mu.Unlock()
	for _, p := range pkts {
		switch p.(type) {
		case *rtcp.ReceiverReport:
			s.sent.rr++
		case *rtcp.TransportLayerNack:
			s.sent.nacks++
		case *rtcp.TransportLayerCC:
			s.sent.twcc++
		case *rtcp.PictureLossIndication:
			s.sent.plis++
		case *rtcp.FullIntraRequest:
			s.sent.firs++
		case *rtcp.ReceiverEstimatedMaximumBitrate:
			s.sent.remb++
		}
	}
}

func (s *session) setState(state string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.state = state
	if state == "connected" && s.connectedTime == nil {
		t := unixNow()
		s.connectedTime = &t
	}
}

func (s *session) close() {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.stdin != nil {
		_ = s.stdin.Close() // the decoder stops at the end of its input
		s.stdin = nil
	}
	if s.out != nil {
		_ = s.out.Close()
		s.vport, s.aport = nil, nil
	}
}

func (s *session) MarshalJSON() ([]byte, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	dec := func(k string, def interface{}) interface{} {
		if v, ok := s.decoded[k]; ok {
			return v
		}
		return def
	}
	m := map[string]interface{}{
		"id": s.id, "stack": "pion", "created": s.created, "answered_time": s.answeredTime,
		"connected_time": s.connectedTime, "state": s.state, "delete_received": s.deleteReceived,
		"rtp_packets": s.videoRTP + s.audioRTP, "video_rtp_packets": s.videoRTP, "audio_rtp_packets": s.audioRTP,
		"rtp_bytes": s.rtpBytes, "packets_lost": s.videoSeq.lost() + s.audioSeq.lost(),
		"audio_stereo_packets": s.stereoPackets,
		"nacks_sent":           s.sent.nacks, "plis_sent": s.sent.plis, "firs_sent": s.sent.firs,
		"remb_sent": s.sent.remb, "twcc_sent": s.sent.twcc, "rr_sent": s.sent.rr,
	}
	for _, k := range []string{"video_frames_decoded", "width", "height", "keyframes", "decode_errors",
		"audio_frames_decoded", "audio_sample_rate", "audio_channels"} {
		m[k] = dec(k, 0)
	}
	m["first_frame_time"] = dec("first_frame_time", nil)
	m["last_frame_time"] = dec("last_frame_time", nil)
	m["frame_arrivals"] = dec("frame_arrivals", []interface{}{})
	if s.tap != nil {
		st, c := s.tap.snapshot()
		m["rtp_dropped"] = c.lossDropped
		m["originals_resent"] = c.resent
		m["rtx_packets_in"] = c.rtxIn // pion drops these
		m["dtls"] = st
	}
	return json.Marshal(m)
}
