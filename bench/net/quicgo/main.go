// The baseline of the QUIC transport benchmark on an independent QUIC stack (quic-go with
// its default settings): a listener and a dialer in this one process on loopback, one
// bidirectional stream, and the benchmark's shape of work, message by message:
//
//	-mode oneway  each round the dialer writes one message and the listener reads it
//	-mode both    each round both sides write one message and read the other's at once
//
// It runs rounds for at least -seconds after a short warm-up and prints one line,
// "ns_per_round <n> gbit_per_s <rate per direction>", for the C++ benchmark to read.
package main

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"flag"
	"fmt"
	"io"
	"math/big"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func certificate() tls.Certificate {
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		panic(err)
	}
	tmpl := x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: "bench"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, pub, priv)
	if err != nil {
		panic(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(3)
}

func main() {
	mode := flag.String("mode", "oneway", "oneway or both")
	seconds := flag.Float64("seconds", 1, "measured time at least")
	message := flag.Int("message", 1<<20, "bytes per message")
	flag.Parse()
	ctx := context.Background()
	const alpn = "vnbench"
	ln, err := quic.ListenAddr("127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{certificate()},
		NextProtos: []string{alpn}}, nil)
	if err != nil {
		fail("listen: %v", err)
	}
	accepted := make(chan quic.Stream, 1)
	go func() {
		conn, err := ln.Accept(ctx)
		if err != nil {
			fail("accept: %v", err)
		}
		s, err := conn.AcceptStream(ctx)
		if err != nil {
			fail("accept stream: %v", err)
		}
		accepted <- s
	}()
	conn, err := quic.DialAddr(ln.Addr().String(), &tls.Config{InsecureSkipVerify: true, NextProtos: []string{alpn}}, nil)
	if err != nil {
		fail("dial: %v", err)
	}
	client, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open stream: %v", err)
	}
	// The listener learns of the stream with its first bytes.
	if _, err := client.Write([]byte{0}); err != nil {
		fail("write: %v", err)
	}
	server := <-accepted
	if _, err := io.ReadFull(server, make([]byte, 1)); err != nil {
		fail("read: %v", err)
	}

	out1, out2 := make([]byte, *message), make([]byte, *message)
	in1, in2 := make([]byte, *message), make([]byte, *message)
	both := *mode == "both"
	round := func() {
		var wg sync.WaitGroup
		run := func(f func() error) {
			wg.Add(1)
			go func() {
				defer wg.Done()
				if err := f(); err != nil {
					fail("transfer: %v", err)
				}
			}()
		}
		run(func() error { _, err := client.Write(out1); return err })
		if both {
			run(func() error { _, err := server.Write(out2); return err })
			run(func() error { _, err := io.ReadFull(client, in2); return err })
		}
		if _, err := io.ReadFull(server, in1); err != nil {
			fail("transfer: %v", err)
		}
		wg.Wait()
	}
	for start := time.Now(); time.Since(start) < 200*time.Millisecond; {
		round()
	}
	rounds := 0
	start := time.Now()
	for time.Since(start).Seconds() < *seconds {
		round()
		rounds++
	}
	elapsed := time.Since(start)
	perRound := float64(elapsed.Nanoseconds()) / float64(rounds)
	fmt.Printf("ns_per_round %.0f gbit_per_s %.3f\n", perRound, float64(*message)*8/perRound)
}
