#!/usr/bin/python3
"""Report of a bench/ocr_bench.py run: the table on stdout, OUT/latest.md with bar charts (gnuplot), and a
diagnosis of where ostrel-ocr loses against the PP-OCRv4 peer (OUT/raw/diagnosis.md, also in latest.md); with
--screenshots, the screenshot bench as a second section (its diagnosis in OUT/raw/screenshots/diagnosis.md).

  bench/make_report.py OUT/raw/results.json [--out OUT] [--corpus DIR] [--screenshots OUT/raw/screenshots/results.json]

Reads OUT/raw/results.json, OUT/raw/gt.jsonl, OUT/raw/PROGRAM.jsonl and OUT/raw/PROGRAM.score.json.
The diagnosis pairs ground-truth and predicted lines by box (IoU >= 0.5, one to one, greedy) and sorts what is
left: a GT line that no predicted line covers by half is missed; one inside a predicted line that also covers
another GT line is merged; one whose area holds two or more predicted lines is split; a predicted line over no GT
line is extra. Text of each pair is compared after score.py's normalisation: spaces dropped or added, and
character confusions (GT -> predicted), dropped and added characters.
"""
import argparse
import collections
import json
import os
import shutil
import subprocess
import sys

try:
    from Levenshtein import editops
except ImportError:  # pragma: no cover - python3-levenshtein is in the bench packages
    editops = None

SCORER_DIR = os.path.dirname(os.environ.get(
    "BENCH_SCORER", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "shared", "bench", "score.py")))
sys.path.insert(0, SCORER_DIR)
import score  # noqa: E402  (normalise, rowmajor, box, iou: the same definitions the figures use)

CATEGORIES = [("small-text", "small"), ("dark-mode", "dark"), ("noisy", "noisy"), ("skew", "skew"),
              ("simplified", "simp"), ("traditional", "trad"), ("english", "eng"), ("mixed", "mixed"),
              ("two-column", "2col"), ("rows", "rows")]
ORDER = ["ostrel", "ostrel-fast", "ppocr", "tesseract"]
SHORT = {"ostrel": "ostrel-ocr", "ostrel-fast": "ostrel-ocr --fast", "ppocr": "ppocr peer",
         "tesseract": "tesseract"}
PEER = "ppocr"
HERE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the repository


def f3(v):
    return "-" if v is None or v != v else "%.3f" % v


def f2(v):
    return "-" if v is None or v != v else "%.2f" % v


def mb(kib):
    return "-" if kib is None else "%.0f" % (kib / 1024)


def table(res, categories=CATEGORIES, threads=(1, 2), startup=True):
    """Header and rows (lists of strings), one row per program, in ORDER."""
    head = ["program", "CER", "F1", "order"] + [s for _, s in categories]
    for t in threads:
        head += ["s/img %dT" % t, "x peer"]
    head += ["start s"] if startup else []
    head += ["peak MB", "x peer"]
    rows = []
    for prog in ORDER:
        e = res["programs"].get(prog)
        if e is None:
            continue
        sc = (e.get("score") or {})
        a = sc.get("all", {})
        row = [SHORT[prog], f3(a.get("cer")), f3(a.get("F1")), f3(a.get("order"))]
        row += [f3(sc.get(tag, {}).get("cer")) for tag, _ in categories]
        for t in threads:
            row += [f3(e.get("sec_per_image_%d" % t)), f2(e.get("time_ratio_%d" % t))]
        row += [f3(e.get("startup_seconds"))] if startup else []
        row += [mb(e.get("peak_kib")), f2(e.get("mem_ratio"))]
        rows.append(row)
    return head, rows


def primitive_cells(e):
    """oneDNN primitive creations per image (cache misses): mean, first image, mean after the warm-up."""
    p = e.get("primitive_summary")
    if not p:
        return ["-", "-", "-"]
    warm = p.get("warm_miss_per_image")
    return ["%.0f" % p["miss_per_image"], "%d" % p["first_miss"], "-" if warm is None else "%.0f" % warm]


