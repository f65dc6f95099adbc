// khttpc_body.h: the HTTP client's body read into the caller's own block (not exported).
//
// KHCService reads each body piece into the client's read buffer, one read of the
// configured size per call, and the caller copies it out.  The driver gathers a whole
// document into one block anyway, so it reads the body straight into that block instead:
// reads as large as the block's free room allows (up to what the transport takes at once
// and what is left of an announced length), and no copy.  Every rule of the body step
// stays the client's: the Content-Length checks, the chunked decoding (done in place in
// the caller's block), the closing alert that must end an https body of unknown length,
// the inactivity deadline, the maximum time and the diagnostic notes.
#ifndef KGW_INTERNAL_KHTTPC_BODY_H
#define KGW_INTERNAL_KHTTPC_BODY_H

#ifndef __cplusplus
#error "khttpc_body.h is the library's internal C++ client interface"
#endif

#include <cstddef>
#include <cstdint>

#include "kgw/khttpc.h"

namespace kgw::http {

// One body step of a transfer in state 4 (KHC_READ_BODY), as KHCService would take it,
// but read into [into, into + room): *count tells how many body bytes this call wrote
// there (decoded ones for a chunked body).  The block must hold one more writable byte
// after the room (the driver's terminating byte): a reply that announced its length is
// read with one byte to spare beyond what is left of it, so that a peer sending more
// than it announced fails at once with -1205 instead of having the excess cut off.
// wait is that of KHCService.  Returns the state after the step, as KHCService does;
// in any other state than 4 nothing is read and the state is returned.  -1202 (the state
// untouched) for a null client, into or count, or a room of 0.
//
// Over a plain connection, while more than kBodyLowWater bytes of an announced body are
// still to come and the room takes more than that, the socket's receive low-water mark is
// kBodyLowWater: the read's wait then ends once that many bytes have come (or the body's
// end, an error, a receive buffer about to fill), and at the latest after
// kBodyLowWaterWaitMs, when whatever has come is read.  So the step may return with
// nothing read before its wait is over; it is called again as after any empty step.  The
// mark is the system's again once less is left, and before the connection is kept for the
// next request.
int ReadBodyInto(KHCClient *client, uint8_t *into, size_t room, int32_t wait,
                 uint32_t *count) noexcept;

// Without the mark every few segments of the server's wake the reader for a read of its
// own, and the read after it finds the socket empty: a read, a wait and another read each
// time, some twenty system calls and ten wake-ups per MiB.
constexpr uint32_t kBodyLowWater = 128u << 10;

// A server that sends less than the mark in this time is still read as its bytes come, and
// the inactivity deadline still counts from the last byte that came.
constexpr int32_t kBodyLowWaterWaitMs = 50;

}  // namespace kgw::http

#endif  // KGW_INTERNAL_KHTTPC_BODY_H
