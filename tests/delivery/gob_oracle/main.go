// Decodes binary aggregator datagrams with Go's own encoding/gob and prints what it read, so
// tests can compare the agent's encoder with the format's reference decoder.
//
// Usage: gob_oracle FILE...   Each file holds one datagram and is decoded as a fresh stream.
// Output: one JSON line per file: {"file": i, "obs": [...]} or {"file": i, "error": "..."}.
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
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

type result struct {
	File  int           `json:"file"`
	Obs   []Observation `json:"obs,omitempty"`
	Error string        `json:"error,omitempty"`
}

func decode(data []byte) ([]Observation, error) {
	dec := gob.NewDecoder(bytes.NewReader(data))
	var obs []Observation
	if err := dec.Decode(&obs); err != nil {
		return nil, err
	}
	// A datagram holds exactly one value: anything after it is a fault of the sender.
	var extra []Observation
	if err := dec.Decode(&extra); err != io.EOF {
		return nil, fmt.Errorf("trailing data after the first value: %v", err)
	}
	return obs, nil
}

func main() {
	out := json.NewEncoder(os.Stdout)
	for i, name := range os.Args[1:] {
		r := result{File: i}
		data, err := os.ReadFile(name)
		if err == nil {
			r.Obs, err = decode(data)
		}
		if err != nil {
			r.Error = err.Error()
		}
		if err := out.Encode(r); err != nil {
			os.Exit(2)
		}
	}
}
