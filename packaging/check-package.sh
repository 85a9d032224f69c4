#!/usr/bin/env bash
# Builds the Debian package from a finished build directory, checks it with lintian, installs
# it, tries what it installed (the program, the man page, the completion) and removes it again,
# checking that every file it brought is gone. Needs root (dpkg -i); CI runs it as root.
set -euo pipefail
build=$(realpath "${1:-build}")
cd "$build"
rm -f q9_*.deb
cpack -G DEB >/dev/null
deb=$(ls q9_*.deb)
echo "package: $deb"

lintian --fail-on error "$deb"

if dpkg -s q9 >/dev/null 2>&1; then
  echo "a q9 package is installed already; not touching it" >&2
  exit 1
fi
dpkg -i "$deb" >/dev/null
trap 'dpkg -r q9 >/dev/null 2>&1 || true' EXIT
files=$(dpkg -L q9)

/usr/bin/q9 --version | grep -q "q9 $(dpkg-deb -f "$deb" Version)"
man -w q9 | grep -q '^/usr/share/man/man1/q9.1.gz$'
MANWIDTH=80 man q9 2>/dev/null | grep -q 'EXIT STATUS'
# bash-completion loads a command's completion when it is first asked for.
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion
                      _completion_loader q9 >/dev/null 2>&1; complete -p q9')
[[ $completion == "complete -F _q9 q9" ]]
# What it offers: command letters first, then archives (and directories), then any file.
scratch=$(mktemp -d)
trap 'dpkg -r q9 >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
mkdir "$scratch/sub" && touch "$scratch/a.zip" "$scratch/B.LZH" "$scratch/notes.txt"
offered() {
  (cd "$scratch" && bash -c 'source /usr/share/bash-completion/bash_completion
    _completion_loader q9 >/dev/null 2>&1
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _q9; printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' _ "$@")
}
[[ $(offered q9 "") == "a d e f h l p r t u x" ]]
[[ $(offered q9 l "") == "B.LZH a.zip sub" ]]
[[ $(offered q9 --version x "") == "B.LZH a.zip sub" ]]
[[ $(offered q9 x a.zip "") == "B.LZH a.zip notes.txt sub" ]]

dpkg -r q9 >/dev/null
rm -rf "$scratch"
trap - EXIT
left=0
while IFS= read -r f; do
  if [[ -f $f || -L $f ]]; then echo "left behind: $f" >&2; left=1; fi
done <<<"$files"
[[ $left == 0 ]]
echo "package installs, works and removes cleanly"
