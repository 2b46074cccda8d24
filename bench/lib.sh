# Helpers shared by the benchmark scripts (sourced, not run).

# make_tree DIR N: N files of 100 to 1,100 random bytes under DIR, 100 per
# folder (d0000/file000000.dat, ...); the same N gives the same tree.
make_tree() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(42)
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%06d.dat" % i), "wb") as f:
        f.write(rnd.randbytes(100 + rnd.randrange(1000)))
PY
}
