package main

import (
	"fmt"
	"math/rand"
	"net"
	"strconv"
	"strings"
	"sync"
)

// drops: the 1-based indexes of the DTLS datagrams to drop, per direction.
type drops struct{ in, out map[int]bool }

func parseDrops(text string) (drops, error) {
	d := drops{in: map[int]bool{}, out: map[int]bool{}}
	for _, part := range strings.Split(text, ",") {
		if part == "" {
			continue
		}
		dir, num, ok := strings.Cut(part, ":")
		n, err := strconv.Atoi(num)
		if !ok || err != nil || n < 1 || (dir != "in" && dir != "out") {
			return d, fmt.Errorf("--dtls-drop: expected DIR:N (DIR in|out, N >= 1), got %q", part)
		}
		if dir == "in" {
			d.in[n] = true
		} else {
			d.out[n] = true
		}
	}
	return d, nil
}

func isDTLS(b []byte) bool { return len(b) > 0 && b[0] >= 20 && b[0] <= 63 }

// SRTP media, not SRTCP: with RTCP multiplexed, packet types 200..206 are RTCP.
func isMedia(b []byte) bool {
	return len(b) >= 12 && b[0] >= 128 && b[0] <= 191 && !(b[1] >= 200 && b[1] <= 206)
}

type dtlsStats struct {
	DatagramsIn        int `json:"datagrams_in"`
	RecordsIn          int `json:"records_in"`
	DuplicateRecordsIn int `json:"duplicate_records_in"`
	Dropped            int `json:"dropped"`
}

// tapConn is the session's UDP socket as pion's ICE sees it: it counts the
// DTLS datagrams and records from the publisher, drops the ones asked for
// either way, and with a loss share drops incoming media as a network would
// (before SRTP, so the stack's NACKs ask for them).
type tapConn struct {
	net.PacketConn
	drops drops
	loss  float64 // percent

	mu       sync.Mutex
	count    struct{ in, out int }
	stats    dtlsStats
	seen     map[[2]uint64]bool
	lossDrop int
	lost     map[uint64]bool // ssrc<<16 | seq of the media packets --loss dropped
	resent   int             // of those, the ones that came again
	rtxPT    int             // the answer's rtx payload type, -1 without
	rtxIn    int
}

func newTapConn(c net.PacketConn, d drops, loss float64) *tapConn {
	return &tapConn{PacketConn: c, drops: d, loss: loss, seen: map[[2]uint64]bool{}, lost: map[uint64]bool{}, rtxPT: -1}
}

func (t *tapConn) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, addr, err := t.PacketConn.ReadFrom(b)
		if err != nil || t.passIn(b[:n]) {
			return n, addr, err
		}
	}
}

func (t *tapConn) WriteTo(b []byte, addr net.Addr) (int, error) {
	if isDTLS(b) {
		t.mu.Lock()
		t.count.out++
		drop := t.drops.out[t.count.out]
		if drop {
			t.stats.Dropped++
		}
		t.mu.Unlock()
		if drop {
			return len(b), nil
		}
	}
	return t.PacketConn.WriteTo(b, addr)
}

func (t *tapConn) passIn(b []byte) bool {
	t.mu.Lock()
	defer t.mu.Unlock()
	if isDTLS(b) {
		t.count.in++
		t.stats.DatagramsIn = t.count.in
		if t.drops.in[t.count.in] {
			t.stats.Dropped++
			return false
		}
		t.records(b)
		return true
	}
	if isMedia(b) && int(b[1]&0x7f) == t.rtxPT {
		t.rtxIn++
	}
	if t.loss > 0 && isMedia(b) {
		// The SRTP header is in the clear: the same SSRC and sequence number
		// again is the original resent (no RTX here).
		key := uint64(b[8])<<40 | uint64(b[9])<<32 | uint64(b[10])<<24 | uint64(b[11])<<16 | uint64(b[2])<<8 | uint64(b[3])
		if t.lost[key] {
			delete(t.lost, key)
			t.resent++
		} else if rand.Float64()*100 < t.loss {
			t.lossDrop++
			t.lost[key] = true
			return false
		}
	}
	return true
}

// records counts the datagram's DTLS records by (epoch, sequence number).
func (t *tapConn) records(b []byte) {
	for at := 0; at+13 <= len(b); {
		epoch := uint64(b[at+3])<<8 | uint64(b[at+4])
		var seq uint64
		for _, c := range b[at+5 : at+11] {
			seq = seq<<8 | uint64(c)
		}
		length := int(b[at+11])<<8 | int(b[at+12])
		key := [2]uint64{epoch, seq}
		t.stats.RecordsIn++
		if t.seen[key] {
			t.stats.DuplicateRecordsIn++
		} else {
			t.seen[key] = true
		}
		at += 13 + length
	}
}

func (t *tapConn) setRTXPayloadType(pt uint8) {
	t.mu.Lock()
	defer t.mu.Unlock()
	t.rtxPT = int(pt)
}

type tapCounts struct{ lossDropped, resent, rtxIn int }

func (t *tapConn) snapshot() (dtlsStats, tapCounts) {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.stats, tapCounts{t.lossDrop, t.resent, t.rtxIn}
}
