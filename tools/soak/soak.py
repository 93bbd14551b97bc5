#!/usr/bin/env python3
"""Soak run: many complete simulated updates with randomised faults from a fixed seed.

Usage: soak.py BUILD_DIR RUNS SEED JOBS [OUT_DIR]

Each run draws an image size (block boundaries and random sizes up to ~300 KB) and a fault mix,
starts the simulated modem and the updater through tools/modem-sim/simulate.sh (private mount
namespace, tmpfs over /sys), and records the exit status, the last line of standard
output, whether the modem verified the exact image, the wall time and the updater's CPU time.
The same seed gives the same runs. Results go to OUT_DIR/runs.tsv, the summary to standard
output and OUT_DIR/summary.txt. Exit status 1 when a must-be-zero count is not zero.
"""
import concurrent.futures
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))  # tools/soak/ in the source tree

# The tool's timing constants, in seconds.
AT_WAIT = 5.0
START_WAIT = 10.0
ACK_WAIT = 1.0
EOT_WAIT = 3.0
VERDICT_WAIT = 10.0
CANCEL_TIME = 1.6
TICK = 1.0

BOUNDARY_SIZES = [0, 1, 127, 128, 129, 1023, 1024, 1025, 2047, 2048, 2049, 3071, 3072,
                  255 * 1024, 256 * 1024, 256 * 1024 + 1]

SUCCESS = "Modem was successfully restarted"
# Last lines of a run that failed in an orderly way, and the fault that explains each.
CLEAN_FAILURES = {
    "Could not get modem information",
    "This modem does not match any of the specified targets",
    "Could not check modem",
    "Modem check failed, update not possible",
    "Could not start firmware update on modem",
    "Error in xmodem transmission",
    "Firmware update failed on modem",
    "Modem did not power back on in time.",
}
NO_LINE_END = "Expected XModem transmission start. Received other data."
# Ends that mean the line was taken away or the modem refused the image (the cancel sequence
# must have gone out if the line was still there).
CANCELLING_FAILURES = {"Error in xmodem transmission", "Firmware update failed on modem"}


def block_count(size):
    whole, rest = divmod(size, 1024)
    return whole + (rest + 127) // 128


def draw_size(rng):
    if rng.random() < 0.45:
        return rng.choice(BOUNDARY_SIZES)
    return rng.randint(0, 300 * 1024)


