// A WHIP receiver on pion/webrtc v3 with pion's default codecs and
// interceptors (NACK without RTX, receiver reports, transport-wide
// feedback), shaped like the local ingest:
//
//	pion-receiver [--host 127.0.0.1] [--port 0] [--dtls-role active|passive]
//	              [--dtls-drop DIR:N[,DIR:N...]] [--loss PERCENT] [--no-rtx] [--decoder decode.py]
//
// Prints "whip-ingest listening on http://HOST:PORT/whip" when ready. The
// media goes over loopback UDP to decode.py (stock GStreamer).
package main

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"

	"github.com/pion/ice/v2"
	"github.com/pion/interceptor"
	"github.com/pion/rtcp"
	"github.com/pion/webrtc/v3"
)

// Set at build time to the source tree's decode.py.
var defaultDecoder = "decode.py"

type options struct {
	rtx     bool
	role    webrtc.DTLSRole
	drops   drops
	loss    float64
	decoder string
}

type server struct {
	opts  options
	mu    sync.Mutex
	live  map[string]*peer
	order []*session
}

type peer struct {
	s   *session
	pc  *webrtc.PeerConnection
	mux *ice.UDPMuxDefault
}

// rtcpCounter sees every RTCP packet the other interceptors write.
type rtcpCounter struct {
	interceptor.NoOp
	s *session
}

func (c *rtcpCounter) BindRTCPWriter(w interceptor.RTCPWriter) interceptor.RTCPWriter {
	return interceptor.RTCPWriterFunc(func(pkts []rtcp.Packet, a interceptor.Attributes) (int, error) {
		c.s.countRTCP(pkts)
		return w.Write(pkts, a)
	})
}

type counterFactory struct{ s *session }

func (f counterFactory) NewInterceptor(string) (interceptor.Interceptor, error) {
	return &rtcpCounter{s: f.s}, nil
}

// firstPT is the payload type of the first codec named in an SDP's rtpmap lines.
func firstPT(sdp, name string) (uint8, bool) {
	for _, line := range strings.Split(sdp, "\n") {
		var pt int
		var codec string
		if n, _ := fmt.Sscanf(strings.TrimSpace(line), "a=rtpmap:%d %s", &pt, &codec); n == 2 &&
			strings.HasPrefix(strings.ToLower(codec), strings.ToLower(name)+"/") {
			return uint8(pt), true
		}
	}
	return 0, false
}

func (sv *server) answer(offer string) (*session, string, error) {
	id := make([]byte, 6)
	_, _ = rand.Read(id)
	s := newSession(hex.EncodeToString(id))

	m := &webrtc.MediaEngine{}
	if err := registerCodecs(m, sv.opts.rtx); err != nil {
		return nil, "", err
	}
	reg := &interceptor.Registry{}
	reg.Add(counterFactory{s}) // first: it then wraps the writer all the others use
	if err := webrtc.RegisterDefaultInterceptors(m, reg); err != nil {
		return nil, "", err
	}
	// One socket for the whole session, every packet through the tap.
	sock, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return nil, "", err
	}
	s.tap = newTapConn(sock, sv.opts.drops, sv.opts.loss)
	mux := ice.NewUDPMuxDefault(ice.UDPMuxParams{UDPConn: s.tap})
	se := webrtc.SettingEngine{}
	se.SetICEUDPMux(mux)
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	if err := se.SetAnsweringDTLSRole(sv.opts.role); err != nil {
		_ = mux.Close()
		return nil, "", err
	}
	api := webrtc.NewAPI(webrtc.WithMediaEngine(m), webrtc.WithInterceptorRegistry(reg), webrtc.WithSettingEngine(se))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		_ = mux.Close()
		return nil, "", err
	}
	p := &peer{s: s, pc: pc, mux: mux}
	fail := func(err error) (*session, string, error) {
		sv.closePeer(p)
		return nil, "", err
	}
	pc.OnConnectionStateChange(func(st webrtc.PeerConnectionState) { s.setState(st.String()) })
	pc.OnTrack(func(track *webrtc.TrackRemote, recv *webrtc.RTPReceiver) {
		go func() { // incoming RTCP must be read for the interceptors to see it
			for {
				if _, _, err := recv.ReadRTCP(); err != nil {
					return
				}
			}
		}()
		buf := make([]byte, 1500)
		for {
			n, _, err := track.Read(buf)
			if err != nil {
				return
			}
			s.rtp(buf[:n])
		}
	})
	if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: offer}); err != nil {
		return fail(fmt.Errorf("offer: %w", err))
	}
	ans, err := pc.CreateAnswer(nil)
	if err != nil {
		return fail(fmt.Errorf("answer: %w", err))
	}
	gathered := webrtc.GatheringCompletePromise(pc)
	if err := pc.SetLocalDescription(ans); err != nil {
		return fail(err)
	}
	<-gathered
	local := pc.LocalDescription().SDP
	// The answer names the payload types the publisher stamps.
	vpt, okv := firstPT(local, "H264")
	apt, oka := firstPT(local, "opus")
	if !okv || !oka {
		return fail(fmt.Errorf("the answer has no H264 or no Opus"))
	}
	if rpt, ok := firstPT(local, "rtx"); ok {
		s.tap.setRTXPayloadType(rpt)
	}
	if err := s.startDecoder(sv.opts.decoder, vpt, apt); err != nil {
		return fail(err)
	}
	t := unixNow()
	s.mu.Lock()
	s.answeredTime = &t
	s.mu.Unlock()
	sv.mu.Lock()
	sv.live[s.id] = p
	sv.order = append(sv.order, s)
	sv.mu.Unlock()
	return s, local, nil
}

