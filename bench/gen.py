#!/usr/bin/env python3
"""Make one benchmark data set for `make bench`.

Usage: gen.py SET DIR

Writes into DIR:
  bundle    the input for unbundle, awk and cat
  files.tar an uncompressed archive of the same member files (regular files
            only, no directory entries: the directories are made beforehand)
  dirs      the directories to make in each fresh output folder, one a line
  info      shell assignments describing the set (sourced by run.sh)

Every set is deterministic (fixed seeds) so runs on different days compare.
"""
import os
import random
import re
import shlex
import shutil
import subprocess
import sys

MiB = 1 << 20
PREAMBLE = ["Benchmark bundle made by bench/gen.py.",
            "Lines before the first header are ignored by the extractor.", ""]

# Names the bundle header carries without any doubt: no blanks, no control
# bytes, no "..", relative.
SAFE_NAME = re.compile(r"^[A-Za-z0-9_.+@=,-]+(/[A-Za-z0-9_.+@=,-]+)*$")


def line_block(count, width, rng, first=None):
    """`count` distinct printable lines of exactly `width` bytes plus LF.

    The first byte is never '#', so no body line looks like a header."""
    body = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" \
           " .,;:(){}[]<>=+-*/_'\"!?&|^~%$@#"
    lead = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ \t"
    out = []
    for _ in range(count):
        chars = [rng.choice(lead)] + rng.choices(body, k=width - 1)
        out.append("".join(chars) + "\n")
    return "".join(out).encode("ascii")


def write_repeated(fobjs, block, total):
    """Write `total` bytes made of whole copies of `block`, then a prefix of
    it, to every file object in `fobjs`."""
    full, rest = divmod(total, len(block))
    for _ in range(full):
        for f in fobjs:
            f.write(block)
    for f in fobjs:
        f.write(block[:rest])


def make_tar(src_root, names, tar_path):
    """Archive exactly `names` (relative to src_root) with the machine's tar."""
    listing = tar_path + ".list"
    with open(listing, "w") as f:
        f.write("".join(n + "\n" for n in names))
    subprocess.run(["tar", "-C", src_root, "-cf", tar_path, "--no-recursion",
                    "--verbatim-files-from", "-T", listing], check=True)
    os.remove(listing)


def dirs_of(names):
    dirs = set()
    for n in names:
        d = os.path.dirname(n)
        while d:
            dirs.add(d)
            d = os.path.dirname(d)
    return sorted(dirs)


def carryable(data):
    """True if a bundle member can hold `data` byte for byte."""
    if not data:
        return True
    if not data.endswith(b"\n"):
        return False
    if b"\r" in data or b"\0" in data or b"\x1a" in data:
        return False
    if data.startswith(b"###") or b"\n###" in data:
        return False
    return True


def set1(d):
    root = "/usr/include"
    names, skipped, total = [], 0, 0
    with open(os.path.join(d, "bundle"), "wb") as b:
        b.write("".join(l + "\n" for l in PREAMBLE).encode())
        for top, subdirs, files in os.walk(root):
            subdirs.sort()
            for fn in sorted(files):
                path = os.path.join(top, fn)
                rel = os.path.relpath(path, root)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                if not SAFE_NAME.match(rel):
                    skipped += 1
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if not carryable(data):
                    skipped += 1
                    continue
                b.write(b"###" + rel.encode() + b"\n")
                b.write(data)
                names.append(rel)
                total += len(data)
        b.write(b"###EOF\n")
    make_tar(root, names, os.path.join(d, "files.tar"))
    return dict(
        desc=f"text files under {root}: {len(names)} members, "
             f"{total / 1e6:.1f} MB of member text ({skipped} files skipped "
             "as not carryable)",
        members=len(names), dirs=dirs_of(names))