def draw_faults(rng, blocks):
    """Sim options and the extra time (s) the faults may legitimately cost the updater."""
    args = []
    extra = 0.0
    kind = rng.choices(
        ["clean", "noise", "heavy", "hangup-transfer", "hangup-at", "scripted", "at-slow", "at-benign",
         "start-none", "slow-line", "stray"],
        weights=[10, 40, 4, 12, 6, 12, 5, 9, 2, 8, 8])[0]
    if kind == "noise":
        args += ["--flip-rate", "%.3f" % rng.uniform(0, 0.15)]
        if rng.random() < 0.7:
            args += ["--drop-ack-rate", "%.3f" % rng.uniform(0, 0.05)]
        if rng.random() < 0.7:
            args += ["--delay-ack-rate", "%.3f" % rng.uniform(0, 0.05),
                     "--delay-ack-ms", str(rng.choice([100, 400, 800, 1200, 1500]))]
        if rng.random() < 0.7:
            args += ["--stray-rate", "%.3f" % rng.uniform(0, 0.1)]
    elif kind == "heavy":
        args += ["--flip-rate", "%.2f" % rng.uniform(0.5, 0.9)]
    elif kind == "hangup-transfer":
        args += ["--hangup", "transfer:%d" % rng.randint(0, max(blocks, 1))]
        args += ["--flip-rate", "%.3f" % rng.uniform(0, 0.05)]
    elif kind == "hangup-at":
        args += ["--hangup", rng.choice(["ati", "listing", "update", "verdict"])]
    elif kind == "scripted":
        choice = rng.choice(["nak-blocks", "lose-ack", "start-nak", "start-junk", "no-eot-ack"])
        if choice == "nak-blocks":
            picks = sorted(rng.sample(range(1, blocks + 2), min(3, blocks + 1)))
            args += ["--nak-blocks", ",".join(map(str, picks))]
        elif choice == "lose-ack":
            picks = sorted(rng.sample(range(1, blocks + 2), min(3, blocks + 1)))
            args += ["--lose-ack", ",".join(map(str, picks))]
        elif choice == "start-nak":
            args += ["--start", "nak"]
        elif choice == "start-junk":
            args += ["--start", "junk"]
        else:
            args += ["--no-eot-ack"]
    elif kind == "at-slow":
        choice = rng.choice(["junk", "silent-ati", "error-verdict", "silent-update"])
        if choice == "junk":
            args += ["--junk-rate", "%.2f" % rng.uniform(0.3, 1.0)]
        elif choice == "silent-ati":
            args += ["--on-ati", ""]
        elif choice == "error-verdict":
            args += ["--verdict", "\\r\\nERROR\\r\\n"]
        else:
            args += ["--on-update", "\\r\\nERROR\\r\\n"]
    elif kind == "at-benign":
        choice = rng.choice(["echo", "split", "unsolicited"])
        if choice == "echo":
            args += ["--echo"]
        elif choice == "split":
            args += ["--split", "%d:%d" % (rng.randint(1, 7), rng.randint(1, 40))]
        else:
            args += ["--unsolicited", "\\r\\n+CREG: 1\\r\\n"]
    elif kind == "start-none":
        args += ["--start", "none"]
    elif kind == "slow-line":
        # A serial line slower than a 1024-byte frame per answer wait; the updater's tty drains at
        # that speed (simulate.sh --uart), as a real serial port's does.
        args += ["--uart", "--baud", str(rng.choice([9600, 19200, 38400]))]
        if rng.random() < 0.6:
            args += ["--flip-rate", "%.3f" % rng.uniform(0, 0.1)]
    elif kind == "stray":
        # Bytes that are no answer, between an ACK and the answer to the next block or to EOT.
        args += ["--stray-rate", "%.2f" % rng.uniform(0.3, 1.0)]
        if rng.random() < 0.5:
            args += ["--baud", str(rng.choice([19200, 115200]))]
    return kind, args


def line_seconds_per_byte(args):
    return 10.0 / int(args[args.index("--baud") + 1]) if "--baud" in args else 0.0


def time_bound(size, kind, args, faults, off_ms, on_ms):
    """The longest the updater may take for this run under its specified time limits (s)."""
    blocks = block_count(size)
    bound = 3.0  # start-up, file and tty opening, scheduling on a loaded machine
    bound += size / 100e3  # the image on a pseudo-terminal, at a very pessimistic 100 kB/s
    # On a paced line: every frame's time on the wire (the image with its frame overhead).
    line = line_seconds_per_byte(args)
    bound += 1.05 * line * (size + 5 * blocks + 200)
    # Every injected fault costs at most one wait for an answer and a re-sent frame.
    bound += faults * (ACK_WAIT + 0.1 + 1029 * line)
    if kind in ("hangup-transfer", "hangup-at", "heavy", "scripted"):
        bound += 11 * ACK_WAIT + EOT_WAIT + VERDICT_WAIT + CANCEL_TIME
    if kind == "at-slow":
        bound += 3 * AT_WAIT + VERDICT_WAIT + CANCEL_TIME
    if kind == "at-benign":
        bound += 3 * 0.5  # split answers trickle in
    if kind == "start-none":
        bound += START_WAIT + 11 * ACK_WAIT + EOT_WAIT + VERDICT_WAIT + CANCEL_TIME
    if kind == "slow-line":
        bound += 3 * 0.5  # the AT dialogue and the cancel sequence at the line's speed
    # Restart: the sim's delays, plus one tick of the watch on each side.
    bound += (off_ms + on_ms) / 1000 + 2 * TICK
    return bound + 5.0


