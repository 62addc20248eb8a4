#!/usr/bin/python3
"""Side-by-side benchmark: ostrel-ocr (accurate and --fast) beside the PP-OCRv4 peer on ONNX Runtime and the
Tesseract command line, over a folder of images with a gt.jsonl.

  bench/ocr_bench.py [CORPUS_DIR] [--limit N] [--runs N] [--quick] [--programs a,b,..] [--no-timing]
                     [--screenshots DIR [--shot-runs N] [--shot-threads 1[,2]] [--only-screenshots]]

Environment (each also an option): BENCH_CORPUS (default ../shared/corpus/dev beside the repository), BENCH_LIMIT (0 = every image),
BENCH_RUNS (timing repetitions, default 3), BENCH_TESS_RUNS (Tesseract's, default 1: it takes ~1 s an image),
BENCH_CPUS (two CPU numbers for the pinned runs, default "0,1"), BUILD (default build).

What it does, in this order:
  1. accuracy: each program once over every selected image, in one process (Tesseract: one process an image,
     through the peers' tesseract.py), outputs to bench/results/raw/PROGRAM.jsonl; scored with score.py
     --gt-order rowmajor (pooled figures and --per-image rows in raw/PROGRAM.score.{txt,json});
  2. timing: the same batch again as one process per program, pinned with taskset to one CPU (1 thread) and to two
     (2 threads), repetitions interleaved across programs so that drift hits every program alike; wall-clock
     seconds per image = the whole process's time / images (start-up included); peak resident memory from GNU
     time's %M (a process and its children);
  3. start-up: a run with no images (ostrel-ocr with no arguments, the peer's --load-only, tesseract --version);
  4. with --screenshots DIR (make bench: build/screenshots, made by bench/screenshots/make_screenshots.mjs):
     steps 1 and 2 again on those screenshots (raw/screenshots/), timed at --shot-threads (default 1 thread)
     --shot-runs times (default 1), no start-up runs;
  5. bench/make_report.py: one table on stdout, bench/results/latest.md with charts, raw/diagnosis.md, and the
     screenshots as a second section.
Beside each accuracy run, ostrel-ocr runs once more on a CPU of its own with oneDNN's verbose level 2, set by
BUILD/bench/libonednn_verbose.so (preloaded: the program keeps ONEDNN_VERBOSE from oneDNN and turns its messages
off): the oneDNN primitive creations (cache misses; hits counted apart) printed before each image's JSON line are
that image's.
Medians over the repetitions; each ratio against the peer is taken within one repetition, then the median.
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The project's shared material (corpus, scorer, peers) lies beside the repository.
SHARED = os.environ.get("BENCH_SHARED", os.path.join(os.path.dirname(ROOT), "shared"))
LAST_CPU = [None]

PROGRAMS = ["ostrel", "ostrel-fast", "ppocr", "tesseract"]
LABELS = {"ostrel": "ostrel-ocr", "ostrel-fast": "ostrel-ocr --fast",
          "ppocr": "PP-OCRv4 on ONNX Runtime (peer)", "tesseract": "Tesseract chi_sim+chi_tra+eng"}


def log(msg):
    print("[bench %s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def parse_args(argv):
    env = os.environ.get
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpus", nargs="?", default=env("BENCH_CORPUS", SHARED + "/corpus/dev"),
                    help="folder with gt.jsonl and the images it lists")
    ap.add_argument("--limit", type=int, default=int(env("BENCH_LIMIT", "0")),
                    help="use N images spread evenly over gt.jsonl (0 = all)")
    ap.add_argument("--runs", type=int, default=int(env("BENCH_RUNS", "3")), help="timing repetitions")
    ap.add_argument("--tess-runs", type=int, default=int(env("BENCH_TESS_RUNS", "1")),
                    help="timing repetitions for Tesseract (0 = no timing for it)")
    ap.add_argument("--quick", action="store_true", help="= --limit 20 --runs 1 --shot-limit 10 (unless given)")
    ap.add_argument("--programs", default=env("BENCH_PROGRAMS", ",".join(PROGRAMS)),
                    help="comma-separated subset of " + ",".join(PROGRAMS))
    ap.add_argument("--no-timing", action="store_true", help="accuracy only")
    ap.add_argument("--cpus", default=env("BENCH_CPUS", "0,1"), help="two CPUs for the pinned runs")
    ap.add_argument("--build", default=env("BUILD", "build"), help="build folder (relative to the repository)")
    ap.add_argument("--ostrel", help="ostrel-ocr binary (default BUILD/ostrel-ocr)")
    ap.add_argument("--ostrel-threads", default=env("BENCH_OSTREL_THREADS", ""),
                    help="ostrel-ocr's own thread switch, '{n}' replaced by the count (e.g. '--threads={n}'); "
                         "empty: only taskset")
    ap.add_argument("--peer-dir", help="writable copy of the PP-OCRv4 peer (default BUILD/peer-ppocr)")
    ap.add_argument("--out", default=os.path.join(HERE, "results"), help="report folder")
    ap.add_argument("--timeout", type=float, default=float(env("BENCH_TIMEOUT", "0")),
                    help="seconds a run may take (default 120 + 20 an image)")
    ap.add_argument("--screenshots", default=env("BENCH_SCREENSHOTS", ""),
                    help="folder of the screenshot bench (bench/screenshots/make_screenshots.mjs): measured after "
                         "the corpus, reported as a second section; empty: none")
    ap.add_argument("--shot-limit", type=int, default=int(env("BENCH_SHOT_LIMIT", "0")),
                    help="screenshots to use, spread evenly (0 = all)")
    ap.add_argument("--shot-runs", type=int, default=int(env("BENCH_SHOT_RUNS", "1")),
                    help="timing repetitions on the screenshots (Tesseract: at most --tess-runs)")
    ap.add_argument("--shot-threads", default=env("BENCH_SHOT_THREADS", "1"),
                    help="thread counts timed on the screenshots, comma-separated (1 and/or 2)")
    ap.add_argument("--only-screenshots", action="store_true",
                    help="measure only the screenshots; the corpus section of the report is rebuilt from the "
                         "last run's raw/results.json")
    a = ap.parse_args(argv)
    if a.quick:
        if "--limit" not in " ".join(argv) and not env("BENCH_LIMIT"):
            a.limit = 20
        if "--runs" not in " ".join(argv) and not env("BENCH_RUNS"):
            a.runs = 1
        if "--shot-limit" not in " ".join(argv) and not env("BENCH_SHOT_LIMIT"):
            a.shot_limit = 10
    a.programs = [p for p in a.programs.split(",") if p]
    bad = [p for p in a.programs if p not in PROGRAMS]
    if bad:
        ap.error("unknown program(s) %s; choose from %s" % (",".join(bad), ",".join(PROGRAMS)))
    a.cpus = [c for c in a.cpus.split(",") if c]
    if len(a.cpus) < 2:
        ap.error("--cpus needs two CPUs")
    build = a.build if os.path.isabs(a.build) else os.path.join(ROOT, a.build)
    a.ostrel = os.path.abspath(a.ostrel) if a.ostrel else os.path.join(build, "ostrel-ocr")
    a.peer_dir = os.path.abspath(a.peer_dir) if a.peer_dir else os.path.join(build, "peer-ppocr")
    a.verbose_library = os.path.join(build, "bench", "libonednn_verbose.so")
    a.corpus = os.path.abspath(a.corpus)
    a.screenshots = os.path.abspath(a.screenshots) if a.screenshots else ""
    a.shot_threads = sorted({int(t) for t in a.shot_threads.split(",") if t})
    if not a.shot_threads or not set(a.shot_threads) <= {1, 2}:
        ap.error("--shot-threads takes 1, 2 or 1,2")
    if a.only_screenshots and not a.screenshots:
        ap.error("--only-screenshots needs --screenshots DIR")
    a.out = os.path.abspath(a.out)
    return a


def select_images(corpus, limit):
    """The gt.jsonl records to use: all, or `limit` of them spread evenly (so that every kind is sampled)."""
    with open(os.path.join(corpus, "gt.jsonl"), encoding="utf-8") as f:
        recs = [l for l in f if l.strip()]
    if limit and limit < len(recs):
        step = len(recs) / limit
        recs = [recs[int(i * step)] for i in range(limit)]
    return recs


def ensure_peer(peer_dir):
    if os.path.isdir(os.path.join(peer_dir, "node_modules", "onnxruntime-node")):
        return
    src = os.environ.get("PPOCR_PEER_SRC", SHARED + "/peers/ppocr")
    log("installing the PP-OCRv4 peer into %s" % peer_dir)
    if not os.path.exists(os.path.join(peer_dir, "run_peer.sh")):
        shutil.copytree(src, peer_dir, dirs_exist_ok=True)
    subprocess.run([os.path.join(peer_dir, "run_peer.sh"), "install"], check=True,
                   stdout=sys.stderr)


def command(a, prog, threads, paths):
    """argv and extra environment for one batch run of `prog` (threads: None = unpinned accuracy run)."""
    env = {}
    if prog in ("ostrel", "ostrel-fast"):
        argv = [a.ostrel] + (["--fast"] if prog == "ostrel-fast" else [])
        if threads and a.ostrel_threads:
            argv += a.ostrel_threads.format(n=threads).split()
    elif prog == "ppocr":
        argv = ["node", os.path.join(a.peer_dir, "ppocr_peer.mjs"), "--threads", str(threads or 1)]
    else:
        tess = os.environ.get("TESSERACT_PEER", SHARED + "/peers/tesseract.py")
        argv = ["/usr/bin/python3", tess, "--root", "."]
        if threads:
            env["OMP_THREAD_LIMIT"] = str(threads)
        else:  # accuracy run: 4 images at a time, one thread each (tesseract.py sets OMP_THREAD_LIMIT=1)
            argv += ["--jobs", "4"]
    return argv + paths, env


def startup_command(a, prog):
    if prog in ("ostrel", "ostrel-fast"):
        return [a.ostrel] + (["--fast"] if prog == "ostrel-fast" else []), {}
    if prog == "ppocr":
        return ["node", os.path.join(a.peer_dir, "ppocr_peer.mjs"), "--threads", "1", "--load-only"], {}
    return ["tesseract", "--version"], {"OMP_THREAD_LIMIT": "1"}


def run(argv, extra_env, cpus, cwd, timeout, stdout_path=None):
    """Run argv pinned to `cpus` (None: unpinned) under GNU time.

    Returns (wall seconds, peak KiB, rc, stderr); the CPU seconds (user + system, children included) go to
    LAST_CPU[0]."""
    fd, rss_file = tempfile.mkstemp(prefix=".rss-", dir=RAW)  # one each: accuracy runs go side by side
    os.close(fd)
    full = ["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file] + argv
    if cpus:
        full = ["taskset", "-c", ",".join(cpus)] + full
    env = dict(os.environ)
    env.update(extra_env)
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        t0 = time.perf_counter()
        try:
            p = subprocess.run(full, cwd=cwd, env=env, stdout=out, stderr=subprocess.PIPE, timeout=timeout)
            rc, err = p.returncode, p.stderr.decode("utf-8", "replace")
        except subprocess.TimeoutExpired as e:
            rc, err = "timeout", (e.stderr or b"").decode("utf-8", "replace")
        seconds = time.perf_counter() - t0
    finally:
        if stdout_path:
            out.close()
    try:
        with open(rss_file) as f:
            fields = f.read().strip().splitlines()[-1].split()
        kib = int(fields[0])
        LAST_CPU[0] = float(fields[1]) + float(fields[2])
    except (OSError, ValueError, IndexError):
        kib, LAST_CPU[0] = None, None
    finally:
        os.unlink(rss_file)
    return seconds, kib, rc, err


def texts(jsonl_path):
    """Per path, the recognised texts: to check that repeated runs agree with the accuracy run."""
    out = {}
    try:
        with open(jsonl_path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    r = json.loads(line)
                    out[r.get("path")] = [l.get("text") for l in r.get("lines", [])]
    except (OSError, ValueError):
        return None
    return out


def score(gt_path, out_jsonl, prog):
    scorer = os.environ.get("BENCH_SCORER", SHARED + "/bench/score.py")
    js = os.path.join(RAW, prog + ".score.json")
    p = subprocess.run(["/usr/bin/python3", scorer, gt_path, out_jsonl, "--gt-order", "rowmajor",
                        "--per-image", "--json", js], capture_output=True, text=True)
    with open(os.path.join(RAW, prog + ".score.txt"), "w", encoding="utf-8") as f:
        f.write(p.stdout + p.stderr)
    if p.returncode != 0:
        log("score.py failed for %s: %s" % (prog, p.stderr.strip()[-300:]))
        return None
    with open(js, encoding="utf-8") as f:
        return json.load(f)["pooled"]


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def version_info(a):
    def out(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=30, cwd=ROOT)
            return (p.stdout + p.stderr).strip()
        except (OSError, subprocess.TimeoutExpired):
            return ""
    cpu = ""
    for line in out(["lscpu"]).splitlines():
        if line.startswith("Model name:"):
            cpu = line.split(":", 1)[1].strip()
    try:  # the instruction sets that decide oneDNN's kernels, as the kernel reports them
        with open("/proc/cpuinfo") as f:
            flags = next((l.split(":", 1)[1].split() for l in f if l.startswith("flags")), [])
    except OSError:
        flags = []
    isa = [x for x in ("avx2", "avx512f", "avx512_vnni", "avx512_bf16", "avx_vnni", "amx_tile") if x in flags]
    tess = out(["tesseract", "--version"]).splitlines()
    return {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "commit": out(["git", "rev-parse", "--short", "HEAD"]),
            "dirty": bool(out(["git", "status", "--porcelain", "--untracked-files=no", "--", "ocr", "runner"])),
            "cpu": cpu, "isa": " ".join(isa) or "no AVX2", "cpus": os.cpu_count(), "kernel": platform.release(),
            "load": os.getloadavg()[0],
            "ostrel_built": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(os.path.getmtime(a.ostrel)))
            if os.path.exists(a.ostrel) else "",
            "node": out(["node", "--version"]), "tesseract": tess[0] if tess else ""}


def count_primitives(jsonl_path):
    """oneDNN primitive creations per image from a run with ONEDNN_VERBOSE=2 (its lines share stdout with the
    JSON lines: the creations printed before an image's JSON line are that image's). Returns the counts of
    cache misses (new primitives) and of cache hits, one each per image, in order."""
    misses, hits = [], []
    m = h = 0
    try:
        with open(jsonl_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("onednn_verbose,"):
                    kind = line.split(",", 2)[1]
                    m += kind == "create:cache_miss"
                    h += kind == "create:cache_hit"
                elif line.startswith("{"):
                    misses.append(m)
                    hits.append(h)
                    m = h = 0
    except OSError:
        return None
    return {"misses": misses, "hits": hits}


def primitive_summary(counts, warm_after=10):
    """Mean creations per image over all images, the first image's, and the mean after the first `warm_after`."""
    if not counts or not counts["misses"]:
        return None
    miss, hit = counts["misses"], counts["hits"]
    warm = miss[warm_after:] if len(miss) > warm_after else []
    return {"miss_per_image": sum(miss) / len(miss), "hit_per_image": sum(hit) / len(hit), "first_miss": miss[0],
            "warm_miss_per_image": sum(warm) / len(warm) if warm else None, "warm_after": warm_after,
            "images": len(miss)}


