#!/usr/bin/env bash
# Drives the generated bash completion of `jestrel` the way bash does (COMP_WORDS,
# COMP_CWORD) and compares what it offers with what the program accepts.
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
source "$1"
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/keys.env" "$files/key notes.txt"

failures=0
# expect "WORDS ON THE LINE|" "OFFERED" : the last word is the one being completed
# (empty after a trailing blank); bash splits "--style=te" into "--style" "=" "te".
expect() {
  local line=$1 want=$2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _jestrel
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$line' offered '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

expect "jestrel con" "config connect"
expect "jestrel -" "--color --help --version"
expect "jestrel config " "get list reset set"
expect "jestrel config get dry" "dry_run"
expect "jestrel config reset image_" "image_host image_look image_mode image_model image_size"
expect "jestrel config set punch_up " ""
expect "jestrel secrets set OPENAI" "OPENAI_API_KEY"
expect "jestrel secrets unset THREADS_APP" "THREADS_APP_ID THREADS_APP_SECRET"
expect "jestrel connect t" "threads tiktok twitter"
expect "jestrel connect --page 5 in" "instagram"
expect "jestrel generate --style te" "tech"
expect "jestrel generate --style = te" "tech"
expect "jestrel generate --style tech --count 2 --st" "--style"
expect "jestrel generate --count " ""
expect "jestrel image 7 -" "--force --help"
expect "jestrel approve " ""
expect "jestrel secrets import $files/ke" "$files/key notes.txt $files/keys.env"

[ "$failures" -eq 0 ] || exit 1
echo "completion ok"
