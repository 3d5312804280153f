#!/usr/bin/env python3
"""Writes a tiny llama-architecture language model in GGUF with the GGUF writer of a llama.cpp
tree: 64-wide embeddings, 2 layers, 4 heads, a context of 512 and a "llama" tokenizer whose
pieces are printable ASCII, with random weights (seeded, so every run writes the same file).
It loads in a fraction of a second and answers with nonsense text.

usage: make_tiny_llama.py LLAMA_CPP_TREE OUT.gguf [NAME]
"""
import sys

tree, out = sys.argv[1], sys.argv[2]
name = sys.argv[3] if len(sys.argv) > 3 else "tiny"
sys.path.insert(0, f"{tree}/gguf-py")

import numpy as np  # noqa: E402
import gguf  # noqa: E402

EMBED, LAYERS, HEADS, CONTEXT, FEED = 64, 2, 4, 512, 128

# Control tokens first, then byte pieces, one piece per printable character and a few words;
# every piece is valid UTF-8 by itself, so any sequence the model picks decodes.
pieces = ["<unk>", "<s>", "</s>"]
types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
# Byte pieces for the characters a prompt holds (the chat template's line feeds among them),
# only for bytes that are whole characters by themselves.
for code in [0x09, 0x0A, 0x0D] + list(range(0x20, 0x7F)):
    pieces.append(f"<0x{code:02X}>")
    types.append(gguf.TokenType.BYTE)
for code in range(0x21, 0x7F):
    pieces.append(chr(code))
    types.append(gguf.TokenType.NORMAL)
pieces.append("\u2581")
types.append(gguf.TokenType.NORMAL)
for word in ("\u2581the", "\u2581and", "\u2581model", "\u2581tiny", "\u2581reply"):
    pieces.append(word)
    types.append(gguf.TokenType.NORMAL)
vocab = len(pieces)

writer = gguf.GGUFWriter(out, "llama")
writer.add_name(name)
writer.add_context_length(CONTEXT)
writer.add_embedding_length(EMBED)
writer.add_block_count(LAYERS)
writer.add_feed_forward_length(FEED)
writer.add_head_count(HEADS)
writer.add_head_count_kv(HEADS)
writer.add_rope_dimension_count(EMBED // HEADS)
writer.add_layer_norm_rms_eps(1e-5)
writer.add_file_type(gguf.LlamaFileType.ALL_F32)
writer.add_vocab_size(vocab)
writer.add_tokenizer_model("llama")
writer.add_token_list(pieces)
writer.add_token_types(types)
writer.add_token_scores([0.0] * 3 + [-float(i) for i in range(vocab - 3)])
writer.add_bos_token_id(1)
writer.add_eos_token_id(2)
writer.add_unk_token_id(0)

rng = np.random.default_rng(36)


def weights(*shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


writer.add_tensor("token_embd.weight", weights(vocab, EMBED))
writer.add_tensor("output_norm.weight", np.ones(EMBED, dtype=np.float32))
writer.add_tensor("output.weight", weights(vocab, EMBED))
for layer in range(LAYERS):
    block = f"blk.{layer}"
    writer.add_tensor(f"{block}.attn_norm.weight", np.ones(EMBED, dtype=np.float32))
    for part in ("attn_q", "attn_k", "attn_v", "attn_output"):
        writer.add_tensor(f"{block}.{part}.weight", weights(EMBED, EMBED))
    writer.add_tensor(f"{block}.ffn_norm.weight", np.ones(EMBED, dtype=np.float32))
    writer.add_tensor(f"{block}.ffn_gate.weight", weights(FEED, EMBED))
    writer.add_tensor(f"{block}.ffn_up.weight", weights(FEED, EMBED))
    writer.add_tensor(f"{block}.ffn_down.weight", weights(EMBED, FEED))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
