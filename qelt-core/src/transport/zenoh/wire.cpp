/*
 * Converts Zenoh transport batches and network messages between wire bytes and structs. On the way
 * in, decode_batch reads transport messages until the batch is used up and hands the contents of
 * frames to decode_network_message. Network messages carry no total length, so even those reported
 * as Skipped are parsed field by field to find where the next one starts, and one error fails the
 * whole batch. On the way out, encoders append to the caller's buffer. In a handshake with a user,
 * the INIT ack supplies the cookie and the nonce; usrpwd_hmac needs that nonce before
 * encode_open_syn can be called.
 */
#include "transport/zenoh/wire.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/hmac.hpp"

namespace qelt_core::transport::zenoh::wire {
namespace {

// Upper bounds for varint_max: a value checked against kZ16 or kZ32 fits 16 or 32 bits, so the
// narrowing casts that follow lose nothing.
constexpr std::uint64_t kZ16 = 0xFFFF;
constexpr std::uint64_t kZ32 = 0xFFFFFFFF;
constexpr std::uint8_t kFlagZ = 0x80;  // extensions follow the message body
// Put in front by decode_error and taken off again by in_field, so a nested error carries the
// prefix once.
constexpr std::string_view kMalformed = "malformed message: ";

constexpr bool has(std::uint8_t header, std::uint8_t flag) { return (header & flag) != 0; }

// Extension ids 0..15 that a message understands; an unknown one that is mandatory fails.
Status skip_extensions(Reader& r, std::uint16_t known_ids, std::string_view where) {
    // At least one extension is read, so callers test the Z flag first. read_extension rewrites
    // more from each header, and the loop ends after the first extension without that bit.
    bool more = true;
    while (more) {
        auto e = read_extension(r, more);
        if (!e) return fail(e.error());
        // Unknown extensions that are not mandatory are dropped. With known_ids 0, every mandatory
        // extension is an error.
        if (e->mandatory() && (known_ids & (1u << e->id())) == 0) {
            return fail(decode_error(fmt::format("unknown mandatory extension 0x{:02x} in {}", e->header, where)));
        }
    }
    return {};
}

// Builds the known_ids mask with one bit per id: {1, 3} gives 0x0A, so a mandatory extension 2
// (bit 0x04) is refused. Ids must be 0 to 15, as the cast drops higher bits.
constexpr std::uint16_t ids(std::initializer_list<int> list) {
    std::uint16_t mask = 0;
    for (int id : list) mask = static_cast<std::uint16_t>(mask | (1u << id));
    return mask;
}

// Reads a numeric scope and, when named, a text suffix; without the flag the suffix stays empty.
// The two flags are passed in because they sit in a different byte for each message: the message
// header, a declaration header or the interest options. sender_mapping says whose table of
// declared key expressions the scope refers to.
Result<WireExpr> read_wire_expr(Reader& r, bool named, bool sender_mapping) {
    WireExpr key;
    key.sender_mapping = sender_mapping;
    auto scope = r.varint_max(kZ16, "key scope");
    if (!scope) return fail(scope.error());
    key.scope = static_cast<std::uint16_t>(*scope);
    if (named) {
        auto suffix = r.zbytes("key suffix");
        if (!suffix) return fail(suffix.error());
        key.suffix.assign(suffix->begin(), suffix->end());
    }
    return key;
}

// The values are dropped, but the bytes must be consumed exactly, since the next field begins
// right after them.
Status skip_timestamp(Reader& r) {
    if (auto time = r.varint(); !time) return fail(time.error());
    auto id = r.zbytes("timestamp id");
    if (!id) return fail(id.error());
    if (id->size() > 16) return fail(decode_error("timestamp id longer than 16 bytes"));
    return {};
}

// The lowest bit of the encoding number tells whether a schema follows: 13 is followed by one, 12
// is not.
Status skip_encoding(Reader& r) {
    auto id = r.varint_max(kZ32, "encoding");
    if (!id) return fail(id.error());
    if ((*id & 1) != 0) {
        auto schema = r.zbytes("encoding schema");
        if (!schema) return fail(schema.error());
        if (schema->size() > 255) return fail(decode_error("encoding schema longer than 255 bytes"));
    }
    return {};
}

// The body of a push (and of a reply or a request): a put or a delete, after its header.
Status read_put_or_del(Reader& r, std::uint8_t header_byte, Push& push) {
    const auto* header = &header_byte;
    // The low five bits are the message id and the top three are flags. For example 0xC1 is id 1,
    // a PUT, with 0x80 (extensions) and 0x40 (encoding) set, and no timestamp.
    const std::uint8_t id = *header & 0x1f;
    if (id == 0x01) {  // PUT: T timestamp, E encoding, Z extensions, then the payload
        push.is_put = true;
        if (has(*header, 0x20)) {
            if (auto ok = skip_timestamp(r); !ok) return ok;
        }
        if (has(*header, 0x40)) {
            if (auto ok = skip_encoding(r); !ok) return ok;
        }
        if (has(*header, kFlagZ)) {
            // 1 source info, 3 attachment; shared memory (2) is never negotiated here.
            if (auto ok = skip_extensions(r, ids({1, 3}), "PUT"); !ok) return ok;
        }
        // The 32-bit bound comes first, then take checks that this many bytes are really there. No
        // memory is reserved from the announced length alone.
        auto payload = r.varint_max(kZ32, "payload length");
        if (!payload) return fail(payload.error());
        auto bytes = r.take(*payload);
        if (!bytes) return fail(bytes.error());
        // Copied, because take returns a view into the batch buffer and the message may outlive
        // it.
        push.payload.assign(bytes->begin(), bytes->end());
        return {};
    }
    if (id == 0x02) {  // DEL: T timestamp, Z extensions
        // The payload is left as it was; a delete has none on the wire.
        push.is_put = false;
        if (has(*header, 0x20)) {
            if (auto ok = skip_timestamp(r); !ok) return ok;
        }
        if (has(*header, kFlagZ)) {
            if (auto ok = skip_extensions(r, ids({1, 3}), "DEL"); !ok) return ok;
        }
        return {};
    }
    return fail(decode_error(fmt::format("unexpected data message 0x{:02x}", *header)));
}

// For bodies whose header is still unread. read_request and read_response look at the body header
// themselves first; read_request then passes it on to read_put_or_del directly.
Status read_push_body(Reader& r, Push& push) {
    auto header = r.u8();
    if (!header) return fail(header.error());
    return read_put_or_del(r, *header, push);
}

// Two headers are involved: header belongs to the DECLARE envelope, and d, read after the
// envelope's extensions, belongs to the declaration inside. Only declared and undeclared key
// expressions are returned with content, since later messages may refer to their ids; the other
// kinds are parsed and reported as Skipped.
Result<NetworkMessage> read_declare(Reader& r, std::uint8_t header) {
    if (has(header, 0x20)) {  // I: answers an interest
        if (auto id = r.varint_max(kZ32, "interest id"); !id) return fail(id.error());
    }
    if (has(header, kFlagZ)) {
        if (auto ok = skip_extensions(r, ids({1, 2, 3}), "DECLARE"); !ok) return fail(ok.error());
    }
    auto d = r.u8();
    if (!d) return fail(d.error());
    const std::uint8_t kind = *d & 0x1f;
    switch (kind) {
        case 0x00: {  // declare key expression: id, then the expression in the sender's mapping
            DeclareKeyExpr decl;
            auto id = r.varint_max(kZ16, "key expression id");
            if (!id) return fail(id.error());
            decl.id = static_cast<std::uint16_t>(*id);
            // The mapping is fixed to the sender's, so bit 0x40 is not consulted here as it is for
            // the declarations below.
            auto key = read_wire_expr(r, has(*d, 0x20), true);
            if (!key) return fail(key.error());
            decl.key = std::move(*key);
            if (has(*d, kFlagZ)) {
                if (auto ok = skip_extensions(r, 0, "D_KEYEXPR"); !ok) return fail(ok.error());
            }
            return decl;
        }
        // Forgets a key expression id; the message holds just the id and optional extensions.
        case 0x01: {
            auto id = r.varint_max(kZ16, "key expression id");
            if (!id) return fail(id.error());
            if (has(*d, kFlagZ)) {
                if (auto ok = skip_extensions(r, 0, "U_KEYEXPR"); !ok) return fail(ok.error());
            }
            return UndeclareKeyExpr{static_cast<std::uint16_t>(*id)};
        }
        // These three share one layout: an id, a key expression, then extensions. Only the label
        // in the result differs.
        case 0x02:  // subscriber
        case 0x04:  // queryable
        case 0x06: {  // token
            if (auto id = r.varint_max(kZ32, "declaration id"); !id) return fail(id.error());
            if (auto key = read_wire_expr(r, has(*d, 0x20), has(*d, 0x40)); !key) return fail(key.error());
            if (has(*d, kFlagZ)) {
                if (auto ok = skip_extensions(r, ids({1}), "declaration"); !ok) return fail(ok.error());
            }
            return Skipped{kind == 0x02 ? "subscriber declaration"
                                        : kind == 0x04 ? "queryable declaration" : "token declaration"};
        }
        // The odd kinds undo the even ones before them and carry the id alone.
        case 0x03:
        case 0x05:
        case 0x07: {
            if (auto id = r.varint_max(kZ32, "declaration id"); !id) return fail(id.error());
            if (has(*d, kFlagZ)) {
                // 0x0f carries the undeclared key expression.
                if (auto ok = skip_extensions(r, ids({15}), "undeclaration"); !ok) return fail(ok.error());
            }
            return Skipped{"undeclaration"};
        }
        // Has neither an id nor a key expression, so only extensions can follow.
        case 0x1a:
            if (has(*d, kFlagZ)) {
                if (auto ok = skip_extensions(r, 0, "D_FINAL"); !ok) return fail(ok.error());
            }
            return Skipped{"declare final"};
        default: return fail(decode_error(fmt::format("unknown declaration 0x{:02x}", *d)));
    }
}

// The final form consists of an id and extensions. Reading an options byte for it would swallow
// the first byte of whatever comes next.
Result<NetworkMessage> read_interest(Reader& r, std::uint8_t header) {
    if (auto id = r.varint_max(kZ32, "interest id"); !id) return fail(id.error());
    if (has(header, 0x20) || has(header, 0x40)) {  // current or future: not a final interest
        auto options = r.u8();
        if (!options) return fail(options.error());
        // The flags of the key expression come from the options byte, not from the message header,
        // whose 0x20 and 0x40 have another meaning here.
        if (has(*options, 0x10)) {  // R: restricted to a key expression
            if (auto key = read_wire_expr(r, has(*options, 0x20), has(*options, 0x40)); !key) return fail(key.error());
        }
    }
    if (has(header, kFlagZ)) {
        if (auto ok = skip_extensions(r, ids({1, 2, 3}), "INTEREST"); !ok) return fail(ok.error());
    }
    return Skipped{"interest"};
}

// The request is not answered here, only measured: its body is either a query or a put or delete,
// and both must be read to their end.
Result<NetworkMessage> read_request(Reader& r, std::uint8_t header) {
    if (auto id = r.varint_max(kZ32, "request id"); !id) return fail(id.error());
    if (auto key = read_wire_expr(r, has(header, 0x20), has(header, 0x40)); !key) return fail(key.error());
    if (has(header, kFlagZ)) {
        if (auto ok = skip_extensions(r, ids({1, 2, 3, 4, 5, 6}), "REQUEST"); !ok) return fail(ok.error());
    }
    auto body = r.u8();
    if (!body) return fail(body.error());
    if ((*body & 0x1f) == 0x03) {  // QUERY: C consolidation, P parameters, Z extensions
        if (has(*body, 0x20)) {
            if (auto c = r.u8(); !c) return fail(c.error());
        }
        if (has(*body, 0x40)) {
            if (auto p = r.zbytes("query parameters"); !p) return fail(p.error());
        }
        if (has(*body, kFlagZ)) {
            if (auto ok = skip_extensions(r, ids({1, 3, 5}), "QUERY"); !ok) return fail(ok.error());
        }
        return Skipped{"request"};
    }
    // Scratch space: the content is parsed to move the reader on and then discarded.
    Push inner;
    if (auto ok = read_put_or_del(r, *body, inner); !ok) return fail(ok.error());
    return Skipped{"request"};
}

// The body is a reply or an error. A reply wraps a complete put or delete with its own header,
// hence the nested read_push_body.
Result<NetworkMessage> read_response(Reader& r, std::uint8_t header) {
    if (auto id = r.varint_max(kZ32, "request id"); !id) return fail(id.error());
    if (auto key = read_wire_expr(r, has(header, 0x20), has(header, 0x40)); !key) return fail(key.error());
    if (has(header, kFlagZ)) {
        if (auto ok = skip_extensions(r, ids({1, 2, 3}), "RESPONSE"); !ok) return fail(ok.error());
    }
    auto body = r.u8();
    if (!body) return fail(body.error());
    const std::uint8_t id = *body & 0x1f;
    if (id == 0x04) {  // REPLY: C consolidation, Z extensions, then a put or a delete
        if (has(*body, 0x20)) {
            if (auto c = r.u8(); !c) return fail(c.error());
        }
        if (has(*body, kFlagZ)) {
            if (auto ok = skip_extensions(r, ids({1, 3}), "REPLY"); !ok) return fail(ok.error());
        }
        Push inner;
        if (auto ok = read_push_body(r, inner); !ok) return fail(ok.error());
        return Skipped{"response"};
    }
    if (id == 0x05) {  // ERR: E encoding, Z extensions, payload
        if (has(*body, 0x40)) {
            if (auto ok = skip_encoding(r); !ok) return fail(ok.error());
        }
        if (has(*body, kFlagZ)) {
            if (auto ok = skip_extensions(r, ids({1}), "ERR"); !ok) return fail(ok.error());
        }
        if (auto p = r.zbytes("error payload"); !p) return fail(p.error());
        return Skipped{"response"};
    }
    return fail(decode_error(fmt::format("unexpected response body 0x{:02x}", *body)));
}

// Shared by the transport and the network form. The body uses the same encoding bits as an
// extension, so the header says whether nothing, an integer or a length-prefixed buffer follows;
// the reserved pattern fails, as its length cannot be known.
Status skip_oam_body(Reader& r, std::uint8_t header, std::string_view where) {
    if (auto id = r.varint_max(kZ16, "OAM id"); !id) return fail(id.error());
    if (has(header, kFlagZ)) {
        if (auto ok = skip_extensions(r, ids({1}), where); !ok) return ok;
    }
    switch (header & ext::kEncMask) {
        case ext::kEncUnit: return {};
        case ext::kEncZ64:
            if (auto v = r.varint(); !v) return fail(v.error());
            return {};
        case ext::kEncZBuf:
            if (auto v = r.zbytes("OAM body"); !v) return fail(v.error());
            return {};
        default: return fail(decode_error("OAM with reserved encoding"));
    }
}

// Names the message and the field in a decoding error: "INIT ack: cookie: truncated".
template <typename T>
Result<T> in_field(Result<T> value, std::string_view message, std::string_view field) {
    // Success passes through untouched. On failure the old prefix is removed before decode_error
    // adds it again: "malformed message: truncated" becomes "malformed message: INIT ack: version:
    // truncated".
    if (value) return value;
    std::string_view reason = value.error().detail();
    if (reason.starts_with(kMalformed)) reason.remove_prefix(kMalformed.size());
    return fail(decode_error(fmt::format("{}: {}: {}", message, field, reason)));
}

// Reads the extension chain that the Z flag announces; a set flag with nothing after the
// body is a fault of the sender, named as such rather than as a truncation.
template <typename OnExtension>
Status read_extension_chain(Reader& r, std::uint8_t header, std::string_view message, OnExtension on_extension) {
    if (!has(header, kFlagZ)) return {};
    if (r.empty()) return fail(decode_error(fmt::format("{}: extension flag set but nothing follows", message)));
    bool more = true;
    while (more) {
        auto e = in_field(read_extension(r, more), message, "extension");
        if (!e) return fail(e.error());
        // An error from the callback ends the chain at once, leaving the rest unread.
        if (auto ok = on_extension(*e); !ok) return ok;
    }
    return {};
}

// Decodes the router's answer to our INIT. Bit 0x20 marks an ack, the only form a client expects.
// The version is stored without being compared here, so that is left to the caller.
Result<InitAck> read_init(Reader& r, std::uint8_t header) {
    if (!has(header, 0x20)) return fail(decode_error("unexpected INIT syn from the router"));
    constexpr std::string_view kMessage = "INIT ack";
    InitAck m;
    auto version = in_field(r.u8(), kMessage, "version");
    if (!version) return fail(version.error());
    m.version = *version;
    auto flags = in_field(r.u8(), kMessage, "whatami and id length");
    if (!flags) return fail(flags.error());
    // Two bits could hold four roles, but the value 3 is reserved; rejecting it keeps the cast
    // below within the other three.
    if ((*flags & 0x03) == 0x03) return fail(decode_error("INIT ack: reserved whatami"));
    m.whatami = static_cast<WhatAmI>(*flags & 0x03);
    // The upper four bits hold the id length minus one, so an id has 1 to 16 bytes. With flags
    // 0xF1 the length is 1 + 15 = 16 and the role is 1.
    auto zid = in_field(r.take(1 + (*flags >> 4)), kMessage, "zenoh id");
    if (!zid) return fail(zid.error());
    m.zid.assign(zid->begin(), zid->end());
    // The sizes are optional. Without the flag, resolution and batch_size keep the values InitAck
    // starts with.
    if (has(header, 0x40)) {
        auto resolution = in_field(r.u8(), kMessage, "resolution");
        if (!resolution) return fail(resolution.error());
        // Only the low six bits are kept.
        m.resolution = *resolution & 0x3f;
        auto batch = in_field(r.u16le(), kMessage, "batch size");
        if (!batch) return fail(batch.error());
        m.batch_size = *batch;
    }
    auto cookie = in_field(r.zbytes("cookie"), kMessage, "cookie");
    if (!cookie) return fail(cookie.error());
    if (cookie->size() > kZ16) return fail(decode_error("INIT ack: cookie: longer than 65535 bytes"));
    m.cookie.assign(cookie->begin(), cookie->end());
    auto extensions = read_extension_chain(r, header, kMessage, [&](const Extension& e) -> Status {
        switch (e.id()) {
            case 0x1: m.qos = true; break;
            case 0x3: {  // authentication: a chain of per-method extensions inside
                Reader inner(e.zbuf);
                // An empty buffer means no methods. Entering the loop with it would fail on the
                // missing header. The inner chain needs its own more flag, as the outer one still
                // steers read_extension_chain.
                bool inner_more = !inner.empty();
                while (inner_more) {
                    auto method = in_field(read_extension(inner, inner_more), kMessage, "authentication");
                    if (!method) return fail(method.error());
                    // Requires an integer encoding, since z64 is filled in for that encoding only.
                    // Other methods are passed over.
                    if (method->id() == 0x2 && (method->header & ext::kEncMask) == ext::kEncZ64) {
                        m.usrpwd_nonce = method->z64;
                    }
                }
                break;
            }
            case 0x7: m.patch = e.z64; break;
            // Known ids that need no action. They are listed so that a mandatory one among them
            // does not reach the error below.
            case 0x2: case 0x4: case 0x5: case 0x6: case 0x8: break;
            default:
                if (e.mandatory()) {
                    return fail(decode_error(fmt::format("INIT ack: unknown mandatory extension 0x{:02x}", e.header)));
                }
        }
        return {};
    });
    if (!extensions) return fail(extensions.error());
    return m;
}

// Decodes the last step of the handshake: the router's lease, its first sequence number and, if
// present, the acceptance of the user and password method.
Result<OpenAck> read_open(Reader& r, std::uint8_t header) {
    if (!has(header, 0x20)) return fail(decode_error("unexpected OPEN syn from the router"));
    constexpr std::string_view kMessage = "OPEN ack";
    OpenAck m;
    auto lease = in_field(r.varint(), kMessage, "lease");
    if (!lease) return fail(lease.error());
    // Flag 0x40 means the lease is in seconds, so 10 with the flag becomes 10000 ms. The division
    // tests the range beforehand, because the product could wrap around 64 bits.
    if (has(header, 0x40)) {
        if (*lease > UINT64_MAX / 1000) return fail(decode_error("OPEN ack: lease: out of range"));
        m.lease_ms = *lease * 1000;
    } else {
        m.lease_ms = *lease;
    }
    auto sn = in_field(r.varint(), kMessage, "initial sequence number");
    if (!sn) return fail(sn.error());
    m.initial_sn = *sn;
    auto extensions = read_extension_chain(r, header, kMessage, [&](const Extension& e) -> Status {
        if (e.id() == 0x3) {
            Reader inner(e.zbuf);
            bool inner_more = !inner.empty();
            while (inner_more) {
                auto method = in_field(read_extension(inner, inner_more), kMessage, "authentication");
                if (!method) return fail(method.error());
                // The presence of method 2 is the whole message, so its encoding is not examined.
                if (method->id() == 0x2) m.usrpwd_ack = true;
            }
        } else if (e.id() > 0x8 && e.mandatory()) {
            // Ids up to 8 are ignored even when mandatory; above that, only optional ones are.
            return fail(decode_error(fmt::format("OPEN ack: unknown mandatory extension 0x{:02x}", e.header)));
        }
        return {};
    });
    if (!extensions) return fail(extensions.error());
    return m;
}

// Masks off the flags and relies on the network ids forming one unbroken range from kNetInterest
// to kNetOam. decode_batch uses it to find the end of a frame, so a transport id inside that range
// would be read as a network message.
bool is_network_id(std::uint8_t header) {
    const std::uint8_t id = header & 0x1f;
    return id >= mid::kNetInterest && id <= mid::kNetOam;
}

}  // namespace

CoreError decode_error(std::string_view what) { return CoreError::zenoh(fmt::format("{}{}", kMalformed, what)); }

std::string_view close_reason_name(std::uint8_t reason) {
    switch (reason) {
        case close_reason::kGeneric: return "generic";
        case close_reason::kUnsupported: return "unsupported";
        case close_reason::kInvalid: return "invalid";
        case close_reason::kMaxSessions: return "max sessions";
        case close_reason::kMaxLinks: return "max links";
        case close_reason::kExpired: return "expired";
        case close_reason::kUnresponsive: return "unresponsive";
        case close_reason::kConnectionToSelf: return "connection to self";
        default: return "unknown";
    }
}

// Low byte first, the order Reader::u16le expects: 0x1234 is written as 0x34, 0x12.
void Writer::u16le(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Writer::varint(std::uint64_t v) {
    std::array<std::uint8_t, kMaxVarintSize> encoded;
    // write_varint returns the position just past its last byte, which serves as the end of the
    // range to insert.
    out_.insert(out_.end(), encoded.data(), write_varint(encoded.data(), v));
}

void Writer::raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
void Writer::raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

// Length first, then the bytes; Reader::zbytes is the counterpart.
void Writer::zbytes(ByteView bytes) {
    varint(bytes.size());
    raw(bytes);
}

void Writer::zbytes(std::string_view text) {
    varint(text.size());
    raw(text);
}

// Seven bits fit in each byte, so 0 to 127 take one byte, 128 takes two and the largest 64-bit
// value ten. The result must agree with write_varint, because push_put_size uses it to reserve
// exact room.
std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v > 0x7F) {
        v >>= 7;
        ++n;
    }
    return n;
}

