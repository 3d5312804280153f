#!/usr/bin/env python3
"""Writes a tiny speech-to-text model in whisper's own file format: a multilingual vocabulary
size (so that every language is accepted), 64-wide states, one layer each way, one head, and
every weight zero. whisper-server loads it and transcribes any audio into an empty text.

usage: make_tiny_whisper.py OUT.bin
"""
import struct
import sys

MAGIC = 0x67676D6C  # "ggml"
VOCAB = 51865  # the multilingual vocabulary
AUDIO_CTX, TEXT_CTX, STATE, HEADS, LAYERS, MELS = 1500, 448, 64, 1, 1, 80
F32 = 0


def tensors():
    s, ctx = STATE, AUDIO_CTX
    yield "encoder.positional_embedding", (s, ctx)
    yield "encoder.conv1.weight", (3, MELS, s)
    yield "encoder.conv1.bias", (1, s)
    yield "encoder.conv2.weight", (3, s, s)
    yield "encoder.conv2.bias", (1, s)
    yield "encoder.ln_post.weight", (s,)
    yield "encoder.ln_post.bias", (s,)

    def block(prefix, cross):
        yield f"{prefix}.mlp_ln.weight", (s,)
        yield f"{prefix}.mlp_ln.bias", (s,)
        yield f"{prefix}.mlp.0.weight", (s, 4 * s)
        yield f"{prefix}.mlp.0.bias", (4 * s,)
        yield f"{prefix}.mlp.2.weight", (4 * s, s)
        yield f"{prefix}.mlp.2.bias", (s,)
        for attn in ("attn", "cross_attn") if cross else ("attn",):
            yield f"{prefix}.{attn}_ln.weight", (s,)
            yield f"{prefix}.{attn}_ln.bias", (s,)
            yield f"{prefix}.{attn}.query.weight", (s, s)
            yield f"{prefix}.{attn}.query.bias", (s,)
            yield f"{prefix}.{attn}.key.weight", (s, s)
            yield f"{prefix}.{attn}.value.weight", (s, s)
            yield f"{prefix}.{attn}.value.bias", (s,)
            yield f"{prefix}.{attn}.out.weight", (s, s)
            yield f"{prefix}.{attn}.out.bias", (s,)

    for layer in range(LAYERS):
        yield from block(f"encoder.blocks.{layer}", False)
    yield "decoder.positional_embedding", (s, TEXT_CTX)
    yield "decoder.token_embedding.weight", (s, VOCAB)
    yield "decoder.ln.weight", (s,)
    yield "decoder.ln.bias", (s,)
    for layer in range(LAYERS):
        yield from block(f"decoder.blocks.{layer}", True)


with open(sys.argv[1], "wb") as out:
    out.write(struct.pack("<I", MAGIC))
    out.write(struct.pack("<11i", VOCAB, AUDIO_CTX, STATE, HEADS, LAYERS, TEXT_CTX, STATE, HEADS, LAYERS, MELS, F32))
    # Mel filters: MELS x 201 frequency bins, all zero.
    out.write(struct.pack("<ii", MELS, 201))
    out.write(bytes(4 * MELS * 201))
    # The vocabulary's first 256 pieces, one byte each; whisper adds the special tokens.
    out.write(struct.pack("<i", 256))
    for byte in range(256):
        out.write(struct.pack("<I", 1) + bytes([byte]))
    for name, shape in tensors():
        encoded = name.encode()
        out.write(struct.pack("<iii", len(shape), len(encoded), F32))
        out.write(struct.pack(f"<{len(shape)}i", *shape))
        out.write(encoded)
        count = 1
        for n in shape:
            count *= n
        out.write(bytes(4 * count))