def text_table(head, rows):
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    fmt = lambda r: "  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r))
    return "\n".join([fmt(head)] + [fmt(r) for r in rows])


def md_table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------------- charts

def charts(res, out):
    """overview.png (overall CER; seconds per image at 1 and 2 threads) and categories.png. Returns file names."""
    if not shutil.which("gnuplot"):
        return []
    progs = [p for p in ORDER if p in res["programs"] and res["programs"][p].get("score")]
    if not progs:
        return []
    dat = os.path.join(out, "raw", "chart.dat")
    with open(dat, "w") as f:
        pass  # no header row: a histogram would give it a slot
        for p in progs:
            e = res["programs"][p]
            t1, t2 = e.get("sec_per_image_1"), e.get("sec_per_image_2")
            f.write('"%s" %s %s %s\n' % (SHORT[p], e["score"]["all"]["cer"],
                                         t1 if t1 is not None else "NaN", t2 if t2 is not None else "NaN"))
    cat = os.path.join(out, "raw", "categories.dat")
    with open(cat, "w") as f:
        f.write("category " + " ".join('"%s"' % SHORT[p] for p in progs) + "\n")
        for tag, short in [("all", "all")] + CATEGORIES:
            vals = []
            for p in progs:
                v = res["programs"][p]["score"].get(tag, {}).get("cer")
                vals.append("NaN" if v is None or v != v else "%.4f" % v)
            f.write('"%s" %s\n' % (short, " ".join(vals)))
    timed = any(res["programs"][p].get("sec_per_image_1") is not None for p in progs)
    time_plot = ("""set title "seconds per image, whole batch in one process (lower is better)"
plot "{dat}" using 3:xtic(1) title "1 thread" lc rgb "#2ca02c", "" using 4 title "2 threads" lc rgb "#98df8a"
""".format(dat=dat) if timed else "")
    colours = {"ostrel": "#1f77b4", "ostrel-fast": "#6baed6", "ppocr": "#ff7f0e", "tesseract": "#999999"}
    n = len(progs)
    script = """
set terminal pngcairo size 1100,420 font "sans,10"
set output "{out}/overview.png"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set grid ytics
set key top left
set yrange [0:*]
set xtics rotate by -20 scale 0
set xrange [-0.6:{n}-0.4]
set title "CER over all images (lower is better; goal 0.06)"
set arrow 1 from graph 0, first 0.06 to graph 1, first 0.06 nohead dt 2 lc rgb "#d62728" front
plot "{dat}" using 2:xtic(1) notitle lc rgb "#1f77b4"
unset arrow 1
{time_plot}unset multiplot
set output "{out}/categories.png"
set terminal pngcairo size 1100,380 font "sans,10"
set xtics rotate by 0
set xrange [-0.6:10.6]
set title "CER by category (goal for ostrel-ocr: 0.10 in each)"
set arrow 1 from graph 0, first 0.10 to graph 1, first 0.10 nohead dt 2 lc rgb "#d62728" front
set key top left
plot {plots}
""".format(out=out, dat=dat, n=n, time_plot=time_plot, plots=", ".join(
        '"%s" using %d%s title columnhead(%d) lc rgb "%s"' % (cat, i + 2, ":xtic(1)" if i == 0 else "", i + 2,
                                                              colours[p]) for i, p in enumerate(progs)))
    p = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if p.returncode != 0:
        print("gnuplot failed: " + p.stderr.strip()[-500:], file=sys.stderr)
        return []
    return ["overview.png", "categories.png"] if n else []


# ------------------------------------------------------------------------------------------------- diagnosis

def load_jsonl(path):
    out = []
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                out.append(json.loads(line))
    return out


def by_path(recs):
    m = {}
    for r in recs:
        m[os.path.normpath(str(r.get("path", "")))] = r
        m.setdefault(os.path.basename(str(r.get("path", ""))), r)
    return m


def inter(a, b):
    ix = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    return ix * iy


def short(t, n=40):
    return t if len(t) <= n else t[:n - 1] + "…"


