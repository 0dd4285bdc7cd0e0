package main

import (
	"net"
	"testing"
)

// fakeConn hands out queued datagrams and records what is written.
type fakeConn struct {
	net.PacketConn
	in      [][]byte
	written [][]byte
}

func (f *fakeConn) ReadFrom(b []byte) (int, net.Addr, error) {
	if len(f.in) == 0 {
		return 0, nil, net.ErrClosed
	}
	n := copy(b, f.in[0])
	f.in = f.in[1:]
	return n, &net.UDPAddr{}, nil
}

func (f *fakeConn) WriteTo(b []byte, _ net.Addr) (int, error) {
	f.written = append(f.written, append([]byte(nil), b...))
	return len(b), nil
}

// record: one DTLS record header (handshake, DTLS 1.2) with its epoch and
// sequence number, and a body of n bytes.
func record(epoch uint16, seq uint64, n int) []byte {
	b := []byte{22, 0xfe, 0xfd, byte(epoch >> 8), byte(epoch)}
	for i := 5; i >= 0; i-- {
		b = append(b, byte(seq>>(8*i)))
	}
	b = append(b, byte(n>>8), byte(n))
	return append(b, make([]byte, n)...)
}

func cat(parts ...[]byte) []byte {
	var out []byte
	for _, p := range parts {
		out = append(out, p...)
	}
	return out
}

func TestTapDropsAndCounts(t *testing.T) {
	stun := []byte{0, 1, 0, 0}
	flight := cat(record(0, 0, 40), record(0, 1, 7)) // two records in one datagram
	cases := []struct {
		name      string
		drops     string
		in        [][]byte
		want      dtlsStats
		delivered int
	}{
		// The index counts DTLS datagrams only: STUN before it does not shift it.
		{"in:2 drops the second DTLS datagram", "in:2", [][]byte{stun, flight, stun, record(0, 2, 5), record(0, 3, 5)},
			dtlsStats{DatagramsIn: 3, RecordsIn: 3, Dropped: 1}, 4},
		// A flight sent again with the same record numbers is what breaks some receivers.
		{"a repeated record is a duplicate", "", [][]byte{flight, flight, record(1, 0, 3)},
			dtlsStats{DatagramsIn: 3, RecordsIn: 5, DuplicateRecordsIn: 2}, 3},
		{"the same sequence number in a new epoch is new", "", [][]byte{record(0, 0, 1), record(1, 0, 1)},
			dtlsStats{DatagramsIn: 2, RecordsIn: 2}, 2},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			d, err := parseDrops(c.drops)
			if err != nil {
				t.Fatal(err)
			}
			tap := newTapConn(&fakeConn{in: c.in}, d, 0)
			delivered := 0
			buf := make([]byte, 1500)
			for {
				if _, _, err := tap.ReadFrom(buf); err != nil {
					break
				}
				delivered++
			}
			if st, _ := tap.snapshot(); st != c.want || delivered != c.delivered {
				t.Errorf("stats %+v, %d delivered; want %+v, %d", st, delivered, c.want, c.delivered)
			}
		})
	}
}

func TestTapDropsOutgoing(t *testing.T) {
	d, _ := parseDrops("out:1,out:3")
	f := &fakeConn{}
	tap := newTapConn(f, d, 0)
	for _, b := range [][]byte{record(0, 0, 1), {0, 1, 0, 0}, record(0, 1, 1), record(0, 2, 1)} {
		if n, err := tap.WriteTo(b, &net.UDPAddr{}); err != nil || n != len(b) {
			t.Fatalf("write: %d, %v", n, err)
		}
	}
	// Written: the STUN packet and the second DTLS datagram.
	if len(f.written) != 2 || f.written[0][0] != 0 || f.written[1][10] != 1 {
		t.Errorf("written %v", f.written)
	}
	if st, _ := tap.snapshot(); st.Dropped != 2 {
		t.Errorf("dropped %d, want 2", st.Dropped)
	}
}

func TestParseDropsRejects(t *testing.T) {
	for _, bad := range []string{"in", "in:0", "up:1", "in:x", "in:1,,out"} {
		if _, err := parseDrops(bad); err == nil {
			t.Errorf("%q accepted", bad)
		}
	}
}
