// A tunnel broker for tests: accepts the agent's TLS connection (client certificate required),
// runs the yamux server side over it, and on its control port opens streams towards the agent
// and sends HTTP requests through them.
//
//	broker -listen 127.0.0.1:0 -cert s.crt -key s.key -ca ca.crt
//	prints "broker <addr> control <addr>" once both listen.
package main

import (
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

// A connection whose reads can be held: the broker then stops reading from the agent.
type stallConn struct {
	net.Conn
	stalled atomic.Bool
	closed  atomic.Bool
}

func (c *stallConn) Read(p []byte) (int, error) {
	for c.stalled.Load() && !c.closed.Load() {
		time.Sleep(5 * time.Millisecond)
	}
	return c.Conn.Read(p)
}

func (c *stallConn) Close() error {
	c.closed.Store(true)
	return c.Conn.Close()
}

var (
	mu       sync.Mutex
	cur      *yamux.Session
	curConn  *stallConn
	sessions int
	failed   int
	lastCN   string
	remote   string
)

func current() (*yamux.Session, *stallConn) {
	mu.Lock()
	defer mu.Unlock()
	return cur, curConn
}

type fetchReq struct {
	Method    string            `json:"method"`
	Path      string            `json:"path"`
	Header    map[string]string `json:"header"`
	N         int               `json:"n"`
	KeepAlive bool              `json:"keep_alive"`
}

type fetchSummary struct {
	Results []fetchResult `json:"results"`
	Nanos   int64         `json:"ns"`
}

type fetchResult struct {
	Error  string              `json:"error,omitempty"`
	Status int                 `json:"status"`
	Header map[string][]string `json:"header"`
	Len    int                 `json:"len"`
	SHA256 string              `json:"sha256"`
	Body   string              `json:"body"`
}

// fetch makes r.N requests at once through the session. A timed fetch only counts each body's
// bytes, so its time is the tunnel's and not that of keeping and hashing the bodies.
func fetch(s *yamux.Session, r fetchReq, timed bool) []fetchResult {
	tr2 := &http.Transport{MaxIdleConnsPerHost: 200, DisableKeepAlives: !r.KeepAlive}
	tr2.Dial = func(_, _ string) (net.Conn, error) { return s.Open() }
	c := &http.Client{Transport: tr2, Timeout: 60 * time.Second,
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse }}
	if r.N <= 0 {
		r.N = 1
	}
	if r.Method == "" {
		r.Method = "GET"
	}
	out := make([]fetchResult, r.N)
	var wg sync.WaitGroup
	for i := 0; i < r.N; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			req, _ := http.NewRequest(r.Method, "http://agent"+r.Path, nil)
			for k, v := range r.Header {
				req.Header.Set(k, v)
			}
			resp, err := c.Do(req)
			if err != nil {
				out[i].Error = err.Error()
				return
			}
			defer resp.Body.Close()
			out[i].Status = resp.StatusCode
			out[i].Header = resp.Header
			if timed {
				n, err := io.Copy(io.Discard, resp.Body)
				if err != nil {
					out[i].Error = err.Error()
				}
				out[i].Len = int(n)
				return
			}
			body, err := io.ReadAll(resp.Body)
			if err != nil {
				out[i].Error = err.Error()
			}
			sum := sha256.Sum256(body)
			out[i].Len = len(body)
			out[i].SHA256 = hex.EncodeToString(sum[:])
			if len(body) <= 4096 {
				out[i].Body = string(body)
			}
		}(i)
	}
	wg.Wait()
	tr2.CloseIdleConnections()
	return out
}

