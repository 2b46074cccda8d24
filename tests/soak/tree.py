#!/usr/bin/python3
"""The file side of the soak.

  tree.py make ROOT FILES SEED            a tree of FILES files in nested folders
  tree.py churn ROOT SECONDS SEED STATS   random edits, creates, renames and
                                          deletes in bursts for SECONDS; the
                                          counts go to STATS (JSON)
  tree.py compare SRC [--local DIR] [--vornad DATA BUCKET] [--ftp DIR] [--quiet]
                                          every destination against SRC: exit 0
                                          when all hold exactly the source's
                                          files with the same bytes, else 1

Sizes are mostly small, with some files above the resumable-upload threshold
the soak configures, so that both upload paths of the cloud bucket run.
"""
import base64
import hashlib
import json
import os
import random
import sys
import time

BIG = 300 * 1024  # some files are larger than the 64 KiB threshold


def rand_size(rnd):
    r = rnd.random()
    if r < 0.03:
        return rnd.randint(65 * 1024, BIG)
    if r < 0.05:
        return 0
    return rnd.randint(1, 4096)


def rand_name(rnd):
    stem = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(rnd.randint(3, 10)))
    # A few names with spaces and non-ASCII letters, as users have them.
    r = rnd.random()
    if r < 0.05:
        stem += " copy"
    elif r < 0.08:
        stem += "-é"
    return stem + rnd.choice([".txt", ".bin", ".jpg", ".md", ""])


def write(path, rnd, size=None):
    size = rand_size(rnd) if size is None else size
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rnd.randbytes(size))


def folders(root):
    out = []
    for d, subs, _ in os.walk(root):
        out.append(d)
    return out


