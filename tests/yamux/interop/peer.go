// A HashiCorp yamux peer for the interoperability tests.
//
// -listen: accept one TCP connection on 127.0.0.1 (port printed as "ADDR host:port"),
// run a yamux server on it and serve every accepted stream (unless -noaccept).
// -dial: run a yamux client to the address and drive -scenario against the other
// side's service. Exit status 0 means every check held.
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
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"sync"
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
	default:
		fail("unknown scenario %q", name)
	}
}

func main() {
	listen := flag.Bool("listen", false, "serve one connection")
	noAccept := flag.Bool("noaccept", false, "never accept streams")
	dial := flag.String("dial", "", "address to dial")
	name := flag.String("scenario", "", "client scenario")
	backlog := flag.Int("backlog", 512, "accept backlog (also bounds unacknowledged opens)")
	flag.Parse()

	// The test harness closes our stdin when it ends: exit with it.
	go func() { io.Copy(ioutil.Discard, os.Stdin); os.Exit(3) }()

	if *listen {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			fail("listen: %v", err)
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
	conn, err := net.Dial("tcp", *dial)
	if err != nil {
		fail("dial: %v", err)
	}
	sess, err := yamux.Client(conn, config(*backlog))
	if err != nil {
		fail("client: %v", err)
	}
	scenario(sess, *name)
	sess.Close()
}