def analyse(g, p):
    """What went wrong in one image: counts and examples (see the module docstring)."""
    gl = score.rowmajor(list(g.get("lines", [])))
    pl = list(p.get("lines", [])) if p else []
    gb = [score.box(l) for l in gl]
    pb = [score.box(l) for l in pl]
    gt_text = [score.normalise(l.get("text", "")) for l in gl]
    pr_text = [score.normalise(l.get("text", "")) for l in pl]
    pairs = []
    for i, a in enumerate(gb):
        for j, b in enumerate(pb):
            if a and b:
                v = score.iou(a, b)
                if v >= 0.5:
                    pairs.append((v, i, j))
    pairs.sort(reverse=True)
    mg, mp = {}, {}
    for v, i, j in pairs:
        if i not in mg and j not in mp:
            mg[i], mp[j] = j, i
    area = lambda b: max(b[2] * b[3], 1e-12)
    d = collections.Counter()
    ex = collections.defaultdict(list)
    conf = collections.Counter()
    for i, a in enumerate(gb):
        if i in mg or not a:
            continue
        cover = [(inter(a, b) / area(a), j) for j, b in enumerate(pb) if b]
        inside = [j for j, b in enumerate(pb) if b and inter(a, b) / area(b) >= 0.5]
        big = [j for c, j in cover if c >= 0.5]
        merged = [j for j in big if sum(1 for k, c2 in enumerate(gb)
                                        if c2 and inter(c2, pb[j]) / area(c2) >= 0.5) >= 2]
        if merged:
            d["merged"] += 1
            ex["merged"].append("%s → %s" % (short(gt_text[i], 20), short(pr_text[merged[0]], 40)))
        elif len(inside) >= 2:
            d["split"] += 1
            ex["split"].append("%s → %s" % (short(gt_text[i], 30), " | ".join(short(pr_text[j], 20)
                                                                               for j in inside)))
        elif not cover or max(cover)[0] < 0.2:
            d["missed"] += 1
            ex["missed"].append(short(gt_text[i], 30))
        else:
            d["box off"] += 1
            j = max(cover)[1]
            ex["box off"].append("%s ~ %s" % (short(gt_text[i], 20), short(pr_text[j], 20)))
    for j, b in enumerate(pb):
        if j in mp or not b:
            continue
        if all(inter(a, b) / area(b) < 0.2 for a in gb if a):
            d["extra"] += 1
            ex["extra"].append(short(pr_text[j], 30))
    for i, j in mg.items():
        gt, pr = gt_text[i], pr_text[j]
        if gt == pr or editops is None:
            continue
        bad = False
        for op, si, di in editops(gt, pr):
            if op == "delete":
                if gt[si] == " ":
                    d["space dropped"] += 1
                else:
                    d["char dropped"] += 1
                    conf[(gt[si], "")] += 1
            elif op == "insert":
                if pr[di] == " ":
                    d["space added"] += 1
                else:
                    d["char added"] += 1
                    conf[("", pr[di])] += 1
            else:
                d["char wrong"] += 1
                conf[(gt[si], pr[di])] += 1
            bad = True
        if bad:
            ex["text"].append("%s → %s" % (short(gt, 30), short(pr, 30)))
    # Reading order: the edits that sorting our own boxes the way the GT is sorted (score.rowmajor) would save.
    gt_j = score.joined(gl)
    err = score.levenshtein(gt_j, score.joined(pl))
    err_sorted = score.levenshtein(gt_j, score.joined(score.rowmajor(list(pl)))) if pl else err
    d["order edits"] = max(0, err - err_sorted)
    d["err"], d["err sorted"], d["len"] = err, min(err, err_sorted), len(gt_j)
    d["gt lines"] = len(gl)
    d["pred lines"] = len(pl)
    return d, ex, conf


def conf_str(conf, n):
    def c(ch):
        return "∅" if ch == "" else ("␣" if ch == " " else ch)
    return ", ".join("%s→%s ×%d" % (c(a), c(b), k) for (a, b), k in conf.most_common(n))