def bench_corpus(a, corpus, raw, limit, runs, tess_runs, thread_counts, startup, per_image_timeout):
    """One corpus through steps 1 to 3; writes raw/results.json and returns its path."""
    global RAW
    RAW = raw
    os.makedirs(RAW, exist_ok=True)
    recs = select_images(corpus, limit)
    gt_path = os.path.join(RAW, "gt.jsonl")
    with open(gt_path, "w", encoding="utf-8") as f:
        f.writelines(recs)
    paths = [json.loads(r)["path"] for r in recs]  # relative to the corpus: every program runs there
    n = len(paths)
    timeout = a.timeout or (120 + per_image_timeout * n)
    progs = list(a.programs)
    if "ppocr" in progs:
        ensure_peer(a.peer_dir)
    log("%d images from %s; programs %s" % (n, corpus, ", ".join(progs)))

    res = {"args": {"corpus": corpus, "images": n, "limit": limit, "runs": runs, "tess_runs": tess_runs,
                    "threads": thread_counts, "cpus": a.cpus, "ostrel": getattr(a, "ostrel_source", a.ostrel),
                    "ostrel_threads": a.ostrel_threads, "command": "bench/ocr_bench.py " + " ".join(a.argv)},
           "info": version_info(a), "labels": LABELS, "programs": {}}

    # 1. accuracy: every program once, side by side on disjoint CPUs away from the timing ones; beside them,
    # ostrel-ocr once more with oneDNN's verbose output, to count primitive creations.
    spare = sorted(os.sched_getaffinity(0) - {int(c) for c in a.cpus})
    procs = {}
    next_cpu = 0
    counted = os.path.exists(a.verbose_library)
    if not counted:
        log("%s is missing: primitive creations not counted" % a.verbose_library)
    jobs = [(p, False) for p in progs] + [(p, True) for p in progs if p.startswith("ostrel") and counted]
    for prog, counting in jobs:
        argv_, env = command(a, prog, None, paths)
        if counting:
            env = dict(env, LD_PRELOAD=a.verbose_library)
        width = 4 if prog == "tesseract" else (1 if counting else 2)
        cpus = [str(c) for c in spare[next_cpu:next_cpu + width]] or None
        next_cpu += width
        out = os.path.join(RAW, prog + (".verbose.txt" if counting else ".jsonl"))
        procs[(prog, counting)] = (argv_, env, cpus, out)
    log("accuracy runs")
    import concurrent.futures as cf
    with cf.ThreadPoolExecutor(len(procs) or 1) as ex:
        futs = {k: ex.submit(run, v[0], v[1], v[2], corpus, timeout, v[3]) for k, v in procs.items()}
        acc = {k: f.result() for k, f in futs.items()}
    for prog in progs:
        seconds, kib, rc, err = acc[(prog, False)]
        entry = {"accuracy_rc": rc, "accuracy_stderr": err[-2000:], "accuracy_seconds": seconds}
        if prog.startswith("ostrel") and err.strip():
            log("%s wrote to stderr: %s" % (prog, err.strip()[:200]))
        entry["score"] = score(gt_path, procs[(prog, False)][3], prog) if rc == 0 else None
        if rc != 0:
            log("%s failed (rc %s): %s" % (prog, rc, err.strip()[-300:]))
        if (prog, True) in acc and acc[(prog, True)][2] == 0:
            counts = count_primitives(procs[(prog, True)][3])
            os.unlink(procs[(prog, True)][3])  # tens of MB of verbose lines; the counts are kept
            entry["primitives"] = counts
            entry["primitive_summary"] = primitive_summary(counts) if counts and len(counts["misses"]) == n else None
        res["programs"][prog] = entry
    reference = {p: texts(procs[(p, False)][3]) for p in progs}

    # 2. timing and 3. start-up, interleaved across programs.
    timed = [p for p in progs if res["programs"][p]["accuracy_rc"] == 0]
    if not a.no_timing:
        samples = {p: {"t1": [], "t2": [], "c1": [], "c2": [], "m1": [], "m2": [], "start": [], "mstart": [],
                       "load": [], "one": [], "one_cpu": [], "differs": 0}
                   for p in timed}
        smallest = min(paths, key=lambda q: os.path.getsize(os.path.join(corpus, q)))
        for rep in range(max(runs, tess_runs)):
            for threads in thread_counts:
                cpus = a.cpus[:threads]
                for prog in timed:
                    if rep >= (tess_runs if prog == "tesseract" else runs):
                        continue
                    argv_, env = command(a, prog, threads, paths)
                    out = os.path.join(RAW, ".timing.jsonl")
                    log("timing %s, %d thread(s), run %d" % (prog, threads, rep + 1))
                    seconds, kib, rc, err = run(argv_, env, cpus, corpus, timeout, out)
                    s = samples[prog]
                    s["t%d" % threads].append(seconds / n if rc == 0 else None)
                    s["m%d" % threads].append(kib if rc == 0 else None)
                    s["c%d" % threads].append(LAST_CPU[0] / n if rc == 0 and LAST_CPU[0] is not None else None)
                    s["load"].append(os.getloadavg()[0])
                    if texts(out) != reference[prog]:
                        s["differs"] += 1
            for prog in timed if startup else []:
                if rep >= (tess_runs if prog == "tesseract" else runs):
                    continue
                for _ in range(3):  # start-up is short: three tries a repetition
                    argv_, env = startup_command(a, prog)
                    seconds, kib, rc, err = run(argv_, env, a.cpus[:1], corpus, 60)
                    samples[prog]["start"].append(seconds if rc == 0 else None)
                    samples[prog]["mstart"].append(kib if rc == 0 else None)
                    # and with the smallest image: start-up with the models loaded and run once
                    argv_, env = command(a, prog, 1, [smallest])
                    seconds, kib, rc, err = run(argv_, env, a.cpus[:1], corpus, 60)
                    samples[prog]["one"].append(seconds if rc == 0 else None)
                    samples[prog]["one_cpu"].append(LAST_CPU[0] if rc == 0 else None)

        def peak(m1, m2):  # per repetition, the larger of the thread counts that ran
            if not m2:
                return list(m1)
            if not m1:
                return list(m2)
            return [max(x, y) if x is not None and y is not None else None for x, y in zip(m1, m2)]
        for prog in timed:
            s = samples[prog]
            e = res["programs"][prog]
            e["samples"] = s
            e["sec_per_image_1"] = median(s["t1"])
            e["sec_per_image_2"] = median(s["t2"])
            e["cpu_per_image_1"], e["cpu_per_image_2"] = median(s["c1"]), median(s["c2"])
            e["startup_seconds"] = median(s["start"])
            e["one_image_seconds"] = median(s["one"])
            e["one_image_cpu_seconds"] = median(s["one_cpu"])
            e["peak_kib"] = median(peak(s["m1"], s["m2"]))
            e["peak_kib_1"], e["peak_kib_2"] = median(s["m1"]), median(s["m2"])
            e["outputs_differ"] = s["differs"]
        if "ppocr" in samples:
            base = samples["ppocr"]
            for prog in timed:
                s, e = samples[prog], res["programs"][prog]
                # the cold runs on the smallest image go program after program, so the i-th of each are neighbours
                for key, src in (("time_ratio_1", "t1"), ("time_ratio_2", "t2"), ("cpu_ratio_1", "c1"),
                                 ("cpu_ratio_2", "c2"), ("one_image_ratio", "one"), ("one_image_cpu_ratio", "one_cpu")):
                    e[key] = median([x / y if x and y else None for x, y in zip(s[src], base[src])])
                pk, bk = peak(s["m1"], s["m2"]), peak(base["m1"], base["m2"])
                e["mem_ratio"] = median([x / y if x and y else None for x, y in zip(pk, bk)])

    res["info"]["load_end"] = os.getloadavg()[0]
    path = os.path.join(RAW, "results.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(res, f, ensure_ascii=False, indent=1)
    return path


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    a = parse_args(argv)
    a.argv = argv
    raw = os.path.join(a.out, "raw")
    os.makedirs(raw, exist_ok=True)
    if any(p.startswith("ostrel") for p in a.programs) and not os.access(a.ostrel, os.X_OK):
        log("%s is missing: build it first (make); ostrel-ocr left out" % a.ostrel)
        a.programs = [p for p in a.programs if not p.startswith("ostrel")]
    if any(p.startswith("ostrel") for p in a.programs):
        # A copy, so that a rebuild of the build folder during the run cannot change the program under test
        # (its models are found by absolute path, so the copy reads the same ones).
        snap = os.path.join(raw, "ostrel-ocr")
        shutil.copy2(a.ostrel, snap)
        a.ostrel_source, a.ostrel = a.ostrel, snap
    results = os.path.join(raw, "results.json")
    if not a.only_screenshots:
        results = bench_corpus(a, a.corpus, raw, a.limit, a.runs, a.tess_runs, [1, 2], True, 20)
    report = ["/usr/bin/python3", os.path.join(HERE, "make_report.py"), results, "--out", a.out,
              "--corpus", a.corpus]
    if a.screenshots:
        if not os.path.exists(os.path.join(a.screenshots, "gt.jsonl")):
            log("%s/gt.jsonl is missing: make the screenshots first (bench/screenshots/make_screenshots.mjs)"
                % a.screenshots)
            sys.exit(1)
        shots = bench_corpus(a, a.screenshots, os.path.join(raw, "screenshots"), a.shot_limit, a.shot_runs,
                             min(a.tess_runs, a.shot_runs), a.shot_threads, False, 60)
        report += ["--screenshots", shots]
    log("report")
    subprocess.run(report, check=True)


if __name__ == "__main__":
    main()