def make(root, count, seed):
    rnd = random.Random(seed)
    dirs = [root]
    # About 20 files per folder, folders up to four levels deep.
    for _ in range(max(1, count // 20)):
        parent = rnd.choice(dirs)
        if parent.count(os.sep) - root.count(os.sep) < 4:
            dirs.append(os.path.join(parent, "d" + rand_name(rnd).split(".")[0]))
    made = 0
    while made < count:
        path = os.path.join(rnd.choice(dirs), rand_name(rnd))
        if os.path.exists(path):
            continue
        write(path, rnd)
        made += 1


class Files:
    """The source's files, kept in step with the changes churn makes."""

    def __init__(self, root):
        self.list = []
        for d, _, names in os.walk(root):
            self.list.extend(os.path.join(d, n) for n in names)
        self.dirs = folders(root)

    def pick(self, rnd):
        i = rnd.randrange(len(self.list))
        return i, self.list[i]

    def drop(self, i):
        self.list[i] = self.list[-1]
        self.list.pop()


def churn(root, seconds, seed, stats_path):
    rnd = random.Random(seed)
    files = Files(root)
    target = len(files.list)
    counts = {"edit": 0, "create": 0, "rename": 0, "move": 0, "delete": 0, "rename_dir": 0, "bursts": 0}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        counts["bursts"] += 1
        for _ in range(rnd.randint(1, 40)):
            op = rnd.random()
            # Creates and deletes balance so the tree keeps about its size.
            create_bias = 0.12 if len(files.list) < target else 0.08
            if op < 0.40 and files.list:
                _, p = files.pick(rnd)
                if rnd.random() < 0.5:
                    write(p, rnd)
                else:
                    with open(p, "ab") as f:
                        f.write(rnd.randbytes(rnd.randint(1, 512)))
                counts["edit"] += 1
            elif op < 0.40 + create_bias:
                p = os.path.join(rnd.choice(files.dirs), rand_name(rnd))
                if os.path.exists(p):
                    continue
                write(p, rnd)
                files.list.append(p)
                counts["create"] += 1
            elif op < 0.70 and files.list:
                i, p = files.pick(rnd)
                same_dir = rnd.random() < 0.6
                q = os.path.join(os.path.dirname(p) if same_dir else rnd.choice(files.dirs), rand_name(rnd))
                if os.path.exists(q):
                    continue
                os.rename(p, q)
                files.list[i] = q
                counts["rename" if same_dir else "move"] += 1
            elif op < 0.995 and files.list:
                i, p = files.pick(rnd)
                os.remove(p)
                files.drop(i)
                counts["delete"] += 1
            elif len(files.dirs) > 1:
                # Renaming a folder moves every file below it at once.
                d = rnd.choice(files.dirs[1:])
                nd = os.path.join(os.path.dirname(d), "d" + rand_name(rnd).split(".")[0])
                if os.path.exists(nd) or not os.path.isdir(d):
                    continue
                os.rename(d, nd)
                files = Files(root)
                counts["rename_dir"] += 1
        # Pauses around the quiet period, so runs start both between
        # bursts and while the next burst is already under way.
        time.sleep(rnd.uniform(0.1, 2.5))
    counts["files_at_end"] = len(files.list)
    counts["operations"] = sum(v for k, v in counts.items() if k not in ("bursts", "files_at_end"))
    with open(stats_path, "w") as f:
        json.dump(counts, f)


def digest_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def tree_digests(root):
    """Relative path -> SHA-256 of every file under root (links count as
    files with their own bytes; anything else is an error)."""
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            try:
                out[os.path.relpath(p, root)] = digest_file(p)
            except FileNotFoundError:
                continue  # removed while this reads; as above
    return out


def b64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode("utf-8", "surrogateescape")


def bucket_digests(data, bucket):
    out = {}
    objects = os.path.join(data, "objects")
    for n in os.listdir(objects):
        if not n.endswith(".json"):
            continue
        try:
            with open(os.path.join(objects, n)) as f:
                meta = json.load(f)
            if b64(meta["bucket"]) != bucket:
                continue
            blob = os.path.join(data, "blobs", meta["blob"])
            d = digest_file(blob)
            if os.path.getsize(blob) != meta["fsize"]:
                d = "size-mismatch:" + d
        except FileNotFoundError:
            continue  # replaced or deleted while this reads; the final check runs with the server stopped
        out[b64(meta["key"])] = d
    return out


def compare(argv):
    src = argv[0]
    dests = []
    quiet = False
    i = 1
    while i < len(argv):
        a = argv[i]
        if a == "--local":
            dests.append(("local folder", lambda p=argv[i + 1]: tree_digests(p)))
            i += 2
        elif a == "--ftp":
            dests.append(("FTP root", lambda p=argv[i + 1]: tree_digests(p)))
            i += 2
        elif a == "--vornad":
            dests.append(("vornad bucket", lambda d=argv[i + 1], b=argv[i + 2]: bucket_digests(d, b)))
            i += 3
        elif a == "--quiet":
            quiet = True
            i += 1
        else:
            sys.exit("tree.py compare: unknown option " + a)
    want = tree_digests(src)
    bad = False
    for name, read in dests:
        got = read()
        lost = sorted(set(want) - set(got))
        extra = sorted(set(got) - set(want))
        corrupt = sorted(k for k in set(want) & set(got) if want[k] != got[k])
        ok = not (lost or extra or corrupt)
        bad |= not ok
        if not quiet:
            print("  %-14s %5d files: %s" % (name, len(got), "same as the source" if ok else
                  "%d lost, %d corrupt, %d extra" % (len(lost), len(corrupt), len(extra))))
            for label, keys in (("lost", lost), ("corrupt", corrupt), ("extra", extra)):
                for k in keys[:10]:
                    print("    %s: %r" % (label, k))
                if len(keys) > 10:
                    print("    ... %d more %s" % (len(keys) - 10, label))
    if not quiet:
        print("  source         %5d files" % len(want))
    return 1 if bad else 0


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "churn":
        churn(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif cmd == "compare":
        return compare(sys.argv[2:])
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