def diagnosis(res, raw, prog="ostrel", categories=CATEGORIES):
    gts = load_jsonl(os.path.join(raw, "gt.jsonl"))
    sc_path = os.path.join(raw, prog + ".score.json")
    peer_path = os.path.join(raw, PEER + ".score.json")
    if not gts or not os.path.exists(sc_path) or not os.path.exists(peer_path):
        return "(no diagnosis: ostrel-ocr or the peer has no scored output in this run)\n"
    mine = {r["path"]: r for r in json.load(open(sc_path, encoding="utf-8"))["images"]}
    peer = {r["path"]: r for r in json.load(open(peer_path, encoding="utf-8"))["images"]}
    pm = by_path(load_jsonl(os.path.join(raw, prog + ".jsonl")))
    pp = by_path(load_jsonl(os.path.join(raw, PEER + ".jsonl")))
    tot = {prog: collections.Counter(), PEER: collections.Counter()}
    confs = {prog: collections.Counter(), PEER: collections.Counter()}
    per = []
    for g in gts:
        key = os.path.normpath(g["path"])
        a_m = analyse(g, pm.get(key) or pm.get(os.path.basename(key)))
        a_p = analyse(g, pp.get(key) or pp.get(os.path.basename(key)))
        tot[prog].update(a_m[0])
        tot[PEER].update(a_p[0])
        confs[prog].update(a_m[2])
        confs[PEER].update(a_p[2])
        per.append((g, mine.get(g["path"]), peer.get(g["path"]), a_m, a_p))
    L = []
    L.append("### Per category: %s beside the peer\n" % SHORT[prog])
    L.append("| category | n | CER %s | CER peer | difference | images worse / better than the peer "
             "| CER ours / peer with the rows re-sorted |" % SHORT[prog])
    L.append("|---|---:|---:|---:|---:|---|---|")
    pooled_m = (res["programs"][prog].get("score") or {})
    pooled_p = (res["programs"][PEER].get("score") or {})
    for tag, _ in [("all", "all"), ("clean", "clean")] + categories:
        if tag not in pooled_m:
            continue
        sel = [r for r in per if tag == "all" or tag in r[0].get("tags", [])]
        rows = [(m, q) for g, m, q, _, _ in sel if m and q]
        srt = lambda k: sum(r[k][0]["err sorted"] for r in sel) / max(1, sum(r[k][0]["len"] for r in sel))
        worse = sum(1 for m, q in rows if m["err"] > q["err"])
        better = sum(1 for m, q in rows if m["err"] < q["err"])
        cm, cp = pooled_m[tag]["cer"], pooled_p.get(tag, {}).get("cer")
        L.append("| %s | %d | %s | %s | %s | %d / %d | %s / %s |" % (
            tag, pooled_m[tag]["n"], f3(cm), f3(cp), "-" if cp is None else "%+.3f" % (cm - cp), worse, better,
            f3(srt(3)), f3(srt(4))))
    L.append("")
    L.append("### Kinds of error, summed over the images\n")
    kinds = ["gt lines", "pred lines", "missed", "merged", "split", "box off", "extra", "order edits",
             "space dropped",
             "space added", "char wrong", "char dropped", "char added"]
    L.append("| | " + " | ".join(kinds) + " |")
    L.append("|---|" + "---:|" * len(kinds))
    for p in (prog, PEER):
        L.append("| %s | " % SHORT[p] + " | ".join(str(tot[p][k]) for k in kinds) + " |")
    L.append("")
    L.append("Most frequent character confusions (GT → output, ∅ = none, ␣ = space), in lines paired by box:\n")
    for p in (prog, PEER):
        L.append("- %s: %s" % (SHORT[p], conf_str(confs[p], 20) or "none"))
    L.append("")
    ranked = sorted((r for r in per if r[1] and r[2]),
                    key=lambda r: (r[1]["err"] - r[2]["err"], r[1]["err"] / max(1, r[1]["len"])), reverse=True)
    L.append("### The 10 images where %s loses most against the peer\n" % SHORT[prog])
    L.append("Ranked by edits beyond the peer's. CER and paired lines (by box, of GT lines) for each.\n")
    L.append("| image | tags | CER ours / peer | paired lines ours / peer | what went wrong (ours) |")
    L.append("|---|---|---|---|---|")
    for g, m, q, a_m, a_p in ranked[:10]:
        if m["err"] <= q["err"]:
            break
        d, ex, conf = a_m
        what = []
        for k in ("missed", "merged", "split", "box off", "extra"):
            if d[k]:
                what.append("%d %s: %s" % (d[k], k, "; ".join(ex[k][:2])))
        if d["order edits"]:
            what.append("reading order costs %d edits (CER %.3f with the rows re-sorted)" % (
                d["order edits"], d["err sorted"] / max(1, d["len"])))
        sp = []
        if d["space dropped"]:
            sp.append("%d spaces dropped" % d["space dropped"])
        if d["space added"]:
            sp.append("%d spaces added" % d["space added"])
        if sp:
            what.append(", ".join(sp))
        if conf:
            what.append("chars: " + conf_str(conf, 6))
        if ex["text"]:
            what.append("e.g. " + "; ".join(ex["text"][:2]))
        cell = "<br>".join(w.replace("|", "\\|") for w in what) or "—"
        L.append("| %s | %s | %.3f / %.3f | %s / %s | %s |" % (
            g["path"], ",".join(g.get("tags", [])), m["err"] / max(1, m["len"]), q["err"] / max(1, q["len"]),
            "%d/%d" % (m.get("matched", 0), m.get("n_gt", 0)) if m.get("det") else "-",
            "%d/%d" % (q.get("matched", 0), q.get("n_gt", 0)) if q.get("det") else "-", cell))
    L.append("")
    n_worse = sum(1 for r in per if r[1] and r[2] and r[1]["err"] > r[2]["err"])
    n_better = sum(1 for r in per if r[1] and r[2] and r[1]["err"] < r[2]["err"])
    L.append("%s has more edits than the peer on %d images, fewer on %d, as many on %d.\n" % (
        SHORT[prog], n_worse, n_better, len(per) - n_worse - n_better))
    return "\n".join(L) + "\n"


