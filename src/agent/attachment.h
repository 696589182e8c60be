#pragma once

#include "agent/agent_state.h"
#include "config/config.h"
#include "peripheral/peripheral.h"

namespace tavix::agent {

// The attachment pass at the end of a cycle whose box queue is served: for
// every identifier stored at the start of the pass, in stored order, rebuilds
// the record (vendor id from characters 1-4, product id from 5-8), and
// attaches it when admitted by the allow-list, present on the bus and its
// queue has no consumer. A HID device whose details cannot be read ends the
// pass with the error's text logged. An identifier shorter than eight
// characters cannot be split: it is skipped with the line
// "skipping stored peripheral identifier shorter than 8 characters: %s". An
// identifier stored twice is attached once.
//
// Runs on the main thread.
void addRegisteredPeripherals(AgentState& state);

// Attaches one record: when the cloud answers its health check (else the
// line "unable to connect to Orvel Core"), the box is activated, holds a
// connection string and a broker connection. An unregistered record is first
// registered with the cloud and its identifier stored (registerOnce, which
// logs the outcome; a failure ends the attempt). Then a queue server task is
// started on the record's queue "%d-%s-%s", which owns the record from then
// on. Returns at
// once; does not ask whether the queue already has a consumer.
//
// Runs on the main thread (attachment pass) or the hot-plug event task.
void registeredPeripheral(AgentState& state, peripheral::Peripheral peripheral);

}  // namespace tavix::agent
