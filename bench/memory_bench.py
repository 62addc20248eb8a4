#!/usr/bin/env python3
"""Peak resident memory of ostrel-ocr beside the PP-OCRv4 peer, per image and over a whole batch, in one run.

  bench/memory_bench.py DIR [DIR...] [--cpus LIST] [--levels accurate,fast] [--limit N] [--out FILE]

Each DIR is a folder of images (every file but *.json and *.jsonl, in name order). For each DIR and each CPU list
of --cpus (default "0" and "0,1": one and two cores, as make bench pins its timing runs), every program runs once
per image in a process of its own and once over the whole folder in one process, pinned with taskset, under GNU
time (%M: the peak resident set of the process). The peer is run as make bench runs it (ppocr_peer.mjs --threads
N, N the number of CPUs). Reported: the images on which ours is above the peer, the largest ratio ours / peer
(with the image), the median ratio, and the batch's peak beside the peer's. Writes a Markdown table to --out
(default bench/results/memory.md), every figure to the .json beside it, and prints the table.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def log(msg):
    print("[memory %s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def peak_kib(argv, cpus, cwd):
    """The peak resident set (KiB) of argv pinned to `cpus`, its output discarded."""
    fd, path = tempfile.mkstemp(prefix="memory-bench-")
    os.close(fd)
    try:
        subprocess.run(["taskset", "-c", cpus, "/usr/bin/time", "-f", "%M", "-o", path] + argv, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        with open(path) as f:
            return int(f.read().split()[-1])
    finally:
        os.unlink(path)


def cpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dirs", nargs="+", help="folders of images")
    ap.add_argument("--cpus", default="0;0,1", help="CPU lists to pin to, separated by ';' (default '0;0,1')")
    ap.add_argument("--levels", default="accurate", help="ostrel-ocr levels: accurate, fast or both")
    ap.add_argument("--limit", type=int, default=0, help="images per folder, spread evenly (0 = all)")
    ap.add_argument("--build", default="build", help="build folder (relative to the repository)")
    ap.add_argument("--ostrel", help="ostrel-ocr binary (default BUILD/ostrel-ocr)")
    ap.add_argument("--peer-dir", help="installed copy of the PP-OCRv4 peer (default BUILD/peer-ppocr)")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "memory.md"))
    a = ap.parse_args(argv)
    build = a.build if os.path.isabs(a.build) else os.path.join(ROOT, a.build)
    ostrel = os.path.abspath(a.ostrel) if a.ostrel else os.path.join(build, "ostrel-ocr")
    peer = os.path.join(os.path.abspath(a.peer_dir) if a.peer_dir else os.path.join(build, "peer-ppocr"),
                        "ppocr_peer.mjs")
    if not os.path.exists(peer):
        sys.exit("no peer at %s (make bench installs it there)" % peer)
    levels = [l for l in a.levels.split(",") if l]
    programs = [("ostrel-ocr" + (" --fast" if l == "fast" else ""), [ostrel] + (["--fast"] if l == "fast" else []))
                for l in levels]

    rows = []
    per_image = []  # every measurement, for the JSON file beside the table
    for folder in a.dirs:
        folder = os.path.abspath(folder)
        images = sorted(f for f in os.listdir(folder)
                        if os.path.isfile(os.path.join(folder, f)) and not f.endswith((".json", ".jsonl")))
        if a.limit and a.limit < len(images):
            step = len(images) / a.limit
            images = [images[int(i * step)] for i in range(a.limit)]
        for cpus in [c for c in a.cpus.split(";") if c]:
            threads = len(cpus.split(","))
            peer_argv = ["node", peer, "--threads", str(threads)]
            log("%s on CPUs %s: %d images, one process each, then the batch" % (folder, cpus, len(images)))
            peer_each = {f: peak_kib(peer_argv + [f], cpus, folder) for f in images}
            peer_batch = peak_kib(peer_argv + images, cpus, folder)
            log("the peer: batch %.0f MB, largest image %.0f MB" % (peer_batch / 1024, max(peer_each.values()) / 1024))
            for label, argv_ in programs:
                log("%s on CPUs %s" % (label, cpus))
                ours_each = {f: peak_kib(argv_ + [f], cpus, folder) for f in images}
                ours_batch = peak_kib(argv_ + images, cpus, folder)
                ratios = {f: ours_each[f] / peer_each[f] for f in images}
                worst = max(images, key=lambda f: ratios[f])
                per_image.append({"folder": folder, "program": label, "cpus": cpus, "batch_kib": ours_batch,
                                  "peer_batch_kib": peer_batch, "images": {
                                      f: {"kib": ours_each[f], "peer_kib": peer_each[f]} for f in images}})
                over = sum(1 for r in ratios.values() if r > 1)
                rows.append((os.path.basename(folder), len(images), label, cpus, over, ratios[worst], worst,
                             ours_each[worst] / 1024, peer_each[worst] / 1024, statistics.median(ratios.values()),
                             ours_batch / 1024, peer_batch / 1024))

    lines = ["# Peak resident memory beside the PP-OCRv4 peer", "",
             "%s, %s; `bench/memory_bench.py`, GNU time's %%M, each process pinned with taskset." %
             (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cpu_model()), "",
             "| images | n | program | CPUs | images above the peer | worst image: x peer | image | MB | peer MB | "
             "median x peer | batch MB | peer batch MB | batch x peer |",
             "|---|---:|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|"]
    for (folder, n, label, cpus, over, worst_ratio, worst, ours_mb, peer_mb, median_ratio, batch_mb,
         peer_batch_mb) in rows:
        lines.append("| %s | %d | %s | %s | %d | %.2f | %s | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |" %
                     (folder, n, label, cpus, over, worst_ratio, worst, ours_mb, peer_mb, median_ratio, batch_mb,
                      peer_batch_mb, batch_mb / peer_batch_mb))
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.splitext(os.path.abspath(a.out))[0] + ".json", "w", encoding="utf-8") as f:
        json.dump(per_image, f, indent=1)
    print(text, end="")


if __name__ == "__main__":
    main(sys.argv[1:])