# ----------------------------------------------------------------------------------------------------- goals

def goals(res):
    P = res["programs"]
    out = []

    def check(name, value, ok):
        out.append("| %s | %s | %s |" % (name, value, "met" if ok else "**not met**"))
    acc, fast, peer = P.get("ostrel"), P.get("ostrel-fast"), P.get(PEER)
    if acc and acc.get("score"):
        s = acc["score"]
        check("accurate CER ≤ 0.06", f3(s["all"]["cer"]), s["all"]["cer"] <= 0.06)
        worst = max(((s[t]["cer"], t) for t, _ in CATEGORIES if t in s), default=(float("nan"), "-"))
        check("accurate CER ≤ 0.10 in every category", "worst %s %s" % (worst[1], f3(worst[0])), worst[0] <= 0.10)
        check("line F1 ≥ 0.97", f3(s["all"]["F1"]), s["all"]["F1"] >= 0.97)
        check("reading order ≥ 0.98", f3(s["all"]["order"]), s["all"]["order"] >= 0.98)
        for t in ("1", "2"):
            r = acc.get("time_ratio_" + t)
            check("accurate time ≤ 0.7× peer, %s thread(s)" % t, f2(r), r is not None and r <= 0.7)
        r = acc.get("mem_ratio")
        check("accurate peak memory ≤ peer's", f2(r), r is not None and r <= 1.0)
        r = acc.get("one_image_ratio")
        check("a cold process on the smallest image ≤ 0.10× peer", f2(r), r is not None and r <= 0.10)
    if fast and fast.get("score") and peer and peer.get("score"):
        check("fast CER ≤ peer's", "%s vs %s" % (f3(fast["score"]["all"]["cer"]), f3(peer["score"]["all"]["cer"])),
              fast["score"]["all"]["cer"] <= peer["score"]["all"]["cer"])
        for t in ("1", "2"):
            r = fast.get("time_ratio_" + t)
            check("fast time ≤ 0.35× peer, %s thread(s)" % t, f2(r), r is not None and r <= 0.35)
    if not out:
        return ""
    return "| goal | value | |\n|---|---|---|\n" + "\n".join(out) + "\n"


