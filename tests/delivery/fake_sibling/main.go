// A stand-in for the sibling metrics agent in the link tests (standard library only). It
// listens on a Unix stream socket, sends MetricAgentData records on every connection, decodes
// the QuerySample records it receives with Go's own encoding/gob and prints one JSON line per
// event on standard output.
//
//	fake_sibling -socket PATH [-drop-after N]   serve; with -drop-after, the first connection
//	                                            is cut in the middle of a record once N samples
//	                                            have arrived on it
//	fake_sibling -encode                        print the hex of a fresh stream holding the
//	                                            reference sample, as a Go sender writes it
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"sync"
)

type MetricAgentDataType uint8

type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}

type Explain struct {
	Id           int
	SelectType   string
	Table        string
	Partitions   string
	Type         string
	PossibleKeys string
	Key          string
	KeyLen       int
	Ref          string
	Rows         int
	Filtered     float32
	Extra        string
}

type QueryWarning struct {
	Level   string
	Code    int
	Message string
}

type ExplainError struct {
	Code    int
	Message string
}

type QuerySample struct {
	Query          uint64
	Database       string
	User           string
	Origin         string
	Host           uint64
	Ts             uint32
	Latency        float64
	Text           []byte
	Truncated      bool
	SampleError    string
	SampleWarnings uint32
	Explain        *Explain
	Plan           interface{}
	Warnings       []QueryWarning
	ExplainError   *ExplainError
	ConnectionId   string
}

var out = json.NewEncoder(os.Stdout)
var outMu sync.Mutex

func emit(v map[string]interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	out.Encode(v)
}

func records() []MetricAgentData {
	return []MetricAgentData{
		{0, "skipped", "type zero"},
		{1, "server_version", "15.4"},
		{7, "max_connections", "100"},
	}
}

func serve(conn net.Conn, k int, dropAfter int) {
	defer conn.Close()
	var wire bytes.Buffer
	enc := gob.NewEncoder(&wire)
	for _, r := range records() {
		if err := enc.Encode(r); err != nil {
			emit(map[string]interface{}{"event": "error", "conn": k, "error": err.Error()})
			return
		}
	}
	if _, err := conn.Write(wire.Bytes()); err != nil {
		emit(map[string]interface{}{"event": "error", "conn": k, "error": err.Error()})
		return
	}
	dec := gob.NewDecoder(conn)
	n := 0
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			emit(map[string]interface{}{"event": "read-end", "conn": k, "error": err.Error()})
			return
		}
		n++
		emit(map[string]interface{}{"event": "sample", "conn": k, "query": s.Query, "db": s.Database,
			"user": s.User, "origin": s.Origin, "host": s.Host, "ts": s.Ts, "latency": s.Latency,
			"text": string(s.Text), "truncated": s.Truncated, "sampleError": s.SampleError,
			"sampleWarnings": s.SampleWarnings, "connectionId": s.ConnectionId,
			"explainEmpty": s.Explain == nil && s.Plan == nil && s.Warnings == nil && s.ExplainError == nil})
		if dropAfter > 0 && n == dropAfter {
			// Half of one more record, then the connection goes away.
			wire.Reset()
			enc.Encode(MetricAgentData{3, "cut", "in the middle of this record"})
			conn.Write(wire.Bytes()[:wire.Len()/2])
			emit(map[string]interface{}{"event": "dropped", "conn": k})
			return
		}
	}
}

func reference() QuerySample {
	return QuerySample{Query: 0xfedcba9876543210, Database: "shop", User: "app", Origin: "10.1.2.3",
		Host: 42, Ts: 1447409070, Latency: 1.5, Text: []byte("SELECT * FROM t WHERE a = 'é'"),
		Truncated: true, SampleError: "42P01", SampleWarnings: 2, ConnectionId: "17"}
}

func main() {
	socket := flag.String("socket", "", "socket path")
	dropAfter := flag.Int("drop-after", 0, "cut the first connection after this many samples")
	encode := flag.Bool("encode", false, "print the reference stream")
	flag.Parse()
	if *encode {
		var b bytes.Buffer
		enc := gob.NewEncoder(&b)
		s := reference()
		if err := enc.Encode(s); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		first := b.Len()
		s.Truncated = false
		s.Text = []byte("x")
		if err := enc.Encode(s); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Println(hex.EncodeToString(b.Bytes()[:first]))
		fmt.Println(hex.EncodeToString(b.Bytes()[first:]))
		return
	}
	os.MkdirAll(filepath.Dir(*socket), 0o755)
	os.Remove(*socket)
	l, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	emit(map[string]interface{}{"event": "listening"})
	for k := 1; ; k++ {
		conn, err := l.Accept()
		if err != nil {
			os.Exit(1)
		}
		emit(map[string]interface{}{"event": "accepted", "conn": k})
		d := 0
		if k == 1 {
			d = *dropAfter
		}
		go serve(conn, k, d)
	}
}