def single_member(d, name, block, total, crlf=False):
    """One member of `total` bytes (as written by the extractor, LF only);
    with crlf the bundle carries every line with CR LF."""
    stage = os.path.join(d, "stage")
    os.mkdir(stage)
    nl = b"\r\n" if crlf else b"\n"
    bundle_block = block.replace(b"\n", nl)
    with open(os.path.join(d, "bundle"), "wb") as b, \
            open(os.path.join(stage, name), "wb") as m:
        b.write(nl.join(l.encode() for l in PREAMBLE) + nl)
        b.write(b"###" + name.encode() + nl)
        write_repeated([b], bundle_block, total * len(bundle_block) // len(block))
        write_repeated([m], block, total)
        b.write(b"###EOF" + nl)
    make_tar(stage, [name], os.path.join(d, "files.tar"))
    shutil.rmtree(stage)


def set2(d):
    rng = random.Random(2)
    lines = (512 * MiB) // 80
    single_member(d, "lines.txt", line_block(8192, 79, rng), lines * 80)
    return dict(desc=f"one member of {lines} lines of 79 bytes + LF "
                     f"({lines * 80 / MiB:.1f} MiB)", members=1, dirs=[])


def set3(d):
    rng = random.Random(3)
    words = ["alpha", "beta", "gamma", "delta", "north", "south", "east",
             "west", "red", "green", "blue", "stone", "water", "light"]
    stage = os.path.join(d, "stage")
    names = []
    n_dirs, per_dir = 100, 1000
    with open(os.path.join(d, "bundle"), "wb") as b:
        b.write("".join(l + "\n" for l in PREAMBLE).encode())
        for i in range(n_dirs):
            os.makedirs(os.path.join(stage, f"d{i:02d}"))
            for j in range(per_dir):
                name = f"d{i:02d}/m{i * per_dir + j:06d}.txt"
                text = "".join(
                    f"{k} {' '.join(rng.choices(words, k=3))} {rng.randrange(10**6)}\n"
                    for k in (1, 2, 3)).encode()
                b.write(b"###" + name.encode() + b"\n" + text)
                with open(os.path.join(stage, name), "wb") as m:
                    m.write(text)
                names.append(name)
        b.write(b"###EOF\n")
    make_tar(stage, names, os.path.join(d, "files.tar"))
    shutil.rmtree(stage)
    return dict(desc=f"{len(names)} members of 3 short lines in {n_dirs} "
                     "directories", members=len(names), dirs=dirs_of(names))


def set4(d):
    rng = random.Random(4)
    block = line_block(1, MiB + 1, rng)[:-1]          # 1 MiB, no LF
    stage = os.path.join(d, "stage")
    os.mkdir(stage)
    name = "oneline.txt"
    with open(os.path.join(d, "bundle"), "wb") as b, \
            open(os.path.join(stage, name), "wb") as m:
        b.write("".join(l + "\n" for l in PREAMBLE).encode())
        b.write(b"###" + name.encode() + b"\n")
        write_repeated([b, m], block, 256 * MiB)
        b.write(b"\n")
        m.write(b"\n")
        b.write(b"###EOF\n")
    make_tar(stage, [name], os.path.join(d, "files.tar"))
    shutil.rmtree(stage)
    return dict(desc="one member holding one line of 256 MiB", members=1,
                dirs=[])


def set5(d):
    rng = random.Random(5)
    lines = (128 * MiB) // 81
    single_member(d, "crlf.txt", line_block(8192, 79, rng), lines * 80,
                  crlf=True)
    return dict(desc=f"one member of {lines} lines of 79 bytes + CR LF "
                     f"({lines * 81 / MiB:.1f} MiB); tar holds the LF-only "
                     "files unbundle writes", members=1, dirs=[])


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in "12345" or len(sys.argv[1]) != 1:
        sys.exit("usage: gen.py SET(1-5) DIR")
    d = sys.argv[2]
    os.makedirs(d, exist_ok=True)
    info = {"1": set1, "2": set2, "3": set3, "4": set4, "5": set5}[sys.argv[1]](d)
    with open(os.path.join(d, "dirs"), "w") as f:
        f.write("".join(x + "\n" for x in info["dirs"]))
    with open(os.path.join(d, "info"), "w") as f:
        f.write(f"DESC={shlex.quote(info['desc'])}\n")
        f.write(f"MEMBERS={info['members']}\n")
        f.write(f"BUNDLE_BYTES={os.path.getsize(os.path.join(d, 'bundle'))}\n")
        f.write(f"TAR_BYTES={os.path.getsize(os.path.join(d, 'files.tar'))}\n")


if __name__ == "__main__":
    main()
