// A HashiCorp yamux peer for the interoperability tests.
//
// -ca, -cert, -key: run over mutual TLS (both sides present a certificate signed by
// the CA) instead of plain TCP.
//
// -listen: accept one TCP connection on 127.0.0.1 (port printed as "ADDR host:port"),
// run a yamux server on it and serve every accepted stream (unless -noaccept).
// -dial: run a yamux client to the address and drive -scenario against the other
// side's service. Exit status 0 means every check held.
//
// -open-timeout: a stream this client opens that the other side has not acknowledged
// within the duration closes the session, as later yamux versions do with their
// StreamOpenTimeout (the packaged version has none, so the peer watches the frames it
// reads for the acknowledgement itself).
//
// -bench: transfer -bench-bytes from a client to a server in this process over loopback
// (TLS when -ca is given), spread over -bench-streams yamux streams (0: the connection
// itself, without yamux), and print "SECONDS s CPU c": the wall-clock and the CPU
// seconds (all threads) of the transfer. -bench-window sets the sessions' maximum
// stream window.
//
// The -dial scenarios "send" and "receive" are the far end of a relay benchmark: one
// stream that sends -bench-bytes bytes and then waits for the session's end, or reads
// exactly -bench-bytes and prints "RECEIVED n" (both raw bytes, no command byte).
//
// The stream service (both sides implement it) reads one command byte:
//   'E' echo until end of stream, then close
//   'S' <u64 n> send n pattern bytes, then close
//   'R' <u64 n> read n bytes, answer with their SHA-256, then close
//   'P' ping the session, answer "ok" or "no", then close (served by this peer only)
//   'K' close the whole session
package main

import (
	"bytes"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n uint64) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*7 + 3)
	}
	return b
}

func config(backlog int) *yamux.Config {
	c := yamux.DefaultConfig()
	c.AcceptBacklog = backlog
	c.MaxStreamWindowSize = 1 << 20
	c.ConnectionWriteTimeout = 5 * time.Second
	c.EnableKeepAlive = false
	c.LogOutput = ioutil.Discard
	return c
}

func serve(sess *yamux.Session, s *yamux.Stream) {
	defer s.Close()
	var cmd [1]byte
	if _, err := io.ReadFull(s, cmd[:]); err != nil {
		return
	}
	var n uint64
	if cmd[0] == 'S' || cmd[0] == 'R' {
		if err := binary.Read(s, binary.BigEndian, &n); err != nil {
			return
		}
	}
	switch cmd[0] {
	case 'E':
		io.Copy(s, s)
	case 'S':
		s.Write(pattern(n))
	case 'R':
		h := sha256.New()
		io.CopyN(h, s, int64(n))
		s.Write(h.Sum(nil))
	case 'P':
		if _, err := sess.Ping(); err == nil {
			s.Write([]byte("ok"))
		} else {
			s.Write([]byte("no"))
		}
	case 'K':
		sess.Close()
	}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "FAIL: "+format+"\n", args...)
	os.Exit(1)
}

func command(s net.Conn, c byte, n uint64) {
	var b [9]byte
	b[0] = c
	binary.BigEndian.PutUint64(b[1:], n)
	if c == 'S' || c == 'R' {
		s.Write(b[:])
	} else {
		s.Write(b[:1])
	}
}

func echo(sess *yamux.Session, size int, seed byte) error {
	s, err := sess.Open()
	if err != nil {
		return err
	}
	defer s.Close()
	data := pattern(uint64(size))
	for i := range data {
		data[i] ^= seed
	}
	command(s, 'E', 0)
	// This yamux version ends reads once its own side is closed: read the known length
	// back first, then close (FIN) and expect the other side's FIN.
	go s.Write(data)
	got := make([]byte, len(data))
	if _, err := io.ReadFull(s, got); err != nil {
		return err
	}
	s.Close()
	if !bytes.Equal(got, data) {
		return fmt.Errorf("echo mismatch: %d bytes back of %d", len(got), len(data))
	}
	return nil
}

