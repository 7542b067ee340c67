"""The table of bench-tools.sh: medians per operation, data and tool, the
spread of the rounds (fastest and slowest), the ratio of ours (the zv
tool) to each other tool, and peak memory."""
import statistics
import sys

LIMIT_KB = 32 * 1024
rows = {}
order = []
for line in open(sys.argv[1]):
    op, data, tool, us, rss = line.rstrip("\n").split("|")
    key = (op, data)
    if key not in rows:
        rows[key] = {}
        order.append(key)
    rows[key].setdefault(tool, []).append((int(us), int(rss)))

print("| operation | data | tool | median ms | min-max ms | ratio ours/theirs | peak MB |")
print("|---|---|---|---:|---:|---:|---:|")
for key in order:
    tools = rows[key]
    ours = next((t for t in tools if t.startswith("zv")), None)
    ours_ms = statistics.median(us for us, _ in tools[ours]) / 1000 if ours else None
    for tool, runs in tools.items():
        ms = statistics.median(us for us, _ in runs) / 1000
        spread = "%.1f-%.1f" % (min(us for us, _ in runs) / 1000, max(us for us, _ in runs) / 1000)
        peak = max(rss for _, rss in runs)
        ratio = "" if tool == ours or not ours else "%.2f" % (ours_ms / ms)
        mark = " (over 32 MB)" if tool == ours and peak > LIMIT_KB else ""
        print("| %s | %s | %s | %.1f | %s | %s | %.1f%s |" %
              (key[0], key[1], tool, ms, spread, ratio, peak / 1024, mark))