SHOT_CATEGORIES = [("simplified", "simp"), ("traditional", "trad"), ("english", "eng"), ("mixed", "mixed"),
                   ("dark-mode", "dark"), ("hidpi", "hidpi"), ("small-text", "small")]


def run_notes(res):
    notes = []
    for prog in ORDER:
        e = res["programs"].get(prog)
        if not e:
            continue
        if e.get("accuracy_rc") != 0:
            notes.append("- %s failed (exit %s): `%s`" % (SHORT[prog], e.get("accuracy_rc"),
                                                          e.get("accuracy_stderr", "").strip()[-200:]))
        if prog.startswith("ostrel") and e.get("accuracy_stderr", "").strip():
            notes.append("- %s wrote to stderr: `%s`" % (SHORT[prog], e["accuracy_stderr"].strip()[:200]))
        if e.get("outputs_differ"):
            notes.append("- %s: %d timing run(s) printed other text than the accuracy run" % (
                SHORT[prog], e["outputs_differ"]))
        missing = (e.get("score") or {}).get("all", {}).get("missing")
        if missing:
            notes.append("- %s: %d image(s) without an output record" % (SHORT[prog], missing))
    for n in notes:
        print(n.replace("`", ""), file=sys.stderr)
    return notes


def primitive_note(res):
    rows = [[SHORT[p]] + primitive_cells(e) for p, e in ((p, res["programs"].get(p)) for p in ORDER)
            if e and e.get("primitive_summary")]
    if not rows:
        return ""
    warm = next(e["primitive_summary"]["warm_after"] for e in res["programs"].values() if e.get("primitive_summary"))
    return (md_table(["program", "oneDNN primitives created / image", "at the first image",
                      "/ image after the first %d" % warm], rows) + "\n\n"
            "Primitive creations are oneDNN's cache misses, counted from a separate run of the same batch at "
            "oneDNN's verbose level 2 (set by the preloaded `bench/onednn_verbose.c`; its `create:cache_miss` "
            "lines before each image's JSON line); cache hits, which cost little, are left out.\n")