func scenario(sess *yamux.Session, name string) {
	switch name {
	case "echo":
		var wg sync.WaitGroup
		errs := make(chan error, 64)
		for i := 0; i < 64; i++ {
			wg.Add(1)
			go func(i int) { defer wg.Done(); errs <- echo(sess, 256*1024+i, byte(i)) }(i)
		}
		wg.Wait()
		close(errs)
		for err := range errs {
			if err != nil {
				fail("echo: %v", err)
			}
		}
	case "bulk":
		const n = 64 << 20
		want := sha256.Sum256(pattern(n))
		s, err := sess.Open()
		if err != nil {
			fail("open: %v", err)
		}
		command(s, 'S', n)
		h := sha256.New()
		got, err := io.Copy(h, s)
		if err != nil || got != n || !bytes.Equal(h.Sum(nil), want[:]) {
			fail("receive 64 MiB: %d bytes, err %v", got, err)
		}
		s.Close()
		s, err = sess.Open()
		if err != nil {
			fail("open: %v", err)
		}
		command(s, 'R', n)
		s.Write(pattern(n))
		sum, err := ioutil.ReadAll(s)
		if err != nil || !bytes.Equal(sum, want[:]) {
			fail("send 64 MiB: checksum %x, err %v", sum, err)
		}
		s.Close()
	case "ping":
		// Ping checks that the answer carries the value it sent.
		if _, err := sess.Ping(); err != nil {
			fail("ping: %v", err)
		}
	case "backlog":
		// The other side accepts nothing: 512 streams wait, the 513th is reset.
		var streams []*yamux.Stream
		for i := 0; i < 513; i++ {
			s, err := sess.OpenStream()
			if err != nil {
				fail("open %d: %v", i, err)
			}
			streams = append(streams, s)
		}
		last := streams[512]
		last.SetReadDeadline(time.Now().Add(10 * time.Second))
		var b [1]byte
		if _, err := last.Read(b[:]); err != yamux.ErrConnectionReset {
			fail("513th stream: %v, want connection reset", err)
		}
		first := streams[0]
		first.SetReadDeadline(time.Now().Add(200 * time.Millisecond))
		if _, err := first.Read(b[:]); err != yamux.ErrTimeout {
			fail("first stream: %v, want it waiting", err)
		}
	case "openclose":
		// A stream opened, written and closed at once. Its frames precede the ping, so
		// once the ping is answered the other side has read the stream's end; only then
		// is it told (READY) to accept the stream.
		s, err := openWatched(sess)
		if err != nil {
			fail("open: %v", err)
		}
		s.Write([]byte("hello"))
		s.Close()
		if _, err := sess.Ping(); err != nil {
			fail("ping: %v", err)
		}
		fmt.Println("READY")
		time.Sleep(2 * *openTimeout)
		if sess.IsClosed() {
			fail("session closed: the stream was never acknowledged")
		}
		if _, err := sess.Ping(); err != nil {
			fail("ping after the open timeout: %v", err)
		}
	case "shutdown":
		// Streams are busy when the other side closes the session.
		var wg sync.WaitGroup
		for i := 0; i < 8; i++ {
			s, err := sess.Open()
			if err != nil {
				fail("open: %v", err)
			}
			command(s, 'E', 0)
			wg.Add(1)
			go func() {
				defer wg.Done()
				buf := make([]byte, 4096)
				for {
					if _, err := s.Write(buf); err != nil {
						return
					}
				}
			}()
		}
		k, _ := sess.Open()
		command(k, 'K', 0)
		select {
		case <-sess.CloseChan():
		case <-time.After(10 * time.Second):
			fail("session still open")
		}
		wg.Wait()
	case "send":
		s, err := sess.Open()
		if err != nil {
			fail("open: %v", err)
		}
		benchSend(s, *benchBytes)
		<-sess.CloseChan()
	case "receive":
		s, err := sess.Open()
		if err != nil {
			fail("open: %v", err)
		}
		if got, err := io.CopyN(ioutil.Discard, s, *benchBytes); err != nil {
			fail("receive: %d bytes, err %v", got, err)
		}
		fmt.Printf("RECEIVED %d\n", *benchBytes)
		s.Close()
	default:
		fail("unknown scenario %q", name)
	}
}

var openTimeout = flag.Duration("open-timeout", 0, "close the session when an opened stream is not acknowledged in time")

