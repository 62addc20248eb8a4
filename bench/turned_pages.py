#!/usr/bin/python3
"""Turned pages and vertical poems: how ostrel-ocr reads pages that are not upright.

  bench/turned_pages.py [--build build] [--corpus DIR] [--every N] [--levels accurate,fast] [--out FILE]
                        [--work DIR] [--cpu N]

1. Every N-th image of the development corpus (default every 5th: 40 pages) is written as a PNG as it is and turned
   clockwise by 90, 180 and 270 degrees (lossless, Pillow's transpose), with its truth boxes turned alike.
2. Vertical poems: five-character and seven-character quatrains in Noto Sans and Noto Serif CJK, simplified and
   traditional, set in columns read right to left (Debian's imagemagick and fonts-noto-cjk); the truth is one line a
   column, its box the column's.
3. Each set is read by BUILD/ostrel-ocr at each level, one process a set, pinned to one CPU, and scored with
   ../shared/bench/score.py against its truth in two orders.

The truth is in its upright reading order: the upright page's lines in rows, then left to right (score.py's
rowmajor); a poem's columns right to left. The program orders lines by their boxes in the stored image, whatever
way the text runs (tops, then left edges), so on a page turned a quarter its order is column by column, left to
right. Two CERs: "as read" puts the program's lines in the same order as the truth first (their boxes turned back
upright, then rowmajor; a poem's right to left), on the upright pages too, so that it compares what was read at
each angle; "as output" scores the lines in the order the program wrote them. A table goes to --out (default
bench/results/turned.md) and to stdout.
"""
import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SHARED = os.environ.get("BENCH_SHARED", os.path.join(os.path.dirname(ROOT), "shared"))
SCORE = os.path.join(SHARED, "bench", "score.py")
CONVERT = "/usr/bin/convert"  # ImageMagick's own, named explicitly

# Turning a page clockwise by `angle`: Pillow's transpose, and where a box (x, y, w, h), normalised to the page,
# lands in the turned page.
TURNS = {
    0: (None, lambda x, y, w, h: (x, y, w, h)),
    90: (Image.Transpose.ROTATE_270, lambda x, y, w, h: (1 - y - h, x, h, w)),
    180: (Image.Transpose.ROTATE_180, lambda x, y, w, h: (1 - x - w, 1 - y - h, w, h)),
    270: (Image.Transpose.ROTATE_90, lambda x, y, w, h: (y, 1 - x - w, h, w)),
}

# Quatrains of the Tang dynasty, each column one line of the poem; the first column is set on the right.
POEMS = [
    ("Noto-Sans-CJK-SC", 34, ["春眠不觉晓", "处处闻啼鸟", "夜来风雨声", "花落知多少"]),
    ("Noto-Serif-CJK-SC", 30, ["白日依山尽", "黄河入海流", "欲穷千里目", "更上一层楼"]),
    ("Noto-Sans-CJK-SC", 26, ["千山鸟飞绝", "万径人踪灭", "孤舟蓑笠翁", "独钓寒江雪"]),
    ("Noto-Serif-CJK-SC", 40, ["红豆生南国", "春来发几枝", "愿君多采撷", "此物最相思"]),
    ("Noto-Sans-CJK-TC", 32, ["空山不見人", "但聞人語響", "返景入深林", "復照青苔上"]),
    ("Noto-Serif-CJK-TC", 36, ["床前明月光", "疑是地上霜", "舉頭望明月", "低頭思故鄉"]),
    ("Noto-Sans-CJK-SC", 28, ["朝辞白帝彩云间", "千里江陵一日还", "两岸猿声啼不住", "轻舟已过万重山"]),
    ("Noto-Serif-CJK-TC", 30, ["獨在異鄉為異客", "每逢佳節倍思親", "遙知兄弟登高處", "遍插茱萸少一人"]),
]