def make_image(rng, size):
    return rng.randbytes(size)


def change_after_start(stdout_path, firmware_path, limit=60.0):
    """Once the updater has said that the transfer starts (in `stdout_path`), changes the last byte
    of the image at `firmware_path` in place: the updater checked its MD5 before, and sends the
    changed byte with the image's last block."""
    deadline = time.monotonic() + limit
    while "Start transmission" not in read_text(stdout_path):
        if time.monotonic() > deadline:
            return
        time.sleep(0.05)
    with open(firmware_path, "r+b") as image:
        image.seek(-1, os.SEEK_END)
        last = image.read(1)
        image.seek(-1, os.SEEK_END)
        image.write(bytes([last[0] ^ 0xFF]))


def one_run(index, seed, build, out_dir, control=False):
    """One update. With `control`, the image changes under the updater after its MD5 check, while
    it waits for a start request that never comes, and the modem is told to answer OK anyway: the
    run must then be counted as a success without a verified image."""
    rng = random.Random("%d/%d" % (seed, index))
    size = draw_size(rng)
    blocks = block_count(size)
    kind, fault_args = draw_faults(rng, blocks)
    if kind == "slow-line":
        size = min(size, 16 * 1024)  # about 17 s at 9600 baud
        blocks = block_count(size)
    if control:
        size, blocks, kind = 5000, block_count(5000), "control"
        fault_args = ["--start", "none", "--verdict", "\\r\\nOK\\r\\n"]
    # The restart watch looks once a second, so the modem stays away for longer than that.
    off_ms = rng.randint(0, 1500)
    on_ms = rng.randint(1300, 2500)
    run_dir = tempfile.mkdtemp(prefix="run%04d-" % index, dir=out_dir)
    package = os.path.join(run_dir, "package")
    os.mkdir(package)
    image = make_image(rng, size)
    with open(os.path.join(package, "firmware"), "wb") as out:
        out.write(image)
    with open(os.path.join(package, "checksum.txt"), "w") as out:
        out.write(hashlib.md5(image).hexdigest() + "\n")
    with open(os.path.join(package, "targets"), "w") as out:
        out.write("SIM-4G\n")
    sim_args = ["--seed", str(rng.randint(1, 2**31)), "--power-off-delay", str(off_ms),
                "--power-on-delay", str(on_ms), "--quiet"] + fault_args
    bound_without_faults = time_bound(size, kind, fault_args, 0, off_ms, on_ms)
    # Far beyond any specified limit: only a real hang reaches it (the run then counts as one).
    hard_limit = int(2 * bound_without_faults + blocks * 2 * (ACK_WAIT + 0.1) + 60)
    sim_args += ["--timeout", str(hard_limit + 30)]
    results = os.path.join(run_dir, "results")
    script_args = [arg for arg in sim_args if arg == "--uart"]
    sim_args = [arg for arg in sim_args if arg != "--uart"]
    command = [os.path.join(SOURCE, "tools", "modem-sim", "simulate.sh"), "--dir", results,
               "--sim", os.path.join(build, "modem-sim"), "--limit", str(hard_limit)] + script_args + sim_args + [
               "--", os.path.join(build, "modem-flasher"), "-a", "@TTY@", "1", os.path.join(package, "firmware")]
    started = time.monotonic()
    if control:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=run_dir)
        change_after_start(os.path.join(results, "stdout"), os.path.join(package, "firmware"))
        _, err = process.communicate()
        done = subprocess.CompletedProcess(command, process.returncode, None, err)
    else:
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=run_dir)
    wall_total = time.monotonic() - started
    report = read_key_values(os.path.join(results, "report"), "\n")
    times = read_key_values(os.path.join(results, "time"), None)
    output = read_text(os.path.join(results, "stdout"))
    # The simulator's own log counts too: a sanitized modem-sim reports there.
    errors = (read_text(os.path.join(results, "stderr")) + done.stderr.decode(errors="replace") +
              read_text(os.path.join(results, "sim.log")))
    status_text = read_text(os.path.join(results, "status")).strip()
    faults = int(report.get("faults_injected", "0") or 0)
    lines = [line for line in output.splitlines() if line.strip()]
    return {
        "run": index,
        "size": size,
        "kind": kind,
        "restart_ms": "%d+%d" % (off_ms, on_ms),
        "faults": " ".join(a if a else '""' for a in fault_args) or "-",
        "status": int(status_text) if status_text.lstrip("-").isdigit() else -1,
        "setup_failed": done.returncode == 125,
        "last": lines[-1].strip() if lines else "",
        "verified": report.get("image_verified", "0") == "1",
        "image_bytes": report.get("image_bytes", ""),
        "cancel_seen": report.get("cancel_seen", "0") == "1",
        "sim_status": read_text(os.path.join(results, "sim.status")).strip(),
        "injected": faults,
        "wall": float(times.get("wall", wall_total)),
        "cpu": float(times.get("user", 0)) + float(times.get("sys", 0)),
        "bound": time_bound(size, kind, fault_args, faults, off_ms, on_ms),
        "killed": status_text == "124",
        "errors": errors,
        "output": output,
        "run_dir": run_dir,
    }


