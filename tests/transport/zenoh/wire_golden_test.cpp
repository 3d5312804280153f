// Byte-exact vectors for every message the client sends and reads. Each vector is written
// out by hand from the Zenoh 1.x message layouts, field by field, so that a fault in the
// codec cannot hide behind a peer (the fake router) that would share it.
#include <algorithm>

#include <gtest/gtest.h>

#include "transport/zenoh/wire.hpp"

namespace {

using namespace qelt_core::transport::zenoh::wire;

Bytes zid_1_to_16() {
    Bytes zid;
    for (std::uint8_t i = 1; i <= 16; ++i) zid.push_back(i);
    return zid;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- What the client sends ------------------------------------------------------------

TEST(ZenohWireGolden, InitSynWithDefaults) {
    InitSyn m;
    m.zid = zid_1_to_16();
    Bytes out;
    encode_init_syn(out, m);
    const Bytes expected = cat({
        {0x01},          // INIT (0x01); A=0 (syn), S=0 (default sizes), Z=0 (no extensions)
        {0x09},          // protocol version 9 (Zenoh 1.x)
        {0xF2},          // zid_len-1 = 15 in the high nibble | whatami client 0b10
        zid_1_to_16(),   // the 16 id bytes as stored (little-endian number)
    });
    EXPECT_EQ(out, expected);
}

TEST(ZenohWireGolden, InitSynWithBatchSizeAndUserPassword) {
    InitSyn m;
    m.zid = zid_1_to_16();
    m.batch_size = 2048;
    m.usrpwd = true;
    Bytes out;
    encode_init_syn(out, m);
    const Bytes expected = cat({
        {0xC1},          // INIT | S (0x40, sizes follow) | Z (0x80, extensions follow)
        {0x09},          // version
        {0xF2},          // 16-byte id, client
        zid_1_to_16(),
        {0x0A},          // resolution: frame sn 32 bits (0b10), request id 32 bits (0b10 << 2)
        {0x00, 0x08},    // batch size 2048, little-endian u16
        {0x43},          // extension id 3 (auth) | encoding zbuf (0x40); not mandatory, last
        {0x01},          // zbuf length 1
        {0x02},          // inside: usrpwd method extension id 2, unit encoding, last
    });
    EXPECT_EQ(out, expected);
}

TEST(ZenohWireGolden, InitSynWithThePatchExtension) {
    InitSyn m;
    m.zid = zid_1_to_16();
    m.patch = kCurrentPatch;
    Bytes out;
    encode_init_syn(out, m);
    const Bytes expected = cat({
        {0x81},          // INIT | Z (0x80, extensions follow); syn, default sizes
        {0x09},          // version
        {0xF2},          // 16-byte id, client
        zid_1_to_16(),
        {0x27},          // extension id 7 (patch) | encoding z64 (0x20); not mandatory, last
        {0x01},          // patch 1: fragment chains carry the "first" marker
    });
    EXPECT_EQ(out, expected);

    // With authentication too: the auth extension comes first and says another follows.
    m.usrpwd = true;
    out.clear();
    encode_init_syn(out, m);
    const Bytes both = cat({
        {0x81, 0x09, 0xF2},
        zid_1_to_16(),
        {0xC3, 0x01, 0x02},  // auth extension (id 3, zbuf) | more (0x80); inside: usrpwd, unit
        {0x27, 0x01},        // patch 1, last
    });
    EXPECT_EQ(out, both);
}

TEST(ZenohWireGolden, OpenSynWithoutAuthentication) {
    OpenSyn m;
    m.lease_ms = 10'000;
    m.initial_sn = 300;
    m.cookie = text("CK");
    Bytes out;
    encode_open_syn(out, m);
    const Bytes expected = {
        0x42,        // OPEN (0x02) | T (0x40: lease in seconds); A=0, Z=0
        0x0A,        // lease 10 s
        0xAC, 0x02,  // initial sn 300 = 0b10_0101100: 0x2C|0x80, 0x02
        0x02, 'C', 'K',  // cookie echoed: length 2, bytes
    };
    EXPECT_EQ(out, expected);
}

TEST(ZenohWireGolden, OpenSynWithUserPasswordProof) {
    OpenSyn m;
    m.lease_ms = 2'500;  // not whole seconds: sent in milliseconds
    m.initial_sn = 1;
    m.cookie = text("K");
    m.usrpwd_user = "u";
    m.usrpwd_hmac = usrpwd_hmac(0x0102030405060708, "pw");
    ASSERT_EQ(m.usrpwd_hmac.size(), 32u);
    Bytes out;
    encode_open_syn(out, m);
    const Bytes expected = cat({
        {0x82},          // OPEN | Z (0x80); T=0: lease in milliseconds
        {0xC4, 0x13},    // 2500 = 0x9C4: 0x44|0x80, 0x13
        {0x01},          // initial sn 1
        {0x01, 'K'},     // cookie
        {0x43},          // auth extension (id 3, zbuf), last
        {0x25},          // its length: 1 + 1 + 35 = 37
        {0x42},          // usrpwd method extension (id 2, zbuf), last
        {0x23},          // its length: 2 (user) + 1 + 32 (proof) = 35
        {0x01, 'u'},     // user: length 1, "u"
        {0x20},          // proof length 32
        m.usrpwd_hmac,
    });
    EXPECT_EQ(out, expected);
}

TEST(ZenohWireGolden, UserPasswordProofIsHmacSha3OverThePasswordKeyedByTheNonce) {
    // Computed apart from this code base with Python: hmac.new(struct.pack('<Q', nonce),
    // b'pw', hashlib.sha3_256).hexdigest()
    const Bytes expected = {0x48, 0x99, 0x0f, 0xbb, 0x13, 0xc8, 0x77, 0x75, 0x61, 0x56, 0x31,
                            0x8b, 0xb3, 0x7d, 0x93, 0x24, 0xd4, 0x74, 0x60, 0x9f, 0x61, 0x25,
                            0x4a, 0x84, 0x12, 0x94, 0xb7, 0x32, 0x34, 0x8c, 0xdf, 0x5c};
    EXPECT_EQ(usrpwd_hmac(0x0102030405060708, "pw"), expected);
}

TEST(ZenohWireGolden, SessionMessagesTheClientSends) {
    Bytes keep_alive;
    encode_keep_alive(keep_alive);
    EXPECT_EQ(keep_alive, (Bytes{0x04}));  // KEEP_ALIVE, no flags

    Bytes close;
    encode_close(close, Close{close_reason::kGeneric, true});
    EXPECT_EQ(close, (Bytes{0x23, 0x00}));  // CLOSE | S (0x20, whole session), reason generic

    Bytes frame;
    encode_frame_header(frame, true, 5);
    EXPECT_EQ(frame, (Bytes{0x25, 0x05}));  // FRAME | R (0x20, reliable), sn 5

    Bytes more;
    encode_fragment_header(more, true, true, 200);
    EXPECT_EQ(more, (Bytes{0x66, 0xC8, 0x01}));  // FRAGMENT | R | M (0x40, more), sn 200

    Bytes last;
    encode_fragment_header(last, true, false, 201);
    EXPECT_EQ(last, (Bytes{0x26, 0xC9, 0x01}));  // FRAGMENT | R, sn 201

    Bytes first;
    encode_fragment_header(first, true, true, 7, true);
    EXPECT_EQ(first, (Bytes{0xE6, 0x07, 0x02}));  // FRAGMENT | R | M | Z, sn 7, "first" marker (id 2, unit)
}

TEST(ZenohWireGolden, PushPut) {
    Bytes out;
    const Bytes payload = text("hi");
    encode_push_put(out, "a/b", payload);
    const Bytes expected = {
        0x7D,                 // PUSH (0x1d) | N (0x20, named) | M (0x40, sender's mapping); Z=0
        0x00,                 // key scope 0
        0x03, 'a', '/', 'b',  // key suffix: length 3
        0x01,                 // PUT (0x01): no timestamp, no encoding, no extensions
        0x02, 'h', 'i',       // payload: length 2
    };
    EXPECT_EQ(out, expected);
}

// A put is appended behind what the buffer already holds, and a length of 128 or more takes
// two bytes; the publisher's own encoding on its stack writes the same bytes.
TEST(ZenohWireGolden, PushPutAppendsBehindWhatIsThereWithATwoByteLength) {
    Bytes out = {0xAA, 0xBB};
    const Bytes payload(200, 0x5A);
    encode_push_put(out, "a/b", payload);
    const Bytes expected = cat({{0xAA, 0xBB}, {0x7D, 0x00, 0x03, 'a', '/', 'b', 0x01}, {0xC8, 0x01}, payload});
    EXPECT_EQ(out, expected);
    ASSERT_EQ(push_put_size("a/b", payload), expected.size() - 2);
    Bytes on_stack(push_put_size("a/b", payload));
    write_push_put(on_stack.data(), "a/b", payload);
    EXPECT_TRUE(std::equal(on_stack.begin(), on_stack.end(), expected.begin() + 2));
}

TEST(ZenohWireGolden, SubscriberDeclarationAndUndeclaration) {
    Bytes declare;
    encode_declare_subscriber(declare, 1, "ulmex/x");
    const Bytes expected = cat({
        {0x1E},  // DECLARE (0x1e): no interest id, no extensions
        {0x62},  // D_SUBSCRIBER (0x02) | N (0x20) | M (0x40)
        {0x01},  // subscriber id 1
        {0x00},  // key scope 0
        {0x07},  // suffix length 7
        text("ulmex/x"),
    });
    EXPECT_EQ(declare, expected);

    Bytes undeclare;
    encode_undeclare_subscriber(undeclare, 1);
    EXPECT_EQ(undeclare, (Bytes{0x1E, 0x03, 0x01}));  // DECLARE, U_SUBSCRIBER (0x03), id 1
}

// ---- What the client reads ------------------------------------------------------------

template <typename T>
T single(const Bytes& batch) {
    auto messages = decode_batch(batch);
    EXPECT_TRUE(messages.has_value()) << (messages ? "" : messages.error().text());
    if (!messages || messages->size() != 1 || !std::holds_alternative<T>(messages->front())) {
        ADD_FAILURE() << "expected exactly one message of the asked type";
        return T{};
    }
    return std::get<T>(messages->front());
}

TEST(ZenohWireGolden, InitAckWithDefaults) {
    const Bytes batch = cat({
        {0x21},                // INIT | A (0x20, ack); S=0: our sizes accepted; Z=0
        {0x09},                // version
        {0xF0},                // 16-byte id, whatami router (0b00)
        zid_1_to_16(),
        {0x03, 0xAA, 0xBB, 0xCC},  // cookie: length 3
    });
    auto ack = single<InitAck>(batch);
    EXPECT_EQ(ack.version, 9);
    EXPECT_EQ(ack.whatami, WhatAmI::Router);
    EXPECT_EQ(ack.zid, zid_1_to_16());
    EXPECT_EQ(ack.resolution, 0x0A);
    EXPECT_EQ(ack.batch_size, 65535);
    EXPECT_EQ(ack.cookie, (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_FALSE(ack.usrpwd_nonce.has_value());
}

TEST(ZenohWireGolden, InitAckWithSizesNonceAndAnUnknownOptionalExtension) {
    const Bytes batch = {
        0xE1,                    // INIT | A | S (0x40) | Z (0x80)
        0x09, 0x10, 0x01, 0x02,  // version; zid length 2 (0x10 = (2-1) << 4), router; id bytes
        0x0A, 0x00, 0x04,        // resolution; batch size 1024
        0x02, 0x01, 0x02,        // cookie: length 2
        0x89,                    // extension id 9, unit, not mandatory, more follow (0x80)
        0x43, 0x03,              // auth extension (zbuf), length 3
        0x22, 0x82, 0x02,        //   usrpwd method (id 2, z64 0x20): nonce 258 = 0x82 0x02
    };
    auto ack = single<InitAck>(batch);
    EXPECT_EQ(ack.zid, (Bytes{0x01, 0x02}));
    EXPECT_EQ(ack.batch_size, 1024);
    ASSERT_TRUE(ack.usrpwd_nonce.has_value());
    EXPECT_EQ(*ack.usrpwd_nonce, 258u);
}

TEST(ZenohWireGolden, InitAckWithThePatchExtension) {
    const Bytes batch = cat({
        {0xA1},                // INIT | A | Z
        {0x09, 0xF1},          // version; 16-byte id, whatami peer (0b01)
        zid_1_to_16(),
        {0x00},                // empty cookie
        {0x27, 0x01},          // patch 1
    });
    auto ack = single<InitAck>(batch);
    EXPECT_EQ(ack.whatami, WhatAmI::Peer);
    ASSERT_TRUE(ack.patch.has_value());
    EXPECT_EQ(*ack.patch, 1u);
}

TEST(ZenohWireGolden, InitAckWhoseExtensionFlagIsSetWithoutExtensionsNamesTheFault) {
    // What a peer sends when it lowers its patch to an initiator's "none" but keeps the flag.
    const Bytes batch = cat({{0xA1, 0x09, 0xF1}, zid_1_to_16(), {0x00}});
    auto messages = decode_batch(batch);
    ASSERT_FALSE(messages.has_value());
    EXPECT_EQ(messages.error().text(), "zenoh: malformed message: INIT ack: extension flag set but nothing follows");

    auto cut = decode_batch(cat({{0x21, 0x09, 0xF0}, zid_1_to_16(), {0x05, 0xAA}}));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().text(), "zenoh: malformed message: INIT ack: cookie: cookie longer than the message");
    auto no_lease = decode_batch(Bytes{0x22});
    ASSERT_FALSE(no_lease.has_value());
    EXPECT_EQ(no_lease.error().text(), "zenoh: malformed message: OPEN ack: lease: truncated integer");
}

TEST(ZenohWireGolden, OpenAckInSecondsWithAuthenticationAndInMilliseconds) {
    auto seconds = single<OpenAck>(Bytes{
        0xE2,        // OPEN | A (0x20) | T (0x40, seconds) | Z (0x80)
        0x0A,        // lease 10 s
        0xE8, 0x07,  // initial sn 1000
        0x43, 0x01, 0x02,  // auth extension holding the usrpwd method's unit acknowledgement
    });
    EXPECT_EQ(seconds.lease_ms, 10'000u);
    EXPECT_EQ(seconds.initial_sn, 1000u);
    EXPECT_TRUE(seconds.usrpwd_ack);

    auto millis = single<OpenAck>(Bytes{0x22, 0xF4, 0x03, 0x05});  // OPEN|A, 500 ms, sn 5
    EXPECT_EQ(millis.lease_ms, 500u);
    EXPECT_EQ(millis.initial_sn, 5u);
    EXPECT_FALSE(millis.usrpwd_ack);
}

TEST(ZenohWireGolden, CloseFromTheRouter) {
    auto c = single<Close>(Bytes{0x23, 0x02});  // CLOSE | S, reason invalid
    EXPECT_TRUE(c.session);
    EXPECT_EQ(c.reason, close_reason::kInvalid);
}

TEST(ZenohWireGolden, FrameWithAKeyDeclarationAndAPushInItsScope) {
    const Bytes batch = cat({
        {0x25, 0xE8, 0x07},        // FRAME | R, sn 1000
        {0x1E, 0x20},              // DECLARE; D_KEYEXPR (0x00) | N (0x20)
        {0x01, 0x00, 0x10},        //   expression id 1, scope 0, suffix length 16
        text("ulmex/devices/d1"),
        {0x7D, 0x01, 0x0F},        // PUSH | N | M (sender's mapping), scope 1, suffix length 15
        text("/commands/inbox"),
        {0x01, 0x05},              //   PUT, payload length 5
        text("hello"),
    });
    auto frame = single<Frame>(batch);
    EXPECT_TRUE(frame.reliable);
    EXPECT_EQ(frame.sn, 1000u);
    ASSERT_EQ(frame.messages.size(), 2u);
    auto& decl = std::get<DeclareKeyExpr>(frame.messages[0]);
    EXPECT_EQ(decl.id, 1);
    EXPECT_EQ(decl.key.scope, 0);
    EXPECT_EQ(decl.key.suffix, "ulmex/devices/d1");
    auto& push = std::get<Push>(frame.messages[1]);
    EXPECT_EQ(push.key.scope, 1);
    EXPECT_TRUE(push.key.sender_mapping);
    EXPECT_EQ(push.key.suffix, "/commands/inbox");
    EXPECT_TRUE(push.is_put);
    EXPECT_EQ(push.payload, text("hello"));
}

TEST(ZenohWireGolden, PushWithExtensionsTimestampAndEncoding) {
    const Bytes batch = {
        0x25, 0x01,                    // FRAME | R, sn 1
        0xBD, 0x00, 0x03, 'a', '/', 'b',  // PUSH | N | Z (0x80), scope 0, suffix "a/b"
        0xA1, 0x05,                    //   QoS extension (id 1, z64, more): priority 5
        0x42, 0x03, 0x01, 0x01, 0xAA,  //   timestamp extension (id 2, zbuf): time 1, id length 1
        0x61,                          // PUT | T (0x20) | E (0x40)
        0x01, 0x01, 0xAA,              //   timestamp: time 1, id length 1, id
        0x0A,                          //   encoding: id 5 << 1, no schema
        0x02, 'h', 'i',                //   payload
    };
    auto frame = single<Frame>(batch);
    ASSERT_EQ(frame.messages.size(), 1u);
    auto& push = std::get<Push>(frame.messages[0]);
    EXPECT_FALSE(push.key.sender_mapping);
    EXPECT_EQ(push.key.suffix, "a/b");
    EXPECT_EQ(push.payload, text("hi"));
}

TEST(ZenohWireGolden, MessagesTheClientDoesNotUseAreSkippedWithinTheirBatch) {
    const Bytes batch = {
        0x25, 0x02,              // FRAME | R, sn 2
        0x79, 0x01, 0x0F,        // INTEREST | C | F, id 1, options K S Q T (not restricted)
        0x1E, 0x1A,              // DECLARE; D_FINAL
        0x1E, 0x62, 0x05, 0x00, 0x01, 'x',  // DECLARE; D_SUBSCRIBER | N | M, id 5, "x"
        0x3C, 0x07, 0x00, 0x01, 'q', 0x03,  // REQUEST | N, id 7, scope 0, "q"; QUERY
        0x1A, 0x07,              // RESPONSE_FINAL, request 7
        0x3F, 0x01, 0x05,        // network OAM, z64 encoding (0x20), id 1, value 5
        0x04,                    // KEEP_ALIVE (a transport message ends the frame)
    };
    auto messages = decode_batch(batch);
    ASSERT_TRUE(messages.has_value()) << messages.error().text();
    ASSERT_EQ(messages->size(), 2u);
    auto& frame = std::get<Frame>((*messages)[0]);
    ASSERT_EQ(frame.messages.size(), 6u);
    for (auto& m : frame.messages) EXPECT_TRUE(std::holds_alternative<Skipped>(m));
    EXPECT_TRUE(std::holds_alternative<KeepAlive>((*messages)[1]));
}

TEST(ZenohWireGolden, Fragments) {
    auto more = single<Fragment>(Bytes{0x66, 0x0A, 0xDE, 0xAD});  // FRAGMENT|R|M, sn 10, piece
    EXPECT_TRUE(more.more);
    EXPECT_EQ(more.sn, 10u);
    EXPECT_EQ(more.payload, (Bytes{0xDE, 0xAD}));
    auto first = single<Fragment>(Bytes{0xE6, 0x0B, 0x02, 0xBE});  // | Z; First marker (id 2)
    EXPECT_TRUE(first.first);
    EXPECT_EQ(first.payload, (Bytes{0xBE}));
}

TEST(ZenohWireGolden, BestEffortFragmentChain) {
    // A 7-byte PUSH split in three best-effort fragments (R clear), the first one marked.
    const Bytes first = {0xC6, 0x09, 0x02, 0x3D, 0x00, 0x01};  // FRAGMENT | M | Z, sn 9, first marker
    const Bytes middle = {0x46, 0x0A, 'k', 0x01};              // FRAGMENT | M, sn 10
    const Bytes last = {0x06, 0x0B, 0x01, 'v'};                // FRAGMENT, sn 11: the end
    auto a = single<Fragment>(first);
    EXPECT_FALSE(a.reliable);
    EXPECT_TRUE(a.more);
    EXPECT_TRUE(a.first);
    EXPECT_FALSE(a.drop);
    EXPECT_EQ(a.sn, 9u);
    auto b = single<Fragment>(middle);
    EXPECT_FALSE(b.reliable);
    EXPECT_FALSE(b.first);
    auto c = single<Fragment>(last);
    EXPECT_FALSE(c.more);
    EXPECT_EQ(c.sn, 11u);
    Bytes whole = cat({a.payload, b.payload, c.payload});
    Reader r(whole);
    auto push = decode_network_message(r);
    ASSERT_TRUE(push.has_value()) << push.error().text();
    EXPECT_EQ(std::get<Push>(*push).key.suffix, "k");
    EXPECT_EQ(std::get<Push>(*push).payload, text("v"));
    EXPECT_TRUE(r.empty());

    auto dropped = single<Fragment>(Bytes{0x86, 0x0C, 0x03});  // FRAGMENT | Z, sn 12, drop marker (id 3)
    EXPECT_TRUE(dropped.drop);
    EXPECT_TRUE(dropped.payload.empty());
}

struct Refused {
    const char* name;
    Bytes batch;
};

class ZenohWireRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ZenohWireRefuses, MalformedOrUnknownMandatory) {
    auto result = decode_batch(GetParam().batch);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text().starts_with("zenoh: malformed message: ")) << result.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZenohWireRefuses,
    ::testing::Values(
        Refused{"join", {0x07, 0x09}},
        Refused{"init_syn", {0x01, 0x09, 0x02, 0x01}},
        Refused{"truncated_cookie", {0x21, 0x09, 0x00, 0x01, 0x05, 0xAA}},
        Refused{"mandatory_ext_in_init", {0xA1, 0x09, 0x00, 0x01, 0x00, 0x19}},
        Refused{"mandatory_ext_in_push", {0x25, 0x01, 0xBD, 0x00, 0x01, 'a', 0x14, 0x01, 0x00}},
        Refused{"payload_longer_than_batch", {0x25, 0x01, 0x3D, 0x00, 0x01, 'a', 0x01, 0x09, 'x'}},
        Refused{"varint_eleven_bytes",
                {0x25, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        Refused{"scope_beyond_16_bits", {0x25, 0x01, 0x3D, 0x80, 0x80, 0x04, 0x01, 'a', 0x01, 0x00}},
        Refused{"reserved_extension_encoding", {0x84, 0x61}},
        Refused{"unknown_declaration", {0x25, 0x01, 0x1E, 0x11}},
        Refused{"unknown_data_in_push", {0x25, 0x01, 0x3D, 0x00, 0x01, 'a', 0x05}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZenohWireGolden, OptionalUnknownExtensionInAPushIsSkipped) {
    auto frame = single<Frame>(Bytes{0x25, 0x01, 0xBD, 0x00, 0x01, 'a', 0x04, 0x01, 0x00});
    ASSERT_EQ(frame.messages.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Push>(frame.messages[0]));
}

}  // namespace
