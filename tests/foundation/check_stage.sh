#!/usr/bin/env bash
# Every staged program must find the system's libraries in ../lib through
# DT_RPATH (DT_RUNPATH is not seen by libraries that Qt later opens with
# dlopen), and every library it links from the staged tree must resolve there.
set -euo pipefail
stage=$1
fail=0
shopt -s nullglob
progs=("$stage"/bin/*)
if ((${#progs[@]} == 0)); then
  # Nothing to check is no pass: ctest shows the case as skipped (77).
  echo "no staged programs in $stage/bin"; exit 77
fi
for exe in "${progs[@]}"; do
  [[ -x $exe && -f $exe ]] || continue
  dyn=$(readelf -d "$exe")
  if grep -q RUNPATH <<<"$dyn"; then
    echo "FAIL $exe carries DT_RUNPATH"; fail=1
  fi
  if ! grep -E 'RPATH.*\[\$ORIGIN/\.\./lib\]' <<<"$dyn" >/dev/null; then
    echo "FAIL $exe has no DT_RPATH \$ORIGIN/../lib"; fail=1
  fi
  # A staged library the program links must resolve to the staged copy.
  while read -r name _ path _; do
    if [[ -e $stage/lib/$name ]]; then
      real=$(readlink -f "$path")
      if [[ $real != $(readlink -f "$stage/lib/$name") ]]; then
        echo "FAIL $exe resolves $name to $path"; fail=1
      fi
    fi
  done < <(env -u LD_LIBRARY_PATH ldd "$exe" | awk '$2 == "=>" {print $1, $2, $3, $4}')
done
exit $fail