// ackWatch passes the connection's reads through and notes every stream that a frame
// with the ACK flag names.
type ackWatch struct {
	net.Conn
	mu      sync.Mutex
	waiting map[uint32]chan struct{}
	acked   map[uint32]bool
	header  []byte
	skip    uint32 // payload bytes of the current data frame still to pass
}

var watch *ackWatch

func (w *ackWatch) Read(b []byte) (int, error) {
	n, err := w.Conn.Read(b)
	w.scan(b[:n])
	return n, err
}

func (w *ackWatch) scan(b []byte) {
	for len(b) > 0 {
		if w.skip > 0 {
			k := uint32(len(b))
			if k > w.skip {
				k = w.skip
			}
			w.skip -= k
			b = b[k:]
			continue
		}
		k := 12 - len(w.header)
		if k > len(b) {
			k = len(b)
		}
		w.header = append(w.header, b[:k]...)
		b = b[k:]
		if len(w.header) < 12 {
			return
		}
		kind, flags := w.header[1], binary.BigEndian.Uint16(w.header[2:4])
		id, length := binary.BigEndian.Uint32(w.header[4:8]), binary.BigEndian.Uint32(w.header[8:12])
		w.header = w.header[:0]
		if kind == 0 {
			w.skip = length
		}
		if kind <= 1 && flags&2 != 0 {
			w.mu.Lock()
			if !w.acked[id] {
				w.acked[id] = true
				if ch, ok := w.waiting[id]; ok {
					close(ch)
				}
			}
			w.mu.Unlock()
		}
	}
}

// ackedCh is closed once the stream is acknowledged.
func (w *ackWatch) ackedCh(id uint32) chan struct{} {
	w.mu.Lock()
	defer w.mu.Unlock()
	ch, ok := w.waiting[id]
	if !ok {
		ch = make(chan struct{})
		w.waiting[id] = ch
		if w.acked[id] {
			close(ch)
		}
	}
	return ch
}

// openWatched opens a stream and closes the session when the stream is not
// acknowledged within -open-timeout.
func openWatched(sess *yamux.Session) (*yamux.Stream, error) {
	s, err := sess.OpenStream()
	if err != nil || watch == nil {
		return s, err
	}
	acked := watch.ackedCh(s.StreamID())
	go func() {
		select {
		case <-acked:
		case <-sess.CloseChan():
		case <-time.After(*openTimeout):
			fmt.Fprintf(os.Stderr, "aborted stream open: stream %d not acknowledged\n", s.StreamID())
			sess.Close()
		}
	}()
	return s, nil
}

// tlsConfig loads the peer's certificate and the CA both sides must be signed by.
func tlsConfig(caFile, certFile, keyFile string) *tls.Config {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		fail("certificate: %v", err)
	}
	caPEM, err := ioutil.ReadFile(caFile)
	if err != nil {
		fail("CA: %v", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		fail("CA: no certificate in %s", caFile)
	}
	return &tls.Config{
		Certificates: []tls.Certificate{cert},
		RootCAs:      pool,
		ClientCAs:    pool,
		ClientAuth:   tls.RequireAndVerifyClientCert,
		MinVersion:   tls.VersionTLS12,
	}
}

// benchWindow is the maximum stream window of the benchmark's sessions.
var benchBytes = flag.Int64("bench-bytes", 32<<20, "bytes to transfer")

var benchWindow = flag.Uint("bench-window", 256*1024, "maximum stream window of -bench sessions")

func benchConfig() *yamux.Config {
	c := yamux.DefaultConfig()
	c.EnableKeepAlive = false
	c.MaxStreamWindowSize = uint32(*benchWindow)
	c.LogOutput = ioutil.Discard
	return c
}

// benchReceive reads every byte the client sends, on the connection or its streams.
func benchReceive(conn net.Conn, streams int, done chan<- struct{}) {
	defer close(done)
	if streams == 0 {
		io.Copy(ioutil.Discard, conn)
		return
	}
	sess, err := yamux.Server(conn, benchConfig())
	if err != nil {
		fail("bench server: %v", err)
	}
	var wg sync.WaitGroup
	for i := 0; i < streams; i++ {
		s, err := sess.AcceptStream()
		if err != nil {
			fail("bench accept: %v", err)
		}
		wg.Add(1)
		go func() { defer wg.Done(); io.Copy(ioutil.Discard, s) }()
	}
	wg.Wait()
}