func reply(w http.ResponseWriter, v interface{}) {
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(v)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "")
	agent := flag.String("agent", "", "act as the agent: dial this broker and serve /bytes/N on its streams")
	certFile := flag.String("cert", "", "")
	keyFile := flag.String("key", "", "")
	caFile := flag.String("ca", "", "")
	flag.Parse()
	log.SetOutput(os.Stderr)

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}
	pem, err := os.ReadFile(*caFile)
	if err != nil {
		log.Fatal(err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	if *agent != "" {
		runAgent(*agent, cert, pool)
		return
	}
	ln, err := tls.Listen("tcp", *listen, &tls.Config{
		Certificates: []tls.Certificate{cert}, ClientCAs: pool, ClientAuth: tls.RequireAndVerifyClientCert,
		MinVersion: tls.VersionTLS12,
	})
	if err != nil {
		log.Fatal(err)
	}
	ctl, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}

	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			tc := c.(*tls.Conn)
			if err := tc.Handshake(); err != nil {
				mu.Lock()
				failed++
				mu.Unlock()
				c.Close()
				continue
			}
			sc := &stallConn{Conn: c}
			conf := yamux.DefaultConfig()
			conf.LogOutput = io.Discard
			s, err := yamux.Server(sc, conf)
			if err != nil {
				c.Close()
				continue
			}
			mu.Lock()
			old := cur
			cur, curConn = s, sc
			sessions++
			lastCN = tc.ConnectionState().PeerCertificates[0].Subject.CommonName
			remote, _, _ = net.SplitHostPort(c.RemoteAddr().String())
			mu.Unlock()
			if old != nil {
				old.Close()
			}
		}
	}()

	http.HandleFunc("/sessions", func(w http.ResponseWriter, r *http.Request) {
		mu.Lock()
		defer mu.Unlock()
		alive := cur != nil && !cur.IsClosed()
		reply(w, map[string]interface{}{"count": sessions, "failed": failed, "alive": alive, "cn": lastCN, "remote": remote})
	})
	http.HandleFunc("/fetch", func(w http.ResponseWriter, r *http.Request) {
		var fr fetchReq
		if err := json.NewDecoder(r.Body).Decode(&fr); err != nil {
			http.Error(w, err.Error(), 400)
			return
		}
		s, _ := current()
		if s == nil {
			http.Error(w, "no session", 409)
			return
		}
		timed := r.URL.Query().Get("timed") != ""
		start := time.Now()
		res := fetch(s, fr, timed)
		if timed {
			reply(w, fetchSummary{res, time.Since(start).Nanoseconds()})
			return
		}
		reply(w, res)
	})
	http.HandleFunc("/ping", func(w http.ResponseWriter, r *http.Request) {
		s, _ := current()
		if s == nil {
			http.Error(w, "no session", 409)
			return
		}
		rtt, err := s.Ping()
		if err != nil {
			http.Error(w, err.Error(), 502)
			return
		}
		reply(w, map[string]interface{}{"rtt_ns": rtt.Nanoseconds()})
	})
	http.HandleFunc("/goaway", func(w http.ResponseWriter, r *http.Request) {
		if s, _ := current(); s != nil {
			s.GoAway()
		}
		reply(w, map[string]interface{}{})
	})
	http.HandleFunc("/close", func(w http.ResponseWriter, r *http.Request) {
		if s, _ := current(); s != nil {
			s.Close()
		}
		reply(w, map[string]interface{}{})
	})
	http.HandleFunc("/stall", func(w http.ResponseWriter, r *http.Request) {
		if _, c := current(); c != nil {
			c.stalled.Store(true)
		}
		reply(w, map[string]interface{}{})
	})
	// Streams the agent opened towards the broker: accepted and echoed back.
	go func() {
		for {
			s, _ := current()
			if s == nil {
				time.Sleep(10 * time.Millisecond)
				continue
			}
			st, err := s.Accept()
			if err != nil {
				time.Sleep(10 * time.Millisecond)
				continue
			}
			go func() { io.Copy(st, st); st.Close() }()
		}
	}()

	fmt.Printf("broker %s control %s\n", ln.Addr(), ctl.Addr())
	os.Stdout.Sync()
	log.Fatal(http.Serve(ctl, nil))
}

// The agent's side written with Go's own yamux client, for comparison in benchmarks.
func runAgent(addr string, cert tls.Certificate, pool *x509.CertPool) {
	c, err := tls.Dial("tcp", addr, &tls.Config{Certificates: []tls.Certificate{cert}, RootCAs: pool})
	if err != nil {
		log.Fatal(err)
	}
	conf := yamux.DefaultConfig()
	conf.LogOutput = io.Discard
	s, err := yamux.Client(c, conf)
	if err != nil {
		log.Fatal(err)
	}
	buf := make([]byte, 1<<20)
	fmt.Println("agent up")
	os.Stdout.Sync()
	log.Fatal(http.Serve(s, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		var n int
		fmt.Sscanf(r.URL.Path, "/bytes/%d", &n)
		w.Header().Set("Content-Length", fmt.Sprint(n))
		for n > 0 {
			k := n
			if k > len(buf) {
				k = len(buf)
			}
			w.Write(buf[:k])
			n -= k
		}
	})))
}
