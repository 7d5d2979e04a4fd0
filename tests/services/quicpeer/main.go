// A QUIC peer on an independent QUIC stack (quic-go) for the tests of our QUIC socket,
// acceptor and connector. It listens (-listen) or dials (-dial), with an Ed25519
// certificate whose common name is "node <id>" and the ALPN given, on one stream:
//
//	-mode echo   echoes the stream until it ends (dialling, it first sends "go\n")
//	-mode misc   sends "hello ", a datagram, opens a further bidirectional and a
//	             unidirectional stream (reporting whether the peer refused them), then
//	             "last bytes" and a FIN
//	-mode stall  reads one byte and then nothing more
//
// Progress goes to standard output, one line per fact, for the test to wait on.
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
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func certificate(node string) tls.Certificate {
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		panic(err)
	}
	tmpl := x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: "node " + node},
		NotBefore:    time.Now().Add(-24 * time.Hour),
		NotAfter:     time.Now().Add(365 * 24 * time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, pub, priv)
	if err != nil {
		panic(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}
}

func say(format string, args ...interface{}) {
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

func run(conn quic.Connection, stream quic.Stream, mode string) {
	switch mode {
	case "echo":
		n, err := io.Copy(stream, stream)
		say("echoed %d bytes (%v)", n, err)
		stream.Close()
	case "stall":
		one := make([]byte, 1)
		io.ReadFull(stream, one)
		say("stalled")
		select {}
	case "misc":
		stream.Write([]byte("hello "))
		time.Sleep(300 * time.Millisecond)
		if err := conn.SendMessage([]byte("DATAGRAM")); err != nil {
			say("datagram not sent: %v", err)
		} else {
			say("datagram sent")
		}
		if extra, err := conn.OpenStream(); err != nil {
			say("extra bidi refused: %v", err)
		} else {
			extra.Write([]byte("extra"))
			buf := make([]byte, 16)
			extra.SetReadDeadline(time.Now().Add(5 * time.Second))
			if _, err := extra.Read(buf); err != nil {
				say("extra bidi refused: %v", err)
			} else {
				say("extra bidi answered")
			}
		}
		if uni, err := conn.OpenUniStream(); err != nil {
			say("extra uni refused: %v", err)
		} else {
			uni.Write([]byte("uni"))
			say("extra uni opened")
		}
		time.Sleep(200 * time.Millisecond)
		stream.Write([]byte("last bytes"))
		stream.Close()
		say("fin sent")
		io.Copy(io.Discard, stream)
		select {}
	}
}

func main() {
	listen := flag.String("listen", "", "address to listen on")
	dial := flag.String("dial", "", "address to dial")
	alpn := flag.String("alpn", "vn2quic", "application protocol")
	node := flag.String("node", "7", "node id in the certificate")
	mode := flag.String("mode", "echo", "echo, misc or stall")
	flag.Parse()
	conf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: time.Minute, HandshakeIdleTimeout: 10 * time.Second}
	ctx := context.Background()
	if *listen != "" {
		tlsConf := &tls.Config{Certificates: []tls.Certificate{certificate(*node)}, NextProtos: []string{*alpn}}
		ln, err := quic.ListenAddr(*listen, tlsConf, conf)
		if err != nil {
			say("listen failed: %v", err)
			os.Exit(3)
		}
		say("listening")
		for {
			conn, err := ln.Accept(ctx)
			if err != nil {
				say("accept failed: %v", err)
				os.Exit(3)
			}
			say("accepted")
			go func() {
				stream, err := conn.AcceptStream(ctx)
				if err != nil {
					say("no stream: %v", err)
					return
				}
				say("stream")
				run(conn, stream, *mode)
			}()
		}
	}
	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{*alpn},
		Certificates: []tls.Certificate{certificate(*node)}}
	conn, err := quic.DialAddr(*dial, tlsConf, conf)
	if err != nil {
		say("dial failed: %v", err)
		os.Exit(3)
	}
	say("connected")
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		say("no stream: %v", err)
		os.Exit(3)
	}
	if *mode == "echo" {
		// quic-go tells the peer of a new stream only with its first bytes
		stream.Write([]byte("go\n"))
	}
	run(conn, stream, *mode)
	<-conn.Context().Done()
	say("closed")
}