func (sv *server) closePeer(p *peer) {
	_ = p.pc.Close()
	_ = p.mux.Close()
	p.s.close()
}

func (sv *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	switch {
	case r.Method == http.MethodPost && r.URL.Path == "/whip":
		body, err := io.ReadAll(r.Body)
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return
		}
		s, sdp, err := sv.answer(string(body))
		if err != nil {
			fmt.Fprintf(os.Stderr, "receiver: %v\n", err)
			http.Error(w, err.Error(), http.StatusInternalServerError)
			return
		}
		w.Header().Set("Content-Type", "application/sdp")
		w.Header().Set("Location", "/whip/"+s.id)
		w.WriteHeader(http.StatusCreated)
		_, _ = io.WriteString(w, sdp)
	case r.Method == http.MethodDelete && strings.HasPrefix(r.URL.Path, "/whip/"):
		sv.mu.Lock()
		p := sv.live[strings.TrimPrefix(r.URL.Path, "/whip/")]
		if p != nil {
			delete(sv.live, p.s.id)
		}
		sv.mu.Unlock()
		if p == nil {
			http.NotFound(w, r)
			return
		}
		p.s.mu.Lock()
		p.s.deleteReceived = true
		p.s.mu.Unlock()
		sv.closePeer(p)
		w.WriteHeader(http.StatusOK)
	case r.Method == http.MethodGet && r.URL.Path == "/stats":
		sv.mu.Lock()
		sessions := append([]*session(nil), sv.order...)
		sv.mu.Unlock()
		w.Header().Set("Content-Type", "application/json")
		_ = json.NewEncoder(w).Encode(map[string]interface{}{"sessions": sessions})
	default:
		http.NotFound(w, r)
	}
}

func main() {
	host := flag.String("host", "127.0.0.1", "address to listen on")
	port := flag.Int("port", 0, "port to listen on (0: any free one)")
	role := flag.String("dtls-role", "active", "the answer's a=setup: active (the publisher is the DTLS server) or passive")
	drop := flag.String("dtls-drop", "", "drop the Nth DTLS datagram from (in) or to (out) the publisher: DIR:N[,DIR:N...]")
	loss := flag.Float64("loss", 0, "drop this share (percent) of the incoming media packets")
	noRTX := flag.Bool("no-rtx", false, "pion's default codecs without the rtx formats: NACK answered with the original packets")
	decoder := flag.String("decoder", defaultDecoder, "decode.py")
	flag.Parse()
	opts := options{rtx: !*noRTX, loss: *loss, decoder: *decoder}
	switch *role {
	case "active":
		opts.role = webrtc.DTLSRoleClient
	case "passive":
		opts.role = webrtc.DTLSRoleServer
	default:
		fmt.Fprintln(os.Stderr, "--dtls-role: active or passive")
		os.Exit(2)
	}
	var err error
	if opts.drops, err = parseDrops(*drop); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	sv := &server{opts: opts, live: map[string]*peer{}}
	ln, err := net.Listen("tcp", net.JoinHostPort(*host, fmt.Sprint(*port)))
	if err != nil {
		fmt.Fprintf(os.Stderr, "receiver: %v\n", err)
		os.Exit(1)
	}
	fmt.Printf("whip-ingest listening on http://%s/whip\n", ln.Addr())
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-sig
		sv.mu.Lock()
		for id, p := range sv.live {
			delete(sv.live, id)
			sv.closePeer(p)
		}
		sv.mu.Unlock()
		os.Exit(0)
	}()
	if err := http.Serve(ln, sv); err != nil {
		fmt.Fprintf(os.Stderr, "receiver: %v\n", err)
		os.Exit(1)
	}
}
