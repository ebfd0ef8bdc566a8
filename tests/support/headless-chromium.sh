#!/bin/sh
# A BROWSER for tests: opens its one argument, a URL, in headless Debian Chromium
# with a throw-away profile and HOME, follows redirects and the page's scripts
# (location.replace included) for up to five seconds of page time, then exits.
#
# When JESTREL_TEST_DOM_FILE is set, the DOM of the last page shown is written
# there once Chromium has finished (whole: written beside it, then renamed), and
# Chromium's messages to FILE.stderr. JESTREL_TEST_CHROMIUM_ARGS adds switches
# (split on blanks), such as --ignore-certificate-errors for the https listener.
set -u
url="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/jestrel-chromium.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"

# --virtual-time-budget keeps Chromium alive until the page has been idle for
# that much page time, which is what lets it follow the relay script.
HOME="$work/home" timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --virtual-time-budget=5000 ${JESTREL_TEST_CHROMIUM_ARGS:-} --dump-dom "$url" \
  >"$work/dom.html" 2>"$work/stderr.txt"
status=$?

if [ -n "${JESTREL_TEST_DOM_FILE:-}" ]; then
  cp "$work/stderr.txt" "$JESTREL_TEST_DOM_FILE.stderr"
  cp "$work/dom.html" "$JESTREL_TEST_DOM_FILE.part" && mv "$JESTREL_TEST_DOM_FILE.part" "$JESTREL_TEST_DOM_FILE"
fi
exit $status