func cpuSeconds() float64 {
	var u syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &u)
	return time.Duration(u.Utime.Nano() + u.Stime.Nano()).Seconds()
}

func benchSend(w io.WriteCloser, n int64) {
	chunk := make([]byte, 64*1024)
	for sent := int64(0); sent < n; sent += int64(len(chunk)) {
		if _, err := w.Write(chunk); err != nil {
			fail("bench write: %v", err)
		}
	}
	w.Close()
}

func benchmark(tlsConf *tls.Config, total int64, streams int) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	if tlsConf != nil {
		l = tls.NewListener(l, tlsConf)
	}
	conn, err := net.Dial("tcp", l.Addr().String())
	if err != nil {
		fail("dial: %v", err)
	}
	server, err := l.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	// Both handshakes finish before the clock starts.
	if tlsConf != nil {
		clientConf := tlsConf.Clone()
		clientConf.ServerName = "127.0.0.1"
		client := tls.Client(conn, clientConf)
		go server.(*tls.Conn).Handshake()
		if err := client.Handshake(); err != nil {
			fail("handshake: %v", err)
		}
		conn = client
	}
	done := make(chan struct{})
	start := time.Now()
	startCPU := cpuSeconds()
	go benchReceive(server, streams, done)
	if streams == 0 {
		benchSend(conn, total)
	} else {
		sess, err := yamux.Client(conn, benchConfig())
		if err != nil {
			fail("bench client: %v", err)
		}
		for i := 0; i < streams; i++ {
			s, err := sess.Open()
			if err != nil {
				fail("bench open: %v", err)
			}
			go benchSend(s, total/int64(streams))
		}
	}
	<-done
	fmt.Printf("SECONDS %f CPU %f\n", time.Since(start).Seconds(), cpuSeconds()-startCPU)
}

func main() {
	listen := flag.Bool("listen", false, "serve one connection")
	noAccept := flag.Bool("noaccept", false, "never accept streams")
	dial := flag.String("dial", "", "address to dial")
	name := flag.String("scenario", "", "client scenario")
	backlog := flag.Int("backlog", 512, "accept backlog (also bounds unacknowledged opens)")
	caFile := flag.String("ca", "", "CA certificate (PEM): run over mutual TLS")
	certFile := flag.String("cert", "", "own certificate (PEM)")
	keyFile := flag.String("key", "", "own private key (PEM)")
	bench := flag.Bool("bench", false, "measure a transfer in this process")
	benchStreams := flag.Int("bench-streams", 1, "yamux streams (0: none)")
	flag.Parse()

	var tlsConf *tls.Config
	if *caFile != "" {
		tlsConf = tlsConfig(*caFile, *certFile, *keyFile)
	}

	if *bench {
		benchmark(tlsConf, *benchBytes, *benchStreams)
		return
	}

	// The test harness closes our stdin when it ends: exit with it.
	go func() { io.Copy(ioutil.Discard, os.Stdin); os.Exit(3) }()

	if *listen {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			fail("listen: %v", err)
		}
		if tlsConf != nil {
			l = tls.NewListener(l, tlsConf)
		}
		fmt.Printf("ADDR %s\n", l.Addr())
		conn, err := l.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		sess, err := yamux.Server(conn, config(*backlog))
		if err != nil {
			fail("server: %v", err)
		}
		if *noAccept {
			<-sess.CloseChan()
			return
		}
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				return
			}
			go serve(sess, s)
		}
	}
	var conn net.Conn
	var err error
	if tlsConf != nil {
		conn, err = tls.Dial("tcp", *dial, tlsConf)
	} else {
		conn, err = net.Dial("tcp", *dial)
	}
	if err != nil {
		fail("dial: %v", err)
	}
	if *openTimeout > 0 {
		watch = &ackWatch{Conn: conn, waiting: map[uint32]chan struct{}{}, acked: map[uint32]bool{}}
		conn = watch
	}
	sess, err := yamux.Client(conn, config(*backlog))
	if err != nil {
		fail("client: %v", err)
	}
	scenario(sess, *name)
	sess.Close()
}
