#!/usr/bin/env bash
# Checks the floors of src/: platform < core < devices < transports (usb_serial, network,
# tcp_service, side by side) < api. Lists and fails on
#  - every #include that runs up a floor;
#  - every include of the exports' header (api/MultiSource.h) from any file but the exports
#    themselves: the exports use the rest of the library, never the other way;
#  - every circle of includes between folders (say network -> tcp_service -> network): with all
#    includes pointing down or sideways, only folders of one floor could still form one.
# Prints nothing and exits 0 when all is well.
set -euo pipefail
cd "$(dirname "$0")/../src"
floor() {
  case $1 in
    platform) echo 0 ;; core) echo 1 ;; devices) echo 2 ;;
    usb_serial | network | tcp_service) echo 3 ;; api) echo 4 ;; *) echo "unknown floor $1" >&2; exit 2 ;;
  esac
}
exports_unit=api/MultiSource
bad=0
edges=()
while IFS=: read -r file _ target; do
  from=${file%%/*} to=${target%%/*}
  if [ "$(floor "$to")" -gt "$(floor "$from")" ]; then
    echo "$file includes $target ($from -> $to)"; bad=1
  fi
  if [ "$target" = "$exports_unit.h" ] && [ "$file" != "$exports_unit.cpp" ]; then
    echo "$file includes $target (only the exports may include it)"; bad=1
  fi
  [ "$from" != "$to" ] && edges+=("$from $to")
done < <(grep -rnoE '^#include "[a-z_]+/[^"]+"' --include='*.h' --include='*.cpp' . |
         sed -E 's|^\./||; s|#include "([^"]+)"|\1|')
# tsort names the folders of a circle on stderr.
if [ ${#edges[@]} -gt 0 ] && ! loop=$(printf '%s\n' "${edges[@]}" | sort -u | tsort 2>&1 >/dev/null); then
  echo "circle of includes between folders:$(printf '%s\n' "$loop" | grep -v 'input contains a loop' | sed 's/^tsort://' | tr -d '\n')"
  bad=1
fi
exit $bad
