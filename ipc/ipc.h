// The link to the parent daemon over the inherited seq-packet socket.
//
// The packets as bytes (header, framing, identification, target selection)
// are plain code in ipc/framing.h; link.cc (reading) and send.cc (writing)
// hold the handlers over the core's members.
//
// Threads: StartReading, OnPacketData and WriteNext run on the I/O thread
// (StartReading once from the main thread before the I/O thread starts);
// QueuePacket may be called from any thread; FinishSending is called by the
// teardown on the main thread while the I/O thread still runs.
//
// The send path is open while core.linkOpen is set. QueuePacket looks at it
// and posts under core.sendGateMutex, and whoever closes the path clears it
// under the same mutex, so every packet accepted is posted before the close.
//
// What waits for the parent is bounded: QueuePacket counts the bytes it
// accepts in core.sendQueuedBytes (atomic, on the caller's thread) and
// refuses a packet that would take them past kSendQueueBound; the I/O thread
// takes a packet's bytes off when it frees the buffer. sendQueue itself stays
// the I/O thread's.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/dvrcore.h"

// Queues one asynchronous read into the free part of rxBuffer.
void StartReading(dvrcore& core);
// Completion handler of that read: handles every complete packet in order
// (identification into parentFile, parentVersion and background under
// coreMutex; stop; a plugin's packet to its IOCTL code 4), keeps a partial
// one for the next read, and reads again. A read error or the end of the
// stream is the loss of the link: logged, the socket and the send path
// closed, no more reads; unless a stop has been requested already,
// watchdogWait is set (logged too) and the stop requested.
void OnPacketData(dvrcore& core, const boost::system::error_code& error, std::size_t bytes);
// Most bytes of packets that may wait for the parent, queued or being written.
inline constexpr size_t kSendQueueBound = size_t{4} << 20;

// Takes ownership of the malloc'd `buffer` and sends it to the parent as one
// packet, after the packets queued before it. Returns false, and leaves the
// buffer with the caller, when the send path is closed or when the packet
// would take what waits for the parent past kSendQueueBound (a packet larger
// than the bound included). The first such refusal since everything accepted
// was last written logs one level-50 line. Any thread, no core lock held.
bool QueuePacket(dvrcore& core, void* buffer, uint32_t length) EXCLUDES(core.sendGateMutex);
// Writes the packet at the front of sendQueue (I/O thread).
void WriteNext(dvrcore& core);

// The teardown's end of the link: closes the send path (every later
// QueuePacket is refused), then lets the I/O thread write the packets
// accepted before, in order, for at most `bound` from this call, and stops
// core.io once they are written, a write failed or the bound has passed.
// Returns at once; the caller joins the I/O thread. What is still queued
// then stays in sendQueue.
void FinishSending(dvrcore& core, std::chrono::milliseconds bound) EXCLUDES(core.sendGateMutex);
