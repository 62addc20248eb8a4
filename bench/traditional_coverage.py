#!/usr/bin/python3
"""Traditional characters the recognition model cannot write, and how the tool's traditional output goes wrong.

  bench/traditional_coverage.py KEYS [GT.jsonl PRED.jsonl ...]

KEYS is the model's character list (build/models/ppocr_keys_v1.txt). The conversion tables are OpenCC's, read
through libopencc (Debian libopencc1.1, libopencc-data), the same the tool converts with.
Prints:
  - the traditional forms (s2t) of the list's simplified-only characters that the list lacks: what a model with
    traditional coverage would need first;
  - for each GT/PRED pair, over the images tagged "traditional": the list's missing characters in the truth by
    frequency, and the character errors (after the scorer's normalisation, in the scorer's row-major order) by
    kind: a missing character dropped or misread, a character of the list dropped or misread, a simplified
    form left in traditional text, insertions, spaces.
"""
import ctypes
import collections
import importlib.util
import json
import os
import sys

_lib = ctypes.CDLL("libopencc.so.1.1")
_lib.opencc_open.restype = ctypes.c_void_p
_lib.opencc_open.argtypes = [ctypes.c_char_p]
_lib.opencc_convert_utf8.restype = ctypes.c_void_p
_lib.opencc_convert_utf8.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
_lib.opencc_convert_utf8_free.argtypes = [ctypes.c_void_p]
_S2T = _lib.opencc_open(b"s2t.json")
_T2S = _lib.opencc_open(b"t2s.json")


def convert(converter, text):
    data = text.encode()
    result = _lib.opencc_convert_utf8(converter, data, len(data))
    converted = ctypes.string_at(result).decode()
    _lib.opencc_convert_utf8_free(result)
    return converted


def load_scorer():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "shared", "bench", "score.py")
    found = importlib.util.spec_from_file_location("score", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def alignment(a, b):
    """Levenshtein alignment of a and b as (a_char or None, b_char or None) pairs."""
    n, m = len(a), len(b)
    back = [[0] * (m + 1) for _ in range(n + 1)]
    previous = list(range(m + 1))
    for j in range(1, m + 1):
        back[0][j] = 2
    for i in range(1, n + 1):
        current = [i] + [0] * m
        back[i][0] = 1
        for j in range(1, m + 1):
            options = (previous[j - 1] + (a[i - 1] != b[j - 1]), previous[j] + 1, current[j - 1] + 1)
            best = min(range(3), key=lambda k: options[k])
            current[j], back[i][j] = options[best], best
        previous = current
    pairs, i, j = [], n, m
    while i > 0 or j > 0:
        step = back[i][j]
        pairs.append((a[i - 1] if step != 2 else None, b[j - 1] if step != 1 else None))
        i, j = (i - 1, j - 1) if step == 0 else ((i - 1, j) if step == 1 else (i, j - 1))
    return pairs[::-1]


def main():
    keys = set(open(sys.argv[1], encoding="utf-8").read().split("\n"))
    needed = sorted({convert(_S2T, c) for c in keys if len(c) == 1 and convert(_S2T, c) != c} - keys)
    print(f"traditional forms missing from the list: {len(needed)}")
    print("".join(needed))
    score = load_scorer()
    for gt_path, pred_path in zip(sys.argv[2::2], sys.argv[3::2]):
        truth = [g for g in score.load_jsonl(gt_path) if "traditional" in g.get("tags", [])]
        predictions = {os.path.basename(p["path"]): p for p in score.load_jsonl(pred_path)}
        missing, kinds, length = collections.Counter(), collections.Counter(), 0
        for g in truth:
            p = predictions.get(os.path.basename(g["path"]), {"lines": []})
            a = score.normalise(" ".join(line["text"] for line in score.rowmajor(g["lines"])))
            b = score.normalise(" ".join(line["text"] for line in score.rowmajor(p["lines"])))
            length += len(a)
            missing.update(c for c in a if ord(c) >= 0x3400 and c not in keys)
            for x, y in alignment(a, b):
                if x == y:
                    continue
                if x is None:
                    kinds["inserted space" if y == " " else "inserted"] += 1
                elif x == " ":
                    kinds["space dropped or misread"] += 1
                elif x not in keys:
                    kinds["missing from the list, dropped" if y is None else "missing from the list, misread"] += 1
                elif y is not None and convert(_T2S, x) == y:
                    kinds["simplified form left"] += 1
                else:
                    kinds["dropped" if y is None else "misread"] += 1
        print(f"\n{pred_path}: {len(truth)} traditional images, {length} characters")
        print("missing characters in the truth:", " ".join(f"{c}{n}" for c, n in missing.most_common()))
        for kind, count in kinds.most_common():
            print(f"  {kind:34s} {count:5d}  {count / max(length, 1):.4f}")


if __name__ == "__main__":
    main()
