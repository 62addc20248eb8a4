#!/usr/bin/python3
"""A cold process reading one small image: ostrel-ocr beside the PP-OCRv4 peer, each started afresh.

  bench/cold_start.py [--build build] [--peer-dir DIR] [--cpu N] [--runs 5] [--levels accurate,fast]
                      [--work DIR] [--out FILE]

Three 900 x 160 images are made with Debian's imagemagick (DejaVu Sans and Noto Sans CJK SC): two lines, English
then Chinese, at 28 points; the same at 20 points; one English line at 28 points. For each image, every program is
run once to fill the page cache, then --runs times in turn (peer, then ostrel-ocr at each level), each run a new
process pinned to --cpu, so that the i-th runs of the programs are neighbours in time. Reported per image and
program: the median wall time, and the median of the ratios of each run to its neighbouring peer run. The table
goes to --out (default bench/results/cold_start.md) and to stdout.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

IMAGES = [
    ("two_lines.png", [("DejaVu-Sans", 28, 20, 60, "Rotation test line one, with some more words"),
                       ("Noto-Sans-CJK-SC", 28, 20, 120, "旋转测试第二行文字，还有一些文字")]),
    ("two_lines_small.png", [("DejaVu-Sans", 20, 20, 60, "Rotation test line one, with some more words"),
                             ("Noto-Sans-CJK-SC", 20, 20, 120, "旋转测试第二行文字，还有一些文字")]),
    ("one_line.png", [("DejaVu-Sans", 28, 20, 90, "A single English line of text for the cold start")]),
]


def make_images(work):
    paths = []
    for name, texts in IMAGES:
        path = os.path.join(work, name)
        argv = ["convert", "-size", "900x160", "xc:white", "-fill", "black"]
        for font, points, x, y, text in texts:
            argv += ["-font", font, "-pointsize", str(points), "-annotate", "+%d+%d" % (x, y), text]
        subprocess.run(argv + [path], check=True)
        paths.append(path)
    return paths


def timed(argv, cpu):
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", str(cpu)] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--peer-dir", help="installed copy of the PP-OCRv4 peer (default BUILD/peer-ppocr)")
    ap.add_argument("--cpu", type=int, default=0)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--levels", default="accurate,fast")
    ap.add_argument("--work", help="where the images are made (default a temporary folder)")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "cold_start.md"))
    a = ap.parse_args(argv)
    program = os.path.join(os.path.abspath(a.build), "ostrel-ocr")
    peer_dir = os.path.abspath(a.peer_dir) if a.peer_dir else os.path.join(os.path.abspath(a.build), "peer-ppocr")
    if not os.path.isdir(os.path.join(peer_dir, "node_modules")):
        sys.exit("%s is not an installed copy of the peer (see ../shared/peers/ppocr/README.md)" % peer_dir)
    programs = [("ppocr peer", ["node", os.path.join(peer_dir, "ppocr_peer.mjs"), "--threads", "1"])]
    for level in a.levels.split(","):
        programs.append(("ostrel-ocr" + (" --fast" if level == "fast" else ""),
                         [program] + (["--fast"] if level == "fast" else [])))
    work = a.work or tempfile.mkdtemp(prefix="cold-start-")
    os.makedirs(work, exist_ok=True)
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model = next((line.split(":", 1)[1].strip() for line in lscpu.splitlines() if line.startswith("Model name")), "?")
    rows = []
    for image in make_images(work):
        for _, command in programs:
            timed(command + [image], a.cpu)
        seconds = {name: [] for name, _ in programs}
        for _ in range(a.runs):
            for name, command in programs:
                seconds[name].append(timed(command + [image], a.cpu))
        peer = seconds["ppocr peer"]
        for name, _ in programs:
            ratio = statistics.median(x / y for x, y in zip(seconds[name], peer))
            rows.append((os.path.basename(image), name, statistics.median(seconds[name]), ratio))
    lines = ["A cold process reading one 900 x 160 image, CPU %d (%s), median of %d runs, load average %.1f:" %
             (a.cpu, model, a.runs, os.getloadavg()[0]), "",
             "| image | program | wall s | x peer |", "|---|---|---:|---:|"]
    lines += ["| %s | %s | %.3f | %.3f |" % row for row in rows]
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    with open(a.out, "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