def read_text(path):
    try:
        with open(path, errors="replace") as source:
            return source.read()
    except OSError:
        return ""


def read_key_values(path, separator):
    values = {}
    for item in read_text(path).split(separator):
        key, _, value = item.strip().partition("=")
        if key:
            values[key] = value
    return values


def classify(record):
    """One of: verified-success, clean-failure, and the must-be-zero classes."""
    sanitizer = any(word in record["errors"] + record["output"]
                    for word in ("Sanitizer", "runtime error:", "Segmentation fault", "core dumped"))
    if record["setup_failed"]:
        return "setup-failure"
    if record["killed"]:
        return "hang"
    if record["status"] >= 128 or record["status"] < 0 or sanitizer:
        return "crash"
    if record["status"] == 0 and record["last"] == SUCCESS:
        return "verified-success" if record["verified"] else "success-without-verified-image"
    # One message is specified without a line end; the next one follows it on the same line.
    last = record["last"].replace(NO_LINE_END, "", 1) if record["last"].startswith(NO_LINE_END) else record["last"]
    if record["status"] == 1 and last in CLEAN_FAILURES:
        return "clean-failure"
    return "unexplained-end"


def spinning(record):
    """CPU time that only a busy loop explains: over half a second and over half the wall time."""
    return record["cpu"] > 0.5 and record["cpu"] > 0.5 * record["wall"]


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    runs, seed, jobs = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    out_dir = os.path.abspath(sys.argv[5]) if len(sys.argv) > 5 else os.path.join(build, "soak")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    # The oracle must be able to fail: a modem that says OK to a wrong image is caught.
    control = one_run(-1, seed, build, out_dir, control=True)
    if classify(control) != "success-without-verified-image":
        print("soak: control run not flagged (class %s, last %r, dir %s)" % (
            classify(control), control["last"], control["run_dir"]))
        return 1
    shutil.rmtree(control["run_dir"], ignore_errors=True)
    print("control: a success reported for an image the modem did not verify is flagged", flush=True)
    started = time.monotonic()
    records = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(one_run, i, seed, build, out_dir) for i in range(runs)]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            record = future.result()
            record["class"] = classify(record)
            record["spinning"] = spinning(record)
            record["over_bound"] = record["wall"] > record["bound"]
            records.append(record)
            bad = record["class"] not in ("verified-success", "clean-failure") or record["spinning"] \
                or record["over_bound"]
            if bad:
                print("run %d: %s (%s) status=%d last=%r wall=%.1fs bound=%.1fs cpu=%.2fs dir=%s" % (
                    record["run"], record["class"], record["faults"], record["status"], record["last"],
                    record["wall"], record["bound"], record["cpu"], record["run_dir"]), flush=True)
            else:
                shutil.rmtree(record["run_dir"], ignore_errors=True)
            if done % 50 == 0:
                print("... %d/%d runs, %.0f s" % (done, runs, time.monotonic() - started), flush=True)
    elapsed = time.monotonic() - started
    records.sort(key=lambda r: r["run"])

    with open(os.path.join(out_dir, "runs.tsv"), "w") as table:
        table.write("run\tsize\tkind\trestart_ms\tstatus\tverified\tinjected\twall_s\tcpu_s\tbound_s\tclass\tlast\tfaults\n")
        for r in records:
            table.write("%d\t%d\t%s\t%s\t%d\t%d\t%d\t%.3f\t%.3f\t%.1f\t%s\t%s\t%s\n" % (
                r["run"], r["size"], r["kind"], r["restart_ms"], r["status"], r["verified"], r["injected"], r["wall"], r["cpu"],
                r["bound"], r["class"], r["last"], r["faults"]))

    count = lambda predicate: sum(1 for r in records if predicate(r))
    by_class = lambda name: count(lambda r: r["class"] == name)
    must_be_zero = {
        "success without a verified image": by_class("success-without-verified-image"),
        "hangs beyond the time limits": count(lambda r: r["over_bound"] or r["class"] == "hang"),
        "runs whose CPU time shows spinning": count(lambda r: r["spinning"]),
        "crashes (signal or sanitizer report)": by_class("crash"),
        "ends with an unexplained status or message": by_class("unexplained-end"),
        "failed transfer on a live line without the cancel sequence": count(
            lambda r: r["last"] in CANCELLING_FAILURES and not r["cancel_seen"]
            and "--hangup" not in r["faults"]),
    }
    sizes = sorted({r["size"] for r in records})
    walls = sorted(r["wall"] for r in records)
    cpus = sorted(r["cpu"] for r in records)
    lines = [
        "soak: %d runs, seed %d, %d at a time, %.0f s in all" % (len(records), seed, jobs, elapsed),
        "images: %d sizes from %d to %d bytes (%d on block boundaries)" % (
            len(sizes), sizes[0], sizes[-1], count(lambda r: r["size"] in BOUNDARY_SIZES)),
        "faults injected by the modem: %d, in %d runs" % (
            sum(r["injected"] for r in records), count(lambda r: r["injected"] > 0 or r["kind"] != "clean")),
        "successes with a verified image: %d" % by_class("verified-success"),
        "clean failures (status 1, specified message): %d" % by_class("clean-failure"),
        "wall time per run: median %.2f s, max %.2f s; updater CPU: median %.3f s, max %.3f s" % (
            walls[len(walls) // 2], walls[-1], cpus[len(cpus) // 2], cpus[-1]),
        "largest share of its time bound used: %.0f %%" % (100 * max(r["wall"] / r["bound"] for r in records)),
        "largest updater CPU share of wall time, runs of 1 s or more: %.1f %%" % (
            100 * max([r["cpu"] / r["wall"] for r in records if r["wall"] >= 1] or [0])),
        "must be zero:",
    ] + ["  %-60s %d" % (name, value) for name, value in must_be_zero.items()]
    lines.append("by fault mix (runs / verified / clean failures):")
    for kind in sorted({r["kind"] for r in records}):
        group = [r for r in records if r["kind"] == kind]
        lines.append("  %-16s %4d %4d %4d" % (kind, len(group), sum(r["class"] == "verified-success" for r in group),
                                              sum(r["class"] == "clean-failure" for r in group)))
    lines.append("by last message:")
    messages = {}
    for r in records:
        messages[r["last"]] = messages.get(r["last"], 0) + 1
    for message, number in sorted(messages.items(), key=lambda item: -item[1]):
        lines.append("  %5d  %s" % (number, message))
    summary = "\n".join(lines)
    print(summary)
    with open(os.path.join(out_dir, "summary.txt"), "w") as out:
        out.write(summary + "\n")
    return 1 if any(must_be_zero.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