Result<std::uint8_t> Reader::u8() {
    if (pos_ >= data_.size()) return fail(decode_error("truncated"));
    return data_[pos_++];
}

Result<std::uint16_t> Reader::u16le() {
    if (remaining() < 2) return fail(decode_error("truncated"));
    // Both bytes are known to exist, as the check above covers the pair; on failure the position
    // does not move.
    const auto v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

// Seven bits per byte, lowest group first, with the top bit meaning that more follow. For 0xAC
// 0x02: 0x2C is 44, plus 2 shifted by 7 is 256, giving 300. A failure can leave the position
// inside the integer, so the reader should not be used to resume after an error.
Result<std::uint64_t> Reader::varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ >= data_.size()) return fail(decode_error("truncated integer"));
        const std::uint8_t b = data_[pos_++];
        const std::uint64_t bits = b & 0x7F;
        // Nine bytes supply 63 bits, so the tenth can add only bit 63. Anything above 1 there
        // would be shifted out silently.
        if (i == 9 && bits > 1) return fail(decode_error("integer overflows 64 bits"));
        value |= bits << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return fail(decode_error("integer longer than 10 bytes"));
}

Result<std::uint64_t> Reader::varint_max(std::uint64_t max, std::string_view field) {
    auto v = varint();
    if (!v) return v;
    if (*v > max) return fail(decode_error(fmt::format("{} out of range", field)));
    return v;
}

