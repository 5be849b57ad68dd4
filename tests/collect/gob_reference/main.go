// Writes binary aggregator datagrams made by Go's own encoding/gob, so the collector's reader
// is checked against the format's reference writer rather than against our own encoder.
//
// Output: one line per datagram, the bytes in hex. The second datagram is written after
// another type has taken the first ids of this process, so its ids differ from the first's.
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"fmt"
	"math"
	"os"
)

type Observation struct {
	Host      uint64
	Name      string
	Value     float64
	Type      uint8
	Timestamp uint32
	Rate      float64
}

type other struct{ A, B int }

func emit(v interface{}) {
	var b bytes.Buffer
	if err := gob.NewEncoder(&b).Encode(v); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(hex.EncodeToString(b.Bytes()))
}

func main() {
	obs := []Observation{
		{Host: 42, Name: "host.queries.q.00000000000000ab.tput", Value: 8, Type: 'c', Timestamp: 1447409070},
		{Host: 42, Name: "host.queries.q.00000000000000ab.time_us", Value: 12000, Type: 'c', Timestamp: 1447409070},
		{Host: math.MaxUint64, Name: "agents.hv_pgsql_query.queries.tput", Value: 1e21, Type: 'd', Timestamp: math.MaxUint32},
		{Name: "host.totals.queries.latency_us", Value: -0.5, Type: 'g', Rate: 2.5},
		{Name: "", Value: 0, Type: 't'},
	}
	emit(obs)
	// A type of the same name and fields, made after another one: Go gives it other ids, so
	// the reader must take them from the stream's own definitions.
	var scratch bytes.Buffer
	if err := gob.NewEncoder(&scratch).Encode(other{1, 2}); err != nil {
		os.Exit(1)
	}
	type Observation struct {
		Host      uint64
		Name      string
		Value     float64
		Type      uint8
		Timestamp uint32
		Rate      float64
	}
	again := make([]Observation, 2)
	for i := range again {
		again[i] = Observation(obs[i])
	}
	emit(again)
}
