// The protocol state of one stream: what the protocol logic (core.hpp) reads and changes. The
// public Stream (stream.hpp) is built on it.
#pragma once

#include "mux/config.hpp"
#include "mux/recv_buffer.hpp"
#include "mux/wait_list.hpp"

#include <cstdint>

namespace gorv::mux::detail {

enum class StreamStatus : std::uint8_t {
  kInit,         // opened here, SYN not sent yet
  kSynSent,      // opened here, ACK not received yet
  kSynReceived,  // opened by the peer, ACK not sent yet
  kEstablished,
  kLocalClose,   // this side sent FIN
  kRemoteClose,  // the peer sent FIN
  kClosed,
  kReset,
};

const char* status_name(StreamStatus s);

struct StreamState {
  StreamState(std::uint32_t stream_id, std::uint32_t window)
      : id(stream_id), recv_window(window), send_window(window) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  std::uint32_t id;
  std::uint32_t serial = 0;  // tells apart streams that used the same ID one after the other
  StreamStatus status = StreamStatus::kInit;
  bool in_table = false;
  bool awaiting_ack = false;  // holds one of the places for streams whose ACK is due
  bool close_timer = false;   // our FIN waits for the peer's
  bool writing = false;       // a write holds the stream's turn

  std::uint32_t recv_window;
  std::uint32_t send_window;
  // Payload bytes of the DATA frame being received that have not arrived yet; already taken
  // off recv_window.
  std::uint32_t rx_pending = 0;

  RecvBuffer buf;
  // A reader waiting with an empty receive buffer lends its own buffer: the receive side
  // puts the next payload bytes straight into it, counts them in direct_n, and ends the loan
  // (direct = nullptr, reader woken) once it is full or the frame's payload is complete.
  std::uint8_t* direct = nullptr;
  std::uint32_t direct_cap = 0;
  std::uint32_t direct_n = 0;
  bool direct_busy = false;    // the connection is reading into `direct` right now
  bool direct_recall = false;  // the reader wants its buffer back as soon as that read ends

  Clock::time_point read_deadline{};
  Clock::time_point write_deadline{};

  WaitList readers;     // reads waiting for data, FIN, RST, a deadline or the session's end
  WaitList writers;     // the write holding the turn, waiting for send window
  WaitList write_turn;  // further writes waiting for their turn

  // Bytes received and not yet read.
  std::size_t buffered() const { return buf.size() + direct_n; }
};

}  // namespace gorv::mux::detail
