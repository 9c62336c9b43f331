// The link to the parent daemon over the inherited seq-packet socket.
//
// Threads: StartReading, OnPacketData and WriteNext run on the I/O thread
// (StartReading once from the main thread before the I/O thread starts);
// QueuePacket may be called from any thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

class dvrcore;

// Queues one asynchronous read into the free part of rxBuffer.
void StartReading(dvrcore& core);
// Completion handler of that read.
void OnPacketData(dvrcore& core, const boost::system::error_code& error, std::size_t bytes);
// Takes ownership of the malloc'd `buffer` and sends it to the parent as one
// packet, after the packets queued before it.
void QueuePacket(dvrcore& core, void* buffer, uint32_t length);
// Writes the packet at the front of sendQueue (I/O thread).
void WriteNext(dvrcore& core);
