#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the installed program
# describes itself from its stamp while the build tree's describes its sources.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

stamp="$prefix/share/jestrel-ai/_build_stamp.txt"
grep -Eq '^built=[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC$' "$stamp"
grep -Eq '^fingerprint=[0-9a-f]{12}$' "$stamp"
fingerprint=$(sed -n 's/^fingerprint=//p' "$stamp")

installed=$("$prefix/bin/jestrel" --version)
[[ "$installed" =~ ^Jestrel\ AI\ 1\.0\.4\ \(build\ $fingerprint\ \([0-9-]+\ [0-9:]+\ UTC\)\)$ ]] ||
  { echo "installed build says: $installed"; exit 1; }
from_tree=$("$build_dir/bin/jestrel" --version)
[[ "$from_tree" == "Jestrel AI 1.0.4 (source build $fingerprint)" ]] ||
  { echo "build tree says: $from_tree (stamp $fingerprint)"; exit 1; }
for f in jestrel-ai; do [ -x "$prefix/bin/$f" ] || { echo "missing $f"; exit 1; }; done
echo "install layout ok: $installed"