def corpus_section(res, raw, out):
    head, rows = table(res)
    print(text_table(head, rows))
    info, args = res["info"], res["args"]
    notes = run_notes(res)
    pics = charts(res, out)
    diag = diagnosis(res, raw) if "ostrel" in res["programs"] and PEER in res["programs"] else ""
    if diag:
        with open(os.path.join(raw, "diagnosis.md"), "w", encoding="utf-8") as f:
            f.write(diag)
    md = []
    md.append("# ostrel-ocr beside PP-OCRv4 on ONNX Runtime and Tesseract\n")
    md.append("Run %s at commit %s%s on %s%s (%d CPUs; load average %.1f at the start), %d images of `%s`%s.\n" % (
        info["date"], info["commit"], " (with local changes in ocr/ or runner/)" if info.get("dirty") else "",
        info["cpu"], " (%s)" % info["isa"] if info.get("isa") else "", info["cpus"], info.get("load", 0), args["images"], args["corpus"],
        " (%d spread evenly)" % args["limit"] if args["limit"] else ""))
    if info.get("ostrel_built") and any(p.startswith("ostrel") for p in res["programs"]):
        md.append("`%s` built %s.\n" % (os.path.relpath(args["ostrel"], HERE_ROOT)
                                        if args["ostrel"].startswith(HERE_ROOT) else args["ostrel"],
                                        info["ostrel_built"]))
    md.append("    " + args["command"].strip() + "\n")
    md.append(md_table(head, rows) + "\n")
    if pics:
        md.append(" ".join('<img src="%s" width="100%%">' % p for p in pics[:1]))
        md.append("")
        md.append(" ".join('<img src="%s" width="100%%">' % p for p in pics[1:]))
        md.append("")
    md.append("""CER, F1 and order are `score.py --gt-order rowmajor` over all images (the category columns: CER over
the images with that tag). Times: wall-clock seconds per image for the whole batch in one process (Tesseract: one
process an image through `tesseract.py`), pinned with `taskset` to CPU {c0} (1T) or CPUs {c01} (2T); the peer
with `--threads 1`/`2`, Tesseract with `OMP_THREAD_LIMIT=1`/`2`, ostrel-ocr {ot}. Start-up: a run with no
image, pinned to one CPU (ostrel-ocr without arguments, the peer's `--load-only`, `tesseract --version`). Peak MB:
GNU time's maximum resident set, the larger of the 1T and 2T runs. Medians of {runs} timing run(s) ({truns} for
Tesseract); each "x peer" ratio is taken within one run, then the median. Node {node}; {tess}.
""".format(c0=args["cpus"][0], c01=",".join(args["cpus"][:2]), runs=args["runs"], truns=args["tess_runs"],
           ot=("with `%s`" % args["ostrel_threads"]) if args.get("ostrel_threads") else "by taskset alone",
           node=info.get("node"), tess=info.get("tesseract")))
    cpu_rows = [[SHORT[p], f3(e.get("cpu_per_image_1")), f2(e.get("cpu_ratio_1")), f3(e.get("cpu_per_image_2")),
                 f2(e.get("cpu_ratio_2")), f3(e.get("one_image_seconds")), f2(e.get("one_image_ratio")),
                 f3(e.get("one_image_cpu_seconds")), f2(e.get("one_image_cpu_ratio"))]
                for p, e in ((p, res["programs"].get(p)) for p in ORDER)
                if e and e.get("cpu_per_image_1") is not None]
    if cpu_rows:
        loads = [x for e in res["programs"].values() for x in (e.get("samples") or {}).get("load", [])]
        md.append("The machine is shared: the load average ran from %.1f to %.1f during the timing runs (%d CPUs), "
                  "so wall times carry noise. CPU time (user + system, GNU time) is steadier; at 1 thread it "
                  "is close to what the wall time would be on an idle core:\n" % (
                      min(loads or [0]), max(loads or [0]), info["cpus"]))
        md.append(md_table(["program", "CPU s/img 1T", "x peer", "CPU s/img 2T", "x peer",
                            "one small image, s", "x peer", "its CPU s", "x peer"], cpu_rows) + "\n")
        md.append("The last four columns are a cold process reading the smallest image of the set, pinned to one "
                  "CPU, wall and CPU time: start-up with the models loaded (ostrel-ocr loads them at its first "
                  "image, so its start-up column above leaves them out; the peer's `--load-only` includes them).\n")
    prims = primitive_note(res)
    if prims:
        md.append(prims)
    if notes:
        md.append("Notes on this run:\n\n" + "\n".join(notes) + "\n")
    g = goals(res)
    if g:
        md.append("## Goals for ostrel-ocr\n\n" + g)
    if diag:
        md.append("## Where ostrel-ocr loses against the peer (automatic)\n\n" + diag)
    return md


