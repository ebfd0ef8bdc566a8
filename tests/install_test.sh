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
# The desktop integration, where the freedesktop and Debian conventions put it.
for f in share/applications/jestrel-ai.desktop share/metainfo/com.orbenvale.jestrel_ai.metainfo.xml \
         share/icons/hicolor/{48x48,64x64,128x128,256x256}/apps/jestrel-ai.png \
         share/icons/hicolor/scalable/apps/jestrel-ai.svg share/man/man1/{jestrel,jestrel-ai}.1.gz \
         share/bash-completion/completions/jestrel share/doc/jestrel-ai/copyright \
         share/jestrel-ai/assets/icon_256.png share/jestrel-ai/TERMS_OF_USE.md; do
  [ -s "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ ! -e "$prefix/share/jestrel-ai/assets/src" ] || { echo "the SVG sources folder is installed"; exit 1; }
echo "install layout ok: $installed"
