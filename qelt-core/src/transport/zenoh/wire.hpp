#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.hpp"

// The Zenoh 1.x wire format (protocol version 0x09) for the messages a client session sends
// and receives. Decoding never trusts a length: every read is bounded by what is left.
namespace qelt_core::transport::zenoh::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kProtocolVersion = 0x09;
// Frame sequence numbers and request ids both 32 bits: 0b10 in each 2-bit field.
inline constexpr std::uint8_t kDefaultResolution = 0x0A;
inline constexpr std::uint16_t kDefaultBatchSize = 65535;
// Protocol patch levels: from 1 on, the first fragment of every chain carries the "first"
// marker and a receiver ignores fragments that come without a chain start.
inline constexpr std::uint8_t kNoPatch = 0;
inline constexpr std::uint8_t kPatchFragmentMarkers = 1;
inline constexpr std::uint8_t kCurrentPatch = kPatchFragmentMarkers;

enum class WhatAmI : std::uint8_t { Router = 0, Peer = 1, Client = 2 };

namespace mid {
inline constexpr std::uint8_t kOam = 0x00;
inline constexpr std::uint8_t kInit = 0x01;
inline constexpr std::uint8_t kOpen = 0x02;
inline constexpr std::uint8_t kClose = 0x03;
inline constexpr std::uint8_t kKeepAlive = 0x04;
inline constexpr std::uint8_t kFrame = 0x05;
inline constexpr std::uint8_t kFragment = 0x06;
inline constexpr std::uint8_t kJoin = 0x07;
inline constexpr std::uint8_t kNetInterest = 0x19;
inline constexpr std::uint8_t kNetResponseFinal = 0x1a;
inline constexpr std::uint8_t kNetResponse = 0x1b;
inline constexpr std::uint8_t kNetRequest = 0x1c;
inline constexpr std::uint8_t kNetPush = 0x1d;
inline constexpr std::uint8_t kNetDeclare = 0x1e;
inline constexpr std::uint8_t kNetOam = 0x1f;
}  // namespace mid

namespace close_reason {
inline constexpr std::uint8_t kGeneric = 0x00;
inline constexpr std::uint8_t kUnsupported = 0x01;
inline constexpr std::uint8_t kInvalid = 0x02;
inline constexpr std::uint8_t kMaxSessions = 0x03;
inline constexpr std::uint8_t kMaxLinks = 0x04;
inline constexpr std::uint8_t kExpired = 0x05;
inline constexpr std::uint8_t kUnresponsive = 0x06;
inline constexpr std::uint8_t kConnectionToSelf = 0x07;
}  // namespace close_reason

std::string_view close_reason_name(std::uint8_t reason);