def screenshot_section(res, raw):
    """The second section: the screenshot bench, with its own categories, 1-thread timing and diagnosis."""
    threads = [t for t in (1, 2) if any(e.get("sec_per_image_%d" % t) is not None for e in res["programs"].values())]
    head, rows = table(res, SHOT_CATEGORIES, threads, startup=False)
    print(text_table(head, rows))
    info, args = res["info"], res["args"]
    notes = run_notes(res)
    gts = load_jsonl(os.path.join(raw, "gt.jsonl"))
    sizes = sorted({"%d×%d" % (g["width"], g["height"]) for g in gts}, key=lambda v: int(v.split("×")[0]))
    sources = collections.Counter((g.get("meta") or {}).get("source", "?") for g in gts)
    tags = collections.Counter(t for g in gts for t in g.get("tags", []))
    md = ["## Screenshots of Debian's HTML documentation\n"]
    md.append("Run %s at commit %s%s on %s%s (%d CPUs; load average %.1f at the start), %d screenshots of `%s` "
              "made by `bench/screenshots/make_screenshots.mjs` from `bench/screenshots/pages.json`: %s; %s "
              "(%s pixels).\n" % (
                  info["date"], info["commit"], " (with local changes in ocr/ or runner/)" if info.get("dirty") else "",
                  info["cpu"], " (%s)" % info["isa"] if info.get("isa") else "", info["cpus"], info.get("load", 0),
                  args["images"], args["corpus"],
                  ", ".join("%s %d" % kv for kv in sorted(sources.items())),
                  ", ".join("%s %d" % (t, tags[t]) for t, _ in SHOT_CATEGORIES if tags[t]), ", ".join(sizes)))
    md.append("    " + args["command"].strip() + "\n")
    md.append(md_table(head, rows) + "\n")
    cpu_rows = [[SHORT[p]] + sum(([f3(e.get("cpu_per_image_%d" % t)), f2(e.get("cpu_ratio_%d" % t)),
                                   mb(e.get("peak_kib_%d" % t))] for t in threads), [])
                for p, e in ((p, res["programs"].get(p)) for p in ORDER) if e and e.get("cpu_per_image_1") is not None]
    md.append("""The same figures as above, on screenshots: CER, F1 and order by `score.py --gt-order rowmajor`, the
category columns CER over the screenshots with that tag; seconds per image for the whole set in one process
(Tesseract: one process an image), pinned with `taskset` to CPU {c0}{two}, medians of {runs} run(s) ({truns} for
Tesseract); peak MB: GNU time's maximum resident set of the largest timed run.{cpu}
""".format(cpu=" CPU time (user + system):" if cpu_rows else "", c0=args["cpus"][0],
           two=" (2T: CPUs %s)" % ",".join(args["cpus"][:2]) if 2 in threads else "",
           runs=args["runs"], truns=args["tess_runs"]))
    if cpu_rows:
        md.append(md_table(["program"] + sum((["CPU s/img %dT" % t, "x peer", "peak MB %dT" % t] for t in threads), []),
                           cpu_rows) + "\n")
    prims = primitive_note(res)
    if prims:
        md.append(prims)
    if notes:
        md.append("Notes on this run:\n\n" + "\n".join(notes) + "\n")
    both = "ostrel" in res["programs"] and PEER in res["programs"]
    diag = diagnosis(res, raw, categories=SHOT_CATEGORIES) if both else ""
    if diag:
        with open(os.path.join(raw, "diagnosis.md"), "w", encoding="utf-8") as f:
            f.write(diag)
        md.append("### Where ostrel-ocr loses against the peer on screenshots (automatic)\n\n" +
                  diag.replace("\n### ", "\n#### "))
    return md


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("results", help="the corpus run's results.json (may be missing with --screenshots)")
    ap.add_argument("--out", help="report folder (default: the results file's parent's parent)")
    ap.add_argument("--corpus", help="(for the record only)")
    ap.add_argument("--screenshots", help="the screenshot run's results.json: a second section")
    a = ap.parse_args(argv)
    raw = os.path.dirname(os.path.abspath(a.results))
    out = a.out or os.path.dirname(raw)
    md = []
    if os.path.exists(a.results):
        md += corpus_section(json.load(open(a.results, encoding="utf-8")), raw, out)
    else:
        md.append("# ostrel-ocr beside PP-OCRv4 on ONNX Runtime and Tesseract\n")
        md.append("(No corpus run in `%s`: screenshots only.)\n" % raw)
    if a.screenshots:
        shots = json.load(open(a.screenshots, encoding="utf-8"))
        md += screenshot_section(shots, os.path.dirname(os.path.abspath(a.screenshots)))
    md.append("Per-image scores and outputs: `bench/results/raw/` and `bench/results/raw/screenshots/` "
              "(not committed).\n")
    with open(os.path.join(out, "latest.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(md))
    print("report: %s" % os.path.join(out, "latest.md"), file=sys.stderr)


if __name__ == "__main__":
    main()