// Returns a view, not a copy, so it is valid only while the underlying buffer lives. The test
// compares with what remains instead of adding to pos_, which could wrap for a huge n.
Result<ByteView> Reader::take(std::size_t n) {
    if (n > remaining()) return fail(decode_error("truncated"));
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

Result<ByteView> Reader::zbytes(std::string_view field) {
    auto n = varint();
    if (!n) return fail(n.error());
    // Compared while still 64 bits wide, so the cast below cannot shorten a huge length into a
    // plausible one.
    if (*n > remaining()) return fail(decode_error(fmt::format("{} longer than the message", field)));
    return take(static_cast<std::size_t>(*n));
}

// Always succeeds; at the end of the data the view is empty.
ByteView Reader::rest() {
    auto out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
}

// Reads one extension and reports through more whether another follows. On failure more may be
// unchanged, so callers must check the result before looping.
Result<Extension> read_extension(Reader& r, bool& more) {
    auto header = r.u8();
    if (!header) return fail(header.error());
    more = (*header & ext::kMore) != 0;
    Extension e;
    // The chain bit is cleared, leaving a header that is the same wherever the extension stands in
    // the chain.
    e.header = *header & static_cast<std::uint8_t>(~ext::kMore);
    switch (*header & ext::kEncMask) {
        case ext::kEncUnit: break;
        case ext::kEncZ64: {
            auto v = r.varint();
            if (!v) return fail(v.error());
            e.z64 = *v;
            break;
        }
        case ext::kEncZBuf: {
            auto len = r.varint_max(kZ32, "extension length");
            if (!len) return fail(len.error());
            auto body = r.take(static_cast<std::size_t>(*len));
            if (!body) return fail(body.error());
            // Still a view into the reader's data. The handshake decoders open a second Reader on
            // it, which works as long as the batch is alive.
            e.zbuf = *body;
            break;
        }
        default: return fail(decode_error("extension with reserved encoding"));
    }
    return e;
}

void encode_init_syn(Bytes& out, const InitSyn& m) {
    Writer w(out);
    // Both sizes are written if either differs from its default, since one flag announces the
    // pair.
    const bool sizes = m.resolution != kDefaultResolution || m.batch_size != kDefaultBatchSize;
    std::uint8_t header = mid::kInit;
    if (sizes) header |= 0x40;
    // Must match the conditions for the extensions written below; otherwise the peer would miss
    // them or look for ones that are absent.
    if (m.usrpwd || m.patch != kNoPatch) header |= kFlagZ;
    w.u8(header);
    w.u8(kProtocolVersion);
    // Mirrors the split in read_init: the upper half is the id length minus one, so the id must
    // have 1 to 16 bytes. A 16-byte id gives 0xF0 plus the role.
    w.u8(static_cast<std::uint8_t>(((m.zid.size() - 1) << 4) | static_cast<std::uint8_t>(m.whatami)));
    w.raw(m.zid);
    if (sizes) {
        w.u8(m.resolution);
        w.u16le(m.batch_size);
    }
    const bool patch = m.patch != kNoPatch;
    if (m.usrpwd) {
        // Authentication extension (id 3, a byte buffer) holding the user/password
        // method's own unit extension (id 2): "I can authenticate with a user and password".
        w.u8(static_cast<std::uint8_t>(0x03 | ext::kEncZBuf | (patch ? ext::kMore : 0)));
        const std::uint8_t inner[] = {0x02};
        w.zbytes(inner);
    }
    if (patch) {
        // Patch extension (id 7, an integer). Peers answer with the lower of the two levels;
        // some peers answer malformed when it is missing.
        w.u8(0x07 | ext::kEncZ64);
        w.varint(m.patch);
    }
}

void encode_open_syn(Bytes& out, const OpenSyn& m) {
    Writer w(out);
    // Whole seconds are sent in the shorter form: 10000 ms goes out as 10 with flag 0x40, while
    // 1500 ms goes out as 1500 without it.
    const bool seconds = m.lease_ms % 1000 == 0;
    std::uint8_t header = mid::kOpen;
    if (seconds) header |= 0x40;
    if (m.usrpwd_user) header |= kFlagZ;
    w.u8(header);
    w.varint(seconds ? m.lease_ms / 1000 : m.lease_ms);
    w.varint(m.initial_sn);
    w.zbytes(m.cookie);
    if (m.usrpwd_user) {
        // Built from the inside out, because each level is preceded by its length. For the user
        // "ab" and a 32-byte HMAC, the method body is 1 + 2 + 1 + 32 = 36 bytes and the
        // authentication body 1 + 1 + 36 = 38.
        Bytes method_body;
        Writer mb(method_body);
        mb.zbytes(*m.usrpwd_user);
        mb.zbytes(m.usrpwd_hmac);
        Bytes auth_body;
        Writer ab(auth_body);
        ab.u8(0x02 | ext::kEncZBuf);
        ab.zbytes(method_body);
        w.u8(0x03 | ext::kEncZBuf);
        w.zbytes(auth_body);
    }
}

// The nonce is the key, as eight bytes with the lowest first, and the password is the message, so
// the password itself is not sent. An empty result means the HMAC could not be computed.
Bytes usrpwd_hmac(std::uint64_t nonce, std::string_view password) {
    std::uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    auto tag = crypto::hmac_sha3_256(key, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    return tag ? std::move(*tag) : Bytes{};
}

// Bit 0x20 tells whether the whole session is closed; decode_batch reads it back the same way.
void encode_close(Bytes& out, const Close& m) {
    out.push_back(static_cast<std::uint8_t>(mid::kClose | (m.session ? 0x20 : 0x00)));
    out.push_back(m.reason);
}

void encode_keep_alive(Bytes& out) { out.push_back(mid::kKeepAlive); }

// Only the header: network messages are appended right behind it, with no count or length.
void encode_frame_header(Bytes& out, bool reliable, std::uint64_t sn) {
    Writer w(out);
    w.u8(static_cast<std::uint8_t>(mid::kFrame | (reliable ? 0x20 : 0x00)));
    w.varint(sn);
}

// The payload goes directly after this header and must be the last thing in the batch, because the
// receiver takes everything that remains. With first set, the header is one byte longer than
// frame_header_size gives for the same sequence number.
void encode_fragment_header(Bytes& out, bool reliable, bool more, std::uint64_t sn, bool first) {
    Writer w(out);
    w.u8(static_cast<std::uint8_t>(mid::kFragment | (reliable ? 0x20 : 0x00) | (more ? 0x40 : 0x00) |
                                   (first ? kFlagZ : 0x00)));
    w.varint(sn);
    if (first) w.u8(0x02);  // the "first" marker: extension id 2, unit, the last one
}

std::size_t frame_header_size(std::uint64_t sn) { return 1 + varint_size(sn); }

// Counts exactly what write_push_put writes: two bytes for the header and the scope, one for the
// PUT header, plus both lengths and contents. The key "a/b" with a 5-byte payload takes 2 + 1 + 3
// + 1 + 1 + 5 = 13 bytes. Change the two functions together.
std::size_t push_put_size(std::string_view key, ByteView payload) {
    return 2 + varint_size(key.size()) + key.size() + 1 + varint_size(payload.size()) + payload.size();
}

// Checks no bounds: the caller must provide push_put_size bytes at the given place.
void write_push_put(std::uint8_t* at, std::string_view key, ByteView payload) {
    // PUSH with a named key in our own (empty) scope: N and M set, no extensions, since the
    // default quality of service is not written.
    *at++ = mid::kNetPush | 0x20 | 0x40;
    *at++ = 0;  // scope 0
    at = write_varint(at, key.size());
    at = std::copy(key.begin(), key.end(), at);
    *at++ = 0x01;  // PUT without timestamp, encoding or extensions
    at = write_varint(at, payload.size());
    std::copy(payload.begin(), payload.end(), at);
}

// Sized first, then written in place: the zeros the resize stores cost less than appending
// the pieces one by one, each with its own check for room.
void encode_push_put(Bytes& out, std::string_view key, ByteView payload) {
    // Kept as an offset because the resize may move the buffer. For the same reason key and
    // payload must not point into out.
    const std::size_t start = out.size();
    out.resize(start + push_put_size(key, payload));
    write_push_put(out.data() + start, key, payload);
}

// The id is what encode_undeclare_subscriber later uses to withdraw the declaration, so the caller
// has to keep it.
void encode_declare_subscriber(Bytes& out, std::uint32_t id, std::string_view key) {
    Writer w(out);
    w.u8(mid::kNetDeclare);
    w.u8(0x02 | 0x20 | 0x40);  // D_SUBSCRIBER, named, our mapping
    w.varint(id);
    // Scope 0: no declared key expression is used, and the suffix holds the complete key.
    w.varint(0);
    w.zbytes(key);
}

void encode_undeclare_subscriber(Bytes& out, std::uint32_t id) {
    Writer w(out);
    w.u8(mid::kNetDeclare);
    w.u8(0x03);
    w.varint(id);
}

// Reads exactly one message and leaves the reader at the start of the next. After an error the
// position is somewhere inside the message and the following ones cannot be located.
Result<NetworkMessage> decode_network_message(Reader& r) {
    auto header = r.u8();
    if (!header) return fail(header.error());
    switch (*header & 0x1f) {
        case mid::kNetPush: {
            Push push;
            // The scope is not resolved here; the caller has to combine it with the declared key
            // expressions to get the full key.
            auto key = read_wire_expr(r, has(*header, 0x20), has(*header, 0x40));
            if (!key) return fail(key.error());
            push.key = std::move(*key);
            if (has(*header, kFlagZ)) {
                // 1 quality of service, 2 timestamp, 3 node id
                if (auto ok = skip_extensions(r, ids({1, 2, 3}), "PUSH"); !ok) return fail(ok.error());
            }
            if (auto ok = read_push_body(r, push); !ok) return fail(ok.error());
            return push;
        }
        case mid::kNetDeclare: return read_declare(r, *header);
        case mid::kNetInterest: return read_interest(r, *header);
        case mid::kNetRequest: return read_request(r, *header);
        case mid::kNetResponse: return read_response(r, *header);
        case mid::kNetResponseFinal: {
            if (auto id = r.varint_max(kZ32, "request id"); !id) return fail(id.error());
            if (has(*header, kFlagZ)) {
                if (auto ok = skip_extensions(r, ids({1, 2}), "RESPONSE_FINAL"); !ok) return fail(ok.error());
            }
            return Skipped{"response final"};
        }
        case mid::kNetOam:
            if (auto ok = skip_oam_body(r, *header, "network OAM"); !ok) return fail(ok.error());
            return Skipped{"network OAM"};
        default: return fail(decode_error(fmt::format("unknown network message 0x{:02x}", *header)));
    }
}

// Returns the messages in wire order, and an empty list for an empty batch. On an error the
// messages already decoded are discarded with the rest.
Result<std::vector<TransportMessage>> decode_batch(ByteView batch) {
    std::vector<TransportMessage> out;
    Reader r(batch);
    while (!r.empty()) {
        auto header = r.u8();
        if (!header) return fail(header.error());
        switch (*header & 0x1f) {
            case mid::kInit: {
                auto m = read_init(r, *header);
                if (!m) return fail(m.error());
                out.emplace_back(std::move(*m));
                break;
            }
            case mid::kOpen: {
                auto m = read_open(r, *header);
                if (!m) return fail(m.error());
                out.emplace_back(std::move(*m));
                break;
            }
            case mid::kClose: {
                auto reason = r.u8();
                if (!reason) return fail(reason.error());
                if (has(*header, kFlagZ)) {
                    if (auto ok = skip_extensions(r, 0, "CLOSE"); !ok) return fail(ok.error());
                }
                out.emplace_back(Close{*reason, has(*header, 0x20)});
                break;
            }
            case mid::kKeepAlive:
                if (has(*header, kFlagZ)) {
                    if (auto ok = skip_extensions(r, 0, "KEEP_ALIVE"); !ok) return fail(ok.error());
                }
                out.emplace_back(KeepAlive{});
                break;
            case mid::kFrame: {
                Frame f;
                f.reliable = has(*header, 0x20);
                auto sn = r.varint();
                if (!sn) return fail(sn.error());
                f.sn = *sn;
                if (has(*header, kFlagZ)) {
                    if (auto ok = skip_extensions(r, ids({1}), "FRAME"); !ok) return fail(ok.error());
                }
                // A frame has no length, so it ends at the first byte that is not a network id, or
                // with the batch. This lets another transport message follow a frame, and a frame
                // without messages is accepted.
                while (!r.empty() && is_network_id(r.peek())) {
                    auto m = decode_network_message(r);
                    if (!m) return fail(m.error());
                    f.messages.push_back(std::move(*m));
                }
                out.emplace_back(std::move(f));
                break;
            }
            case mid::kFragment: {
                Fragment f;
                f.reliable = has(*header, 0x20);
                f.more = has(*header, 0x40);
                auto sn = r.varint();
                if (!sn) return fail(sn.error());
                f.sn = *sn;
                // Reads the chain itself, since ids 2 and 3 set fields here where skip_extensions
                // would drop them.
                bool more = has(*header, kFlagZ);
                while (more) {
                    auto e = read_extension(r, more);
                    if (!e) return fail(e.error());
                    if (e->id() == 0x2) f.first = true;
                    else if (e->id() == 0x3) f.drop = true;
                    else if (e->id() != 0x1 && e->mandatory()) {
                        return fail(decode_error(fmt::format("unknown mandatory extension 0x{:02x} in FRAGMENT", e->header)));
                    }
                }
                // A fragment has no length either; it takes the rest of the batch, so the outer
                // loop ends after it. The bytes are part of a message and stay undecoded until
                // reassembled.
                auto payload = r.rest();
                f.payload.assign(payload.begin(), payload.end());
                out.emplace_back(std::move(f));
                break;
            }
            case mid::kOam:
                if (auto ok = skip_oam_body(r, *header, "transport OAM"); !ok) return fail(ok.error());
                out.emplace_back(TransportOam{});
                break;
            default: return fail(decode_error(fmt::format("unexpected transport message 0x{:02x}", *header)));
        }
    }
    return out;
}

}  // namespace qelt_core::transport::zenoh::wire