def load_scorer():
    found = importlib.util.spec_from_file_location("score", SCORE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def log(msg):
    print("[turned] " + msg, file=sys.stderr, flush=True)


def load_truth(corpus):
    with open(os.path.join(corpus, "gt.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def write_turned_pages(corpus, truths, angle, out_dir, rowmajor):
    """The chosen pages turned by `angle`, as PNGs in out_dir, and their truth in both orders."""
    transpose, turn_box = TURNS[angle]
    os.makedirs(out_dir, exist_ok=True)
    records = []
    for truth in truths:
        name = os.path.splitext(os.path.basename(truth["path"]))[0] + ".png"
        with Image.open(os.path.join(corpus, truth["path"])) as image:
            image.seek(0)
            page = image.convert("RGB")
        if transpose is not None:
            page = page.transpose(transpose)
        page.save(os.path.join(out_dir, name))
        record = {k: truth[k] for k in truth if k not in ("lines", "path", "width", "height", "meta")}
        record.update(path=name, width=page.width, height=page.height, lines=[])
        for line in rowmajor(truth["lines"]):
            x, y, w, h = turn_box(line["x"], line["y"], line["w"], line["h"])
            record["lines"].append(dict(line, x=x, y=y, w=w, h=h))
        records.append(record)
    write_truth(out_dir, records, "gt.jsonl")


def write_truth(out_dir, records, name):
    path = os.path.join(out_dir, name)
    with open(path, "w", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r, ensure_ascii=False) + "\n")
    return path


def write_poems(out_dir):
    """The vertical poems as PNGs in out_dir, and their truth in both orders (read right to left)."""
    os.makedirs(out_dir, exist_ok=True)
    records = []
    for index, (font, size, columns) in enumerate(POEMS):
        pitch, gap, margin = round(size * 1.35), round(size * 0.8), 2 * size
        rows = len(columns[0])
        width = 2 * margin + len(columns) * size + (len(columns) - 1) * gap
        height = 2 * margin + (rows - 1) * pitch + size
        glyphs, lines = [], []
        for c, column in enumerate(columns):
            left = width - margin - size - c * (size + gap)
            for i, ch in enumerate(column):
                # -annotate places the baseline; CJK glyphs sit about 0.88 of the size above it.
                glyphs += ["-annotate", "+%d+%d" % (left, margin + i * pitch + round(size * 0.88)), ch]
            lines.append({"text": column, "x": left / width, "y": margin / height,
                          "w": size / width, "h": ((rows - 1) * pitch + size) / height})
        name = "poem_%d.png" % index
        subprocess.run([CONVERT, "-size", "%dx%d" % (width, height), "xc:white", "-fill", "black",
                        "-font", font, "-pointsize", str(size)] + glyphs +
                       ["-strip", "-colorspace", "Gray", os.path.join(out_dir, name)], check=True)
        tags = ["vertical", "traditional" if "TC" in font else "simplified"]
        records.append({"path": name, "width": width, "height": height, "box_level": "line", "lines": lines,
                        "tags": tags})
    write_truth(out_dir, [dict(r, lines=right_to_left(r["lines"])) for r in records], "gt.jsonl")


def upright_order(angle, rowmajor):
    """Puts a record's lines into the truth's order: boxes turned back upright, rows, then left to right."""
    _, turn_back = TURNS[(360 - angle) % 360]

    def sort(lines):
        by_id = {}
        upright = []
        for line in lines:
            x, y, w, h = turn_back(line["x"], line["y"], line["w"], line["h"])
            upright.append(dict(line, x=x, y=y, w=w, h=h))
            by_id[id(upright[-1])] = line
        return [by_id[id(l)] for l in rowmajor(upright)]
    return sort


def right_to_left(lines):
    return sorted(lines, key=lambda l: -(l["x"] + l["w"] / 2))


def read_and_score(binary, folder, level, cpu, sort_as_truth):
    """CER and line F1 of one level over one folder, as read (lines sorted as the truth is) and as output."""
    names = sorted(n for n in os.listdir(folder) if n.endswith(".png"))
    command = ["taskset", "-c", str(cpu), binary] + (["--fast"] if level == "fast" else []) + names
    out = subprocess.run(command, cwd=folder, check=True, capture_output=True, text=True).stdout
    as_output = os.path.join(folder, "%s.jsonl" % level)
    with open(as_output, "w", encoding="utf-8") as f:
        f.write(out)
    as_read = os.path.join(folder, "%s.as-read.jsonl" % level)
    with open(as_read, "w", encoding="utf-8") as f:
        for line in out.splitlines():
            record = json.loads(line)
            record["lines"] = sort_as_truth(record.get("lines", []))
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
    figures = []
    for pred in (as_read, as_output):
        report = pred[: -len(".jsonl")] + ".score.json"
        subprocess.run(["/usr/bin/python3", SCORE, os.path.join(folder, "gt.jsonl"), pred, "--json", report],
                       check=True, capture_output=True)
        with open(report, encoding="utf-8") as f:
            figures.append(json.load(f)["pooled"]["all"])
    return figures


def fmt(v):
    return "-" if v is None or v != v else "%.3f" % v


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("BUILD", "build"), help="build folder (relative to the repository)")
    ap.add_argument("--corpus", default=os.path.join(SHARED, "corpus", "dev"))
    ap.add_argument("--every", type=int, default=5, help="every N-th page of the corpus is turned")
    ap.add_argument("--levels", default="accurate,fast")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "turned.md"))
    ap.add_argument("--work", help="folder for the turned pages and outputs (default: a temporary one)")
    ap.add_argument("--cpu", type=int, default=0, help="the CPU the program is pinned to")
    args = ap.parse_args(argv)
    binary = os.path.join(ROOT, args.build, "ostrel-ocr")
    levels = [l for l in args.levels.split(",") if l]
    truths = load_truth(args.corpus)[:: args.every]
    rowmajor = load_scorer().rowmajor

    with tempfile.TemporaryDirectory(prefix="turned-") as scratch:
        work = args.work or scratch
        rows = []
        for angle in TURNS:
            folder = os.path.join(work, "turned_%d" % angle)
            write_turned_pages(args.corpus, truths, angle, folder, rowmajor)
            for level in levels:
                log("pages turned %d, %s" % (angle, level))
                read, output = read_and_score(binary, folder, level, args.cpu, upright_order(angle, rowmajor))
                rows.append(("%d pages turned %d°" % (len(truths), angle), level, read["cer"], read["F1"],
                             output["cer"]))
        folder = os.path.join(work, "poems")
        write_poems(folder)
        for level in levels:
            log("vertical poems, %s" % level)
            read, output = read_and_score(binary, folder, level, args.cpu, right_to_left)
            rows.append(("%d vertical poems" % len(POEMS), level, read["cer"], read["F1"], output["cer"]))

    table = ["| set | level | CER as read | line F1 | CER as output |", "|---|---|---:|---:|---:|"]
    table += ["| %s | %s | %s | %s | %s |" % (name, level, fmt(cer), fmt(f1), fmt(reading))
              for name, level, cer, f1, reading in rows]
    text = "\n".join(["# Turned pages and vertical poems", "",
                      "`bench/turned_pages.py --every %d`, `%s`, pinned to CPU %d; figures from `score.py` "
                      "against the truth in its upright reading order. \"As read\": the program's lines put in the "
                      "truth's order first (boxes turned back upright, rows, then left to right; a poem's columns "
                      "right to left); \"as output\": in the order the program wrote them (by their boxes in the "
                      "stored image)."
                      % (args.every, os.path.relpath(binary, ROOT), args.cpu), ""] + table) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