// Appends the wire forms; the variable-length integer is little-endian base 128.
class Writer {
public:
    explicit Writer(Bytes& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16le(std::uint16_t v);
    void varint(std::uint64_t v);
    void raw(ByteView bytes);
    void raw(std::string_view text);
    void zbytes(ByteView bytes);       // varint length, then the bytes
    void zbytes(std::string_view text);

private:
    Bytes& out_;
};

std::size_t varint_size(std::uint64_t v);
inline constexpr std::size_t kMaxVarintSize = 10;  // a 64-bit value, seven bits a byte
// Writes `v` at `at`, which has room for varint_size(v) bytes; returns where it ends. Every
// varint this side writes goes through it, straight into a buffer or through a Writer.
inline std::uint8_t* write_varint(std::uint8_t* at, std::uint64_t v) {
    while (v > 0x7F) {
        *at++ = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(v);
    return at;
}

class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}
    bool empty() const { return pos_ >= data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::uint8_t peek() const { return data_[pos_]; }
    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16le();
    Result<std::uint64_t> varint();
    // A varint that must fit `max`; larger values are a decoding error.
    Result<std::uint64_t> varint_max(std::uint64_t max, std::string_view field);
    Result<ByteView> take(std::size_t n);
    Result<ByteView> zbytes(std::string_view field);  // varint length, then that many bytes
    ByteView rest();

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// ---- Extensions -------------------------------------------------------------------------
namespace ext {
inline constexpr std::uint8_t kMore = 0x80;       // another extension follows
inline constexpr std::uint8_t kMandatory = 0x10;  // the receiver must understand it
inline constexpr std::uint8_t kEncMask = 0x60;
inline constexpr std::uint8_t kEncUnit = 0x00;
inline constexpr std::uint8_t kEncZ64 = 0x20;
inline constexpr std::uint8_t kEncZBuf = 0x40;
inline constexpr std::uint8_t kIdMask = 0x0f;
}  // namespace ext

struct Extension {
    std::uint8_t header = 0;  // id, encoding and mandatory bit, without the "more" bit
    std::uint64_t z64 = 0;
    ByteView zbuf;
    std::uint8_t id() const { return header & ext::kIdMask; }
    bool mandatory() const { return (header & ext::kMandatory) != 0; }
};

// Reads one extension; sets `more` from its header.
Result<Extension> read_extension(Reader& r, bool& more);

// ---- Establishment ----------------------------------------------------------------------
struct InitSyn {
    WhatAmI whatami = WhatAmI::Client;
    Bytes zid;  // 1 to 16 bytes
    std::uint8_t resolution = kDefaultResolution;
    std::uint16_t batch_size = kDefaultBatchSize;
    bool usrpwd = false;  // offer user/password authentication
    std::uint8_t patch = kNoPatch;  // announced in the patch extension when not kNoPatch
};

struct InitAck {
    std::uint8_t version = 0;
    WhatAmI whatami = WhatAmI::Router;
    Bytes zid;
    std::uint8_t resolution = kDefaultResolution;
    std::uint16_t batch_size = kDefaultBatchSize;
    Bytes cookie;
    std::optional<std::uint64_t> usrpwd_nonce;
    bool qos = false;
    std::optional<std::uint64_t> patch;
};

struct OpenSyn {
    std::uint64_t lease_ms = 10'000;
    std::uint64_t initial_sn = 0;
    Bytes cookie;
    std::optional<std::string> usrpwd_user;
    Bytes usrpwd_hmac;
};

struct OpenAck {
    std::uint64_t lease_ms = 0;
    std::uint64_t initial_sn = 0;
    bool usrpwd_ack = false;
};

void encode_init_syn(Bytes& out, const InitSyn& m);
void encode_open_syn(Bytes& out, const OpenSyn& m);

// The proof of the user/password extension: HMAC-SHA3-256 keyed with the router's nonce
// (eight little-endian bytes) over the password; empty when the digest is not available.
Bytes usrpwd_hmac(std::uint64_t nonce, std::string_view password);

// ---- Session messages -------------------------------------------------------------------
struct Close {
    std::uint8_t reason = close_reason::kGeneric;
    bool session = true;
};
struct KeepAlive {};
struct TransportOam {};

void encode_close(Bytes& out, const Close& m);
void encode_keep_alive(Bytes& out);
// Frame header; the network messages follow it in the same batch.
void encode_frame_header(Bytes& out, bool reliable, std::uint64_t sn);
// `first` marks the first fragment of a chain (patch 1 and later).
void encode_fragment_header(Bytes& out, bool reliable, bool more, std::uint64_t sn, bool first = false);
std::size_t frame_header_size(std::uint64_t sn);

struct WireExpr {
    std::uint16_t scope = 0;
    std::string suffix;
    bool sender_mapping = false;  // the scope is one the sender declared
};

struct Push {
    WireExpr key;
    bool is_put = true;  // false: a delete
    Bytes payload;
};
struct DeclareKeyExpr {
    std::uint16_t id = 0;
    WireExpr key;
};
struct UndeclareKeyExpr {
    std::uint16_t id = 0;
};
// A network message this client has no use for, read to its end and dropped.
struct Skipped {
    std::string_view kind;
};
using NetworkMessage = std::variant<Push, DeclareKeyExpr, UndeclareKeyExpr, Skipped>;

// Network messages a client sends.
void encode_push_put(Bytes& out, std::string_view key, ByteView payload);
// The same put written at `at`, which has room for exactly push_put_size(key, payload) bytes:
// a publisher encodes on its own stack, where nothing else waits for it.
std::size_t push_put_size(std::string_view key, ByteView payload);
void write_push_put(std::uint8_t* at, std::string_view key, ByteView payload);
void encode_declare_subscriber(Bytes& out, std::uint32_t id, std::string_view key);
void encode_undeclare_subscriber(Bytes& out, std::uint32_t id);

struct Frame {
    bool reliable = true;
    std::uint64_t sn = 0;
    std::vector<NetworkMessage> messages;
};
struct Fragment {
    bool reliable = true;
    bool more = false;
    bool first = false;
    bool drop = false;
    std::uint64_t sn = 0;
    Bytes payload;
};

using TransportMessage = std::variant<InitAck, OpenAck, Close, KeepAlive, Frame, Fragment, TransportOam>;

// Decodes one network message (as found in a frame or a reassembled fragment chain).
Result<NetworkMessage> decode_network_message(Reader& r);
// Decodes every transport message of one batch. An unknown message, a malformed one or an
// unknown mandatory extension fails the whole batch: the link cannot be trusted after it.
Result<std::vector<TransportMessage>> decode_batch(ByteView batch);

// The "zenoh: " error for a malformed message.
CoreError decode_error(std::string_view what);

}  // namespace qelt_core::transport::zenoh::wire
