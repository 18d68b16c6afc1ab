#!/usr/bin/env bash
# Lists every #include in src/ that runs up a floor: platform < core < devices < transports
# (usb_serial, network, tcp_service, side by side) < api. Prints nothing and exits 0 when all
# includes point down or sideways.
set -euo pipefail
cd "$(dirname "$0")/../src"
floor() {
  case $1 in
    platform) echo 0 ;; core) echo 1 ;; devices) echo 2 ;;
    usb_serial | network | tcp_service) echo 3 ;; api) echo 4 ;; *) echo "unknown floor $1" >&2; exit 2 ;;
  esac
}
bad=0
while IFS=: read -r file _ target; do
  from=${file%%/*} to=${target%%/*}
  if [ "$(floor "$to")" -gt "$(floor "$from")" ]; then
    echo "$file includes $target ($from -> $to)"; bad=1
  fi
done < <(grep -rnoE '^#include "[a-z_]+/[^"]+"' --include='*.h' --include='*.cpp' . |
         sed -E 's|^\./||; s|#include "([^"]+)"|\1|')
exit $bad
